// What decode hands its application: the application's socket queue as the kernel reports it, and
// the pacing that never sends more than that queue has room for.
#include "ToolRunner.h"

#include "output_pacer.h"
#include "peer_queue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

using wyv::Allowance;
using wyv::OutputPacer;
using wyv::PeerQueue;
using wyv::QueueCharge;
using wyv::QueueState;
using Clock = std::chrono::steady_clock;

// A loopback UDP socket; bound to a free port, or connected to one.
struct Socket {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ~Socket() { close(fd); }
    int Bind(int buffer) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void Connect(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
};

// The queue a connected socket's datagrams fill is read as the kernel sees it: empty, then
// charged datagram by datagram as QueueCharge says, at most its buffer, with what it dropped.
TEST(PeerQueue, ReadsTheQueueTheDatagramsLandIn) {
    if (!wyvtest::SocketDiagnosticsAvailable()) {
        GTEST_SKIP() << "no sock_diag here (an emulator that does not pass it on)";
    }
    Socket app, link;
    const int port = app.Bind(64 << 10);
    link.Connect(port);
    PeerQueue queue(link.fd);
    const std::optional<QueueState> empty = queue.Read();
    ASSERT_TRUE(empty) << "sock_diag gave nothing for a socket of this machine";
    EXPECT_EQ(empty->queued, 0u);
    EXPECT_GT(empty->capacity, 0u);
    const std::string datagram(1316, 'x');
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(send(link.fd, datagram.data(), datagram.size(), 0), 1316);
    }
    const std::optional<QueueState> five = queue.Read();
    ASSERT_TRUE(five);
    EXPECT_GT(five->queued, 5 * 1316u);
    EXPECT_LE(five->queued, 5 * QueueCharge(datagram.size())) << "the charge is underestimated";
    // Beyond the buffer the kernel drops, and the socket counts it.
    for (int i = 0; i < 400; ++i) {
        send(link.fd, datagram.data(), datagram.size(), 0);
    }
    const std::optional<QueueState> full = queue.Read();
    ASSERT_TRUE(full);
    EXPECT_GT(full->drops, 0u);
    EXPECT_GE(full->queued + QueueCharge(datagram.size()), full->capacity);
}

// The charge is never below what the kernel takes, for any size a datagram can have.
TEST(PeerQueue, TheChargeCoversWhatTheKernelTakes) {
    if (!wyvtest::SocketDiagnosticsAvailable()) {
        GTEST_SKIP() << "no sock_diag here (an emulator that does not pass it on)";
    }
    for (const std::size_t size : {1u, 64u, 500u, 1316u, 1472u, 9000u, 30000u, 65000u}) {
        SCOPED_TRACE(size);
        Socket app, link;
        link.Connect(app.Bind(1 << 20));
        PeerQueue queue(link.fd);
        const std::string datagram(size, 'y');
        ASSERT_EQ(send(link.fd, datagram.data(), size, 0), static_cast<ssize_t>(size));
        const std::optional<QueueState> one = queue.Read();
        ASSERT_TRUE(one);
        EXPECT_GE(QueueCharge(size), one->queued);
        EXPECT_LE(QueueCharge(size), 2 * one->queued + 1024) << "far more than it takes";
    }
}

// Where nothing of this machine takes the datagrams there is no queue to read.
TEST(PeerQueue, NoQueueWithoutALocalSocket) {
    Socket closed;
    const int port = closed.Bind(0);
    Socket link;
    link.Connect(port);
    close(closed.fd);
    closed.fd = -1;
    EXPECT_FALSE(PeerQueue(link.fd).Read());
    Socket unconnected;
    EXPECT_FALSE(PeerQueue(unconnected.fd).Read());
}

// Sizes of held datagrams, every one `size` bytes.
std::vector<std::size_t> Held(std::size_t count, std::size_t size) {
    return std::vector<std::size_t>(count, size);
}

