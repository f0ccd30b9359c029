#include "CollectingSink.h"
#include "WinTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

// The objects' locks are Win32 critical sections: re-entrant for the thread that holds them,
// exclusive between threads. A broken lock shows here as a hang (caught by a time limit) or as
// frames that come out damaged.
namespace {

using Bytes = std::vector<std::uint8_t>;

// A sink that calls back into its own encoder, on the encoder's thread, while the encoder's lock
// is held: each datagram moves the stream tag on by one for the next.
class ReentrantSink : public IFecSink {
public:
    int32_t OnSendFecData(const unsigned char* data, int32_t len) override {
        datagrams.emplace_back(data, data + len);
        encoder->SetStreamTag(static_cast<uint16_t>(datagrams.size() + 100));
        return 0;
    }
    IFecEncoder* encoder = nullptr;
    std::vector<Bytes> datagrams;
};

struct ReentrantRun {
    IFecEncoder* enc;
    ReentrantSink* sink;
};

DWORD WINAPI send_frames(LPVOID arg) {
    auto* run = static_cast<ReentrantRun*>(arg);
    for (int i = 0; i < 50; ++i) {
        Bytes buffer(6 + 700, static_cast<std::uint8_t>(i));
        run->enc->SendFrameData(buffer.data() + 6, 700, 0);
    }
    return 0;
}

TEST(Locks, SinkMayCallItsEncoderAgainFromInsideTheCall) {
    Library lib(LibraryPath());
    ASSERT_TRUE(lib.loaded()) << lib.load_error();
    IFecEncoder* enc = lib.create_encoder();
    ASSERT_NE(enc, nullptr);
    ReentrantSink sink;
    sink.encoder = enc;
    enc->SetFecSink(&sink);
    enc->SetStreamTag(100);
    enc->InitFecEnc(4, 2, 512);

    ReentrantRun run{enc, &sink};
    HANDLE thread = CreateThread(nullptr, 0, send_frames, &run, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // A lock that is not re-entrant deadlocks the sending thread at its first datagram.
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0)
        << "the sink's call back into the encoder hangs";
    CloseHandle(thread);

    ASSERT_GT(sink.datagrams.size(), 10u);
    for (std::size_t i = 0; i < sink.datagrams.size(); ++i) {
        const Bytes& d = sink.datagrams[i];
        EXPECT_EQ(d[1] | d[2] << 8, static_cast<int>(100 + i)) << "datagram " << i;
    }
    lib.destroy_encoder(enc);
}

// One thread feeds datagrams while another takes frames out: each call waits for the other's.
// The feeder stays at most 64 datagrams ahead of the frames taken, well inside the decoder's
// output queue of 128 packets, so that nothing is dropped for want of a reader.
struct FeedRun {
    IFecDecoder* dec;
    const std::vector<Bytes>* datagrams;
    const std::vector<std::size_t>* sent_by_frame; // datagrams out after each frame was sent
    std::atomic<std::size_t>* taken;
};

DWORD WINAPI feed_datagrams(LPVOID arg) {
    auto* run = static_cast<FeedRun*>(arg);
    const std::vector<Bytes>& datagrams = *run->datagrams;
    const std::vector<std::size_t>& sent_by = *run->sent_by_frame;
    for (std::size_t j = 0; j < datagrams.size(); ++j) {
        for (;;) {
            std::size_t taken = run->taken->load();
            if (taken >= sent_by.size() || j <= sent_by[taken] + 64) {
                break;
            }
            Sleep(0);
        }
        run->dec->OnRecvFecData(datagrams[j].data(), static_cast<uint32_t>(datagrams[j].size()));
    }
    return 0;
}

TEST(Locks, OneThreadFeedsWhileAnotherTakesFrames) {
    Library lib(LibraryPath());
    ASSERT_TRUE(lib.loaded()) << lib.load_error();
    IFecEncoder* enc = lib.create_encoder();
    IFecDecoder* dec = lib.create_decoder();
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);
    CollectingSink sink;
    enc->SetFecSink(&sink);
    enc->InitFecEnc(8, 2, 512);

    // Frames of 1 to 3000 bytes whose contents name their number, then trailing frames to carry
    // the last ones out.
    const int frames = 1000;
    std::vector<Bytes> sent;
    std::vector<std::size_t> sent_by_frame;
    for (int i = 0; i < frames + 40; ++i) {
        std::size_t len = 1 + static_cast<std::size_t>(i * 7919) % 3000;
        Bytes frame(len);
        for (std::size_t j = 0; j < len; ++j) {
            frame[j] = static_cast<std::uint8_t>(i * 31 + j);
        }
        Bytes buffer(6, 0);
        buffer.insert(buffer.end(), frame.begin(), frame.end());
        enc->SendFrameData(buffer.data() + 6, static_cast<int32_t>(len), 0);
        sent.push_back(frame);
        sent_by_frame.push_back(sink.datagrams.size());
    }
    lib.destroy_encoder(enc);

    std::atomic<std::size_t> taken{0};
    FeedRun run{dec, &sink.datagrams, &sent_by_frame, &taken};
    HANDLE feeder = CreateThread(nullptr, 0, feed_datagrams, &run, 0, nullptr);
    ASSERT_NE(feeder, nullptr);
    std::vector<Bytes> received;
    bool feeding = true;
    DWORD deadline = GetTickCount() + 30000;
    while (GetTickCount() < deadline) {
        int32_t len = 0;
        uint32_t ts = 0;
        const unsigned char* frame = dec->GetFrameData(&len, &ts);
        if (frame != nullptr) {
            received.emplace_back(frame, frame + len);
            taken.store(received.size());
        } else if (!feeding) {
            break;
        } else {
            feeding = WaitForSingleObject(feeder, 0) == WAIT_TIMEOUT;
        }
    }
    ASSERT_EQ(WaitForSingleObject(feeder, 20000), WAIT_OBJECT_0);
    CloseHandle(feeder);

    ASSERT_GE(received.size(), static_cast<std::size_t>(frames));
    for (std::size_t i = 0; i < received.size(); ++i) {
        ASSERT_TRUE(received[i] == sent[i]) << "frame " << i << " differs";
    }
    lib.destroy_decoder(dec);
}

} // namespace
