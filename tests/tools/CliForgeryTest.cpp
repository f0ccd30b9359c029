// recv against forged transfer frames, run as a user runs it: the test is the sender, with the
// library's encoder and the tool's own framer, and puts a forged frame of its choosing into the
// stream (as anyone who can reach recv's port without a key can). Each row is a forgery, what
// recv must exit with and how long its copy may be; recv exits 0 only with the copy whole and its
// digest the announced one.
#include "ToolRunner.h"

#include "digest.h"
#include "transfer.h"
#include "wire.h"

#include <wyvelle/wyvelle.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <thread>

using nlohmann::json;
using namespace wyvtest;

namespace {

using wyv::Announcement;
using wyv::FrameKind;
using wyv::Framer;
using wyv::kTransferHeader;

using Frame = std::vector<std::uint8_t>;

// A sender of the test's own: frames in, through the library's encoder (k = 8, m = 4, the stream
// header on), out to recv's port, paced gently enough for any socket buffer.
class TestSender {
public:
    explicit TestSender(int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        encoder_ = CreateFecEncoder();
        FecEncoderSetSinkFunction(encoder_, &TestSender::Sink, this);
        // As send makes its stream: with the stream header, which recv wants by default.
        FecEncoderSetOption(encoder_, WYVELLE_ENC_STREAM_HEADER, 1);
        FecEncoderInit(encoder_, 8, 4, 512);
    }
    ~TestSender() {
        DestroyFecEncoder(encoder_);
        close(fd_);
    }
    TestSender(const TestSender&) = delete;
    TestSender& operator=(const TestSender&) = delete;

    void Send(std::span<const std::uint8_t> frame) {
        buffer_.assign(wyv::kPieceHeader, 0);
        buffer_.insert(buffer_.end(), frame.begin(), frame.end());
        FecEncoderSendFrame(encoder_, buffer_.data() + wyv::kPieceHeader,
                            static_cast<int32_t>(frame.size()), 0);
    }
    void Flush() { FecEncoderFlush(encoder_); }

private:
    static int32_t WYVELLE_CALL Sink(void* self, const unsigned char* p, int32_t n) {
        auto* s = static_cast<TestSender*>(self);
        send(s->fd_, p, static_cast<std::size_t>(n), 0);
        if (++s->datagrams_ % 64 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return n;
    }
    int fd_ = -1;
    IFecEncoder* encoder_ = nullptr;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t datagrams_ = 0;
};

// The file's transfer as send makes it: the announcement, every data frame, the end mark and the
// filler; `forge` may put frames of its own in before the frame of index `at` (and at once when
// `at` is 0).
struct Transfer {
    std::string data;
    Announcement a;
    static constexpr std::size_t kFrame = 8192;