TEST(OutputPacer, AMeasuredQueueTakesWhatFitsAndNoMore) {
    const auto t0 = Clock::now();
    const std::uint64_t charge = QueueCharge(1316);
    struct Case {
        const char* name;
        QueueState queue;
        std::size_t held;
        std::size_t allowed;
    };
    const std::vector<Case> cases = {
        {"an empty default buffer", {0, 212992, 0}, 200, 212992 / charge},
        {"half full", {106496, 212992, 0}, 200, 106496 / charge},
        {"room for one", {static_cast<std::uint32_t>(212992 - charge), 212992, 0}, 200, 1},
        {"full", {212992, 212992, 0}, 200, 0},
        {"fewer held than fit", {0, 212992, 0}, 3, 3},
        // An empty queue takes one datagram larger than all its room.
        {"a tiny buffer, empty", {0, 1000, 0}, 5, 1},
        {"a tiny buffer with one in it", {832, 1000, 0}, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputPacer pacer(t0);
        pacer.Measured(c.queue);
        const std::vector<std::size_t> held = Held(c.held, 1316);
        const Allowance a = pacer.Decide(t0, held);
        EXPECT_EQ(a.count, c.allowed);
        EXPECT_FALSE(a.forced);
        // What was sent is room used up: nothing more without a new reading.
        pacer.Sent(std::span(held).first(a.count));
        const std::span<const std::size_t> rest = std::span(held).subspan(a.count);
        EXPECT_EQ(pacer.Decide(t0, rest).count, 0u);
        EXPECT_EQ(pacer.NeedsReading(rest), !rest.empty());
    }
}

TEST(OutputPacer, AFullApplicationIsWaitedForAWhileThenNoLonger) {
    const auto t0 = Clock::now();
    OutputPacer pacer(t0);
    pacer.Measured({212992, 212992, 0});
    const std::vector<std::size_t> held = Held(10, 1316);
    EXPECT_EQ(pacer.Decide(t0, held).count, 0u);
    EXPECT_EQ(pacer.Decide(t0 + wyv::kApplicationStall / 2, held).count, 0u);
    const Allowance late = pacer.Decide(t0 + wyv::kApplicationStall, held);
    EXPECT_EQ(late.count, held.size());
    EXPECT_TRUE(late.forced);
    // Room again ends the wait: the next full spell is waited for anew.
    pacer.Measured({0, 212992, 0});
    EXPECT_GT(pacer.Decide(t0 + wyv::kApplicationStall * 2, held).count, 0u);
    pacer.Measured({212992, 212992, 0});
    EXPECT_EQ(pacer.Decide(t0 + wyv::kApplicationStall * 3, held).count, 0u);
}

// Without a reading, bytes leave as the link brings them, in bursts no larger than a default
// socket takes, and slowly even when the link is quiet.
TEST(OutputPacer, AnUnmeasuredApplicationGetsWhatArrivedInBoundedBursts) {
    const auto t0 = Clock::now();
    OutputPacer pacer(t0);
    const std::vector<std::size_t> held = Held(1000, 1316);
    const Allowance first = pacer.Decide(t0, held);
    EXPECT_FALSE(first.forced);
    EXPECT_GE(first.count * 1316, wyv::kUnmeasuredBurst);
    EXPECT_LT((first.count - 1) * 1316, wyv::kUnmeasuredBurst);
    pacer.Sent(std::span(held).first(first.count));
    EXPECT_EQ(pacer.Decide(t0, held).count, 0u) << "a burst at once, not two";
    // 13,160 bytes from the link pay for ten datagrams (the last on credit: the burst's overdraft
    // is paid first).
    pacer.Arrived(10 * 1316);
    EXPECT_EQ(pacer.Decide(t0, held).count, 10u);
    // Arrivals never buy more than one burst.
    OutputPacer quiet(t0);
    quiet.Arrived(1 << 24);
    EXPECT_LE(quiet.Decide(t0, held).count * 1316, wyv::kUnmeasuredBurst + 1316);
    // A quiet link still lets held datagrams go at kUnmeasuredMinRate.
    OutputPacer idle(t0);
    idle.Sent(std::span(held).first(idle.Decide(t0, held).count));
    const auto later = t0 + std::chrono::milliseconds(20);
    const double expected = wyv::kUnmeasuredMinRate * 0.02 / 1316;
    EXPECT_NEAR(static_cast<double>(idle.Decide(later, held).count), expected, 2);
}

} // namespace
