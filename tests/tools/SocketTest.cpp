// Addresses as users write them, and the loopback sockets send and recv open on them.
#include "socket.h"
#include "errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

using wyv::HostPort;
using wyv::SplitHostPort;
using wyv::UdpSocket;
using wyv::UserError;

// The port stays text: "00080" comes back with its leading zeros, not as 80. Brackets only mark
// where an IPv6 host ends, so they are stripped, while a zone such as "%lo" stays part of the
// host.
TEST(SocketAddress, SplitsHostAndPortOfEveryForm) {
    struct Case {
        const char* target;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"127.0.0.1:5000", "127.0.0.1", "5000"},
        {"localhost:1", "localhost", "1"},
        {"[::1]:5000", "::1", "5000"},
        {"[fe80::1%lo]:65535", "fe80::1%lo", "65535"},
        {"example.org:00080", "example.org", "00080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HostPort hp = SplitHostPort(c.target);
        EXPECT_EQ(hp.host, c.host);
        EXPECT_EQ(hp.port, c.port);
    }
}

// The message tells which check refused the address. "[::1]5000" has no colon after the bracket
// and fails on its form, while "[::1]:" has the right form and fails on its empty port.
TEST(SocketAddress, RejectsMalformedAddressesWithTheirReason) {
    struct Case {
        const char* target;
        const char* message;
    };
    const Case cases[] = {
        {"localhost", "expected HOST:PORT"}, // no port at all
        {"", "expected HOST:PORT"},
        {"::1:5000", "expected HOST:PORT"}, // IPv6 without brackets
        {"[::1:5000", "expected HOST:PORT"},
        {"[::1]5000", "expected HOST:PORT"},
        {"[::1]:", "bad port ''"},
        {":5000", "the host is missing"},
        {"[]:5000", "the host is missing"},
        {"host:0", "bad port '0'"}, // 0 lets the system pick: fine to bind, not to send to
        {"host:65536", "bad port '65536'"},
        {"host:123456", "bad port '123456'"},
        {"host:http", "bad port 'http'"}, // service names are not looked up
        {"host:-1", "bad port '-1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        try {
            SplitHostPort(c.target);
            // Reached only when SplitHostPort returns normally; without it an accepted bad address
            // would pass unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const UserError& e) {
            EXPECT_EQ(e.ExitCode(), 2);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Passing true selects the rules for a local address: port 0 and an empty host become legal. The
// upper limit of 65535 and the ban on signs and names stay.
TEST(SocketAddress, ALocalAddressMayLeaveThePortToTheSystemAndTheHostOut) {
    EXPECT_EQ(SplitHostPort("127.0.0.1:0", true).port, "0");
    EXPECT_EQ(SplitHostPort("[::1]:0", true).host, "::1");
    EXPECT_EQ(SplitHostPort("[::1]:65535", true).port, "65535");
    // ":PORT" listens on every IPv4 address, as a user of socat or nc would expect.
    EXPECT_EQ(SplitHostPort(":5000", true).host, "0.0.0.0");
    EXPECT_EQ(SplitHostPort(":5000", true).port, "5000");
    EXPECT_EQ(SplitHostPort(":0", true).port, "0");
    // "-0" is refused for its sign although its value would be allowed, and "[]:5000" is refused
    // although ":5000" is not: empty brackets do not count as a host left out.
    for (const char* bad :
         {"127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:-0", "[]:5000", ":", ":x"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(SplitHostPort(bad, true), UserError);
    }
}

// A datagram from a connected socket reaches the bound one, over IPv4 and IPv6 loopback.
TEST(SocketLoopback, ConnectedSocketReachesBoundOne) {
    for (const char* bind_host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(bind_host);
        // Bind may throw, and the socket has to outlive the try block, so it is built inside an
        // optional.
        std::optional<UdpSocket> bound;
        try {
            bound.emplace(UdpSocket::Bind(bind_host, 0));
        } catch (const UserError& e) {
            // Some build machines have no IPv6 loopback; IPv4 must always work.
            ASSERT_NE(std::string(bind_host), "127.0.0.1") << e.what();
            std::printf("skipping %s: %s\n", bind_host, e.what());
            continue;
        }
        UdpSocket& rx = *bound;
        const int port = rx.LocalPort();
        ASSERT_GT(port, 0);
        // A colon in the host means IPv6, which needs brackets before a port can follow: "::1" and
        // port 40000 give "[::1]:40000".
        const std::string host = std::string(bind_host).find(':') != std::string::npos
                                     ? "[" + std::string(bind_host) + "]"
                                     : std::string(bind_host);
        EXPECT_EQ(rx.address(), host + ":" + std::to_string(port));
        UdpSocket tx = UdpSocket::Connect(host + ":" + std::to_string(port));
        // A connected socket's address is that of its peer, not its own local port.
        EXPECT_EQ(tx.address(), rx.address());
        const std::array<std::uint8_t, 3> sent{1, 2, 3};
        ASSERT_EQ(tx.Send(sent), wyv::SendStatus::sent);
        ASSERT_EQ(rx.WaitReadable(5000), wyv::WaitStatus::ready);
        // Larger than the three bytes sent, so surplus bytes would show in the received length
        // instead of being cut off.
        std::array<std::uint8_t, 16> got{};
        const auto n = rx.Receive(got);
        ASSERT_TRUE(n.has_value());
        ASSERT_EQ(*n, sent.size());
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
        // A zero timeout only polls: the single Receive must have emptied the queue.
        EXPECT_EQ(rx.WaitReadable(0), wyv::WaitStatus::timed_out);
    }
}

TEST(SocketLoopback, ReceiveBufferReportsWhatTheSystemGranted) {
    UdpSocket rx = UdpSocket::Bind("127.0.0.1", 0);
    const wyv::BufferSize small = rx.SetReceiveBuffer(4096);
    EXPECT_EQ(small.requested, 4096);
    EXPECT_FALSE(small.Capped()) << small.granted;
    // Far beyond the usual cap: what was granted is at least what a small request got.
    const wyv::BufferSize huge = rx.SetReceiveBuffer(64 << 20);
    EXPECT_EQ(huge.requested, 64 << 20);
    // The system's cap differs between machines, so the large grant is compared with the small one
    // and not with a fixed number.
    EXPECT_GE(huge.granted, small.granted);
}

// The first socket lives until the end of the test and so holds its port while the second Bind
// asks for the same one.
TEST(SocketLoopback, BindReportsAPortInUse) {
    UdpSocket first = UdpSocket::Bind("127.0.0.1", 0);
    try {
        UdpSocket::Bind("127.0.0.1", first.LocalPort());
        ADD_FAILURE() << "bound a port in use";
    } catch (const UserError& e) {
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
}

// Batches sent with segmentation and received with and without coalescing: every datagram
// arrives alone, whole and in order, whatever runs of sizes the batch holds (segmented runs end
// at a longer datagram, take a shorter one only as their last, and leave out large and empty
// ones).
TEST(SocketBatch, EveryDatagramOfABatchArrivesAloneAndInOrder) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
    };
    // 150 datagrams of 1037 bytes are 155,550 bytes, more than one UDP send can carry (65,507 over
    // IPv4), so this run has to be split by size.
    std::vector<std::size_t> long_run(150, 1037);
    // The last case, 65 datagrams of 1000 bytes, is 65,000 bytes and would still fit one send by
    // size, so there it is the number of segments that matters.
    const std::vector<Case> cases = {
        {"a long run of one size", long_run},
        {"runs broken by shorter and longer datagrams",
         {1037, 1037, 1037, 521, 1037, 1037, 1300, 1300, 40, 1037, 521, 521, 1300}},
        {"empty, large and odd sizes", {0, 1, 1, 0, 1400, 1401, 1401, 9000, 65000, 3, 3, 2, 2}},
        {"a run up to the segment limit", std::vector<std::size_t>(64 + 1, 1000)},
    };
    for (const bool coalescing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (coalescing ? ", coalescing" : ""));
            UdpSocket rx = UdpSocket::Bind("127.0.0.1", 0);
            // The whole batch is flushed before the first receive, so the socket's queue must hold
            // all of it at once.
            rx.SetReceiveBuffer(8 << 20);
            if (coalescing && !wyv::RecvBatch::EnableCoalescing(rx.fd())) {
                std::printf("skipping: no UDP coalescing here\n");
                continue;
            }
            UdpSocket tx = UdpSocket::Connect("127.0.0.1:" + std::to_string(rx.LocalPort()));
            wyv::SendBatch out(tx.fd(), 256, 1 << 20, true);
            std::vector<std::vector<std::uint8_t>> sent;
            for (std::size_t i = 0; i < c.sizes.size(); ++i) {
                std::vector<std::uint8_t> d(c.sizes[i]);
                for (std::size_t b = 0; b < d.size(); ++b) {
                    // Each datagram starts 7 higher than the one before (0, 7, 14 and so on,
                    // modulo 256). Starts repeat only after 256 datagrams, more than any case has,
                    // so swapped datagrams of equal size or a boundary cut in the wrong place show
                    // up in the comparison.
                    d[b] = static_cast<std::uint8_t>(i * 7 + b);
                }
                out.Add(d.data(), d.size());
                // Moving the vector keeps its heap buffer, so the pointer given to Add stays valid
                // through the flush even when sent grows.
                sent.push_back(std::move(d));
            }
            out.Flush();
            // Counts datagrams, not system calls: a segmented run counts once for each datagram in
            // it.
            EXPECT_EQ(out.Sent(), sent.size());
            EXPECT_EQ(out.Errors(), 0u);
            wyv::RecvBatch in(8, 65536, 6);
            std::vector<std::vector<std::uint8_t>> got;
            // One Receive may return several datagrams or only part of the batch, so the loop goes
            // by the total. The bounded wait turns a lost datagram into a size mismatch below
            // instead of a hang.
            while (got.size() < sent.size() && rx.WaitReadable(2000) == wyv::WaitStatus::ready) {
                const std::size_t n = in.Receive(rx.fd());
                for (std::size_t i = 0; i < n; ++i) {
                    const auto d = in.Datagram(i);
                    // Copied, so the comparison does not depend on what the next Receive does with
                    // the storage in the batch.
                    got.emplace_back(d.begin(), d.end());
                }
            }
            // Must stop the test on a mismatch, because the loop below indexes got by the
            // positions in sent.
            ASSERT_EQ(got.size(), sent.size());
            for (std::size_t i = 0; i < sent.size(); ++i) {
                EXPECT_EQ(got[i], sent[i]) << "datagram " << i;
            }
            // Tells a queue that overflowed apart from an error in splitting or joining the runs.
            EXPECT_EQ(in.KernelDrops(), 0u);
        }
    }
}

} // namespace