    explicit Transfer(std::string bytes) : data(std::move(bytes)) {
        a.id = 0x5eed;
        a.bytes = data.size();
        a.payload = kFrame - kTransferHeader;
        a.frames = *wyv::FramesFor(a.bytes, a.payload);
        wyv::Hasher h;
        h.Add({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
        a.digest = h.Finish();
    }
    std::vector<Frame> Frames() const {
        Framer f(kFrame, a);
        std::vector<Frame> out;
        auto add = [&](std::span<std::uint8_t> frame) {
            out.emplace_back(frame.begin(), frame.end());
        };
        add(f.Announce());
        for (std::uint32_t i = 0; i < a.frames; ++i) {
            const std::size_t at = static_cast<std::size_t>(i) * a.payload;
            const std::size_t n = std::min<std::size_t>(a.payload, data.size() - at);
            std::copy_n(data.data() + at, n, f.payload());
            add(f.Data(i, n));
        }
        add(f.End(1));
        for (std::size_t i = 0; i < wyv::FillerFrames(8, 4); ++i) {
            add(f.Filler(1));
        }
        return out;
    }
};

Frame Raw(FrameKind kind, std::uint32_t index, std::uint64_t offset, std::uint64_t id,
          std::size_t payload, std::uint8_t version = wyv::kTransferVersion) {
    Frame f(kTransferHeader + payload, 0x5a);
    wyv::WriteTransferHeader(f.data(), {kind, index, offset, id});
    f[1] = version;
    if (kind == FrameKind::end && payload >= 4) {
        wyv::WriteLe32(f.data() + kTransferHeader, 1);
    }
    return f;
}

TEST(CliForgery, RecvTrustsOnlyWhatTheSenderAnnounced) {
    std::mt19937_64 gen(17);
    std::string input(2000000, '\0');
    for (auto& c : input) {
        c = static_cast<char>(gen());
    }
    const Transfer t(input);
    const std::uint64_t id = t.a.id;
    const std::uint32_t third = t.a.frames / 3; // where the forgeries go in
    const std::uint64_t third_offset = static_cast<std::uint64_t>(third) * t.a.payload;
    // A forger's announcement: a file of 1,000 bytes in one frame.
    Announcement fake = t.a;
    fake.id = 0xbad;
    fake.bytes = 1000;
    fake.frames = 1;
    struct Case {
        const char* recipe;
        std::vector<std::string> recv_args;
        std::uint32_t at; // the forged frames go in before this data frame
        std::vector<Frame> forged;
        int exit_code;
        std::uint64_t output_bytes; // the copy's length, at most
        const char* said;           // part of recv's last line, when it fails
    };
    Frame inside = t.Frames()[1 + third];
    inside[kTransferHeader + 10] ^= 0xff;
    const std::vector<Case> cases = {
        {"none: the transfer as send makes it", {}, 0, {}, 0, input.size(), ""},
        {"an end mark at index 0xFFFFFFFF a third of the way in",
         {},
         third,
         {Raw(FrameKind::end, 0xFFFFFFFFu, third_offset, id, 4)},
         0,
         input.size(),
         ""},
        {"a data frame at index 2^26, with --stats-json",
         {},
         third,
         {Raw(FrameKind::data, 1u << 26, (1ull << 26) * t.a.payload, id, t.a.payload)},
         0,
         input.size(),
         ""},
        {"a data frame at index 2^24, with --fill zeros",
         {"--fill", "zeros"},
         third,
         {Raw(FrameKind::data, 1u << 24, (1ull << 24) * t.a.payload, id, t.a.payload)},
         0,
         input.size(),
         ""},
        {"an end mark at exactly the next index and offset",
         {},
         third,
         {Raw(FrameKind::end, third, third_offset, id, 4)},
         0,
         input.size(),
         ""},
        {"an announcement of another size for the same transfer",
         {},
         third,
         {[&] {
             Announcement other = t.a;
             other.bytes = 1000;
             other.frames = 1;
             Framer f(Transfer::kFrame, other);
             const auto frame = f.Announce();
             return Frame(frame.begin(), frame.end());
         }()},
         0,
         input.size(),
         ""},
        {"a data frame of the right index and length ahead of the real one, other bytes",
         {},
         third,
         {inside},
         3,
         input.size(),
         "digest is not the one the sender announced"},
        {"another transfer's announcement ahead of the sender's",
         {},
         0,
         {[&] {
             Framer f(Transfer::kFrame, fake);
             const auto frame = f.Announce();
             return Frame(frame.begin(), frame.end());
         }()},
         3,
         fake.bytes,
         "1 of 1 frames missing"},
        {"frames of the transfer format's version 1 only",
         {},
         0,
         {Raw(FrameKind::data, 0, 0, id, 100, 1)},
         3,
         0,
         "another version of the transfer format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipe);
        const std::string dir = MakeTempDir("forgery");
        std::vector<std::string> args = {"recv",
                                         "0",
                                         "--port-file",
                                         dir + "/port",
                                         "-o",
                                         dir + "/out.bin",
                                         "--stats-json",
                                         dir + "/recv.json",
                                         "--idle-timeout",
                                         "2"};
        args.insert(args.end(), c.recv_args.begin(), c.recv_args.end());
        ToolProcess recv = StartTool(args);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ReadFile(dir + "/port").empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::string port = ReadFile(dir + "/port");
        ASSERT_FALSE(port.empty());
        {
            TestSender sender(std::stoi(port));
            const std::vector<Frame> frames = t.Frames();
            const bool only_forged = std::string(c.recipe).find("only") != std::string::npos;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                // Frame 0 is the announcement; data frame d is frame d + 1.
                if (i == (c.at == 0 ? 0 : c.at + 1)) {
                    for (const Frame& f : c.forged) {
                        sender.Send(f);
                    }
                }
                if (!only_forged) {
                    sender.Send(frames[i]);
                }
            }
            sender.Flush();
        }
        const ToolResult r = WaitTool(recv, std::chrono::seconds(60));
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        const std::uintmax_t size = std::filesystem::file_size(dir + "/out.bin");
        if (c.exit_code == 0) {
            EXPECT_EQ(size, c.output_bytes);
            EXPECT_TRUE(ReadFile(dir + "/out.bin") == input) << "the copy differs";
        } else {
            EXPECT_LE(size, c.output_bytes);
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        }
        // The statistics name missing frames as runs, however far a forgery points.
        EXPECT_LT(std::filesystem::file_size(dir + "/recv.json"), 20000u);
        const json stats = json::parse(ReadFile(dir + "/recv.json"));
        EXPECT_EQ(stats["digest_matches"] == true, c.exit_code == 0) << stats.dump();
        RemoveTree(dir);
    }
}

} // namespace
