#include "CApi.h"
#include "StackShift.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(Abi, EntryPointsRealignAFourByteAlignedStack) {
    Library lib(LibraryPath());
    ASSERT_TRUE(lib.loaded()) << lib.load_error();
    for (unsigned shift : {0u, 4u, 8u, 12u}) {
        ShiftedRun run{lib.create_encoder, lib.destroy_encoder, lib.create_decoder,
                       lib.destroy_decoder};
        RunWithStackShift(run, shift);
        EXPECT_EQ(run.frame_offset, (16 - shift) % 16) << "the stack was not shifted as asked";
        ASSERT_GT(run.received.size(), 100u) << "shift " << shift;
        for (std::size_t i = 0; i < run.received.size(); ++i) {
            ASSERT_TRUE(run.received[i] == run.sent[i]) << "shift " << shift << ", frame " << i;
        }
    }
}

// The same for the C functions: a stream with a rebuilt packet in every block, the parity of its
// short blocks computed inside a flush and a poll, and both statistics, all called from a stack
// aligned to 4 bytes only.
using Bytes = std::vector<std::uint8_t>;

struct CShiftedRun {
    const Library* lib;
    const CApi* api;
    std::uintptr_t frame_offset = 0;
    std::vector<Bytes> datagrams;
    std::vector<Bytes> sent;
    std::vector<Bytes> received;
    FecEncoderStats enc_stats = {};
    FecDecoderStats dec_stats = {};
};

int32_t WYVELLE_CALL collect(void* context, const unsigned char* data, int32_t len) {
    static_cast<CShiftedRun*>(context)->datagrams.emplace_back(data, data + len);
    return len;
}

void __attribute__((noinline)) RunShiftedCStream(void* arg) {
    auto* run = static_cast<CShiftedRun*>(arg);
    const CApi& api = *run->api;
    run->frame_offset = (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) + 8) % 16;
    IFecEncoder* enc = run->lib->create_encoder();
    IFecDecoder* dec = run->lib->create_decoder();
    if (enc == nullptr || dec == nullptr) {
        return;
    }
    api.FecEncoderSetSinkFunction(enc, &collect, run);
    // With the stream header the decoder takes each block closed early as ended at once.
    api.FecEncoderSetOption(enc, WYVELLE_ENC_STREAM_HEADER, 1);
    api.FecDecoderSetOption(dec, WYVELLE_DEC_STREAM_HEADER, 1);
    api.FecEncoderInit(enc, 4, 2, 512);
    api.FecEncoderSetLatency(enc, 1);
    for (int i = 0; i < 120; ++i) {
        Bytes frame(static_cast<std::size_t>(300 + (i * 577) % 2500));
        for (std::size_t j = 0; j < frame.size(); ++j) {
            frame[j] = static_cast<std::uint8_t>(i ^ (j * 13));
        }
        Bytes buffer(6, 0);
        buffer.insert(buffer.end(), frame.begin(), frame.end());
        api.FecEncoderSendFrame(enc, buffer.data() + 6, static_cast<int32_t>(frame.size()), 0);
        run->sent.push_back(frame);
        // Every tenth frame is flushed by the bound, every tenth but five by a call.
        if (i % 10 == 0) {
            api.FecEncoderPoll(enc, api.FecGetTickCount() + 1000);
        } else if (i % 10 == 5) {
            api.FecEncoderFlush(enc);
        }
    }
    api.FecEncoderFlush(enc);
    // The first data packet of every block is lost and rebuilt from parity. Blocks closed early
    // hold fewer than four, so the loss is found on the wire: the datagram whose last packet has
    // index 0, always a data packet. With it goes at most one parity packet of the block before,
    // which then still has the other.
    for (const Bytes& d : run->datagrams) {
        const std::uint8_t* packet =
            d.data() + (d.size() - WYVELLE_STREAM_HEADER - WYVELLE_CRC_TRAILER - 516);
        if ((packet[2] & 0x3F) != 0) {
            api.FecDecoderReceive(dec, d.data(), static_cast<uint32_t>(d.size()));
        }
        FecFrameInfo info = {};
        info.dwSize = sizeof info;
        while (const unsigned char* frame = api.FecDecoderGetFrameInfo(dec, &info)) {
            run->received.emplace_back(frame, frame + info.nFrameLen);
        }
    }
    run->enc_stats.dwSize = sizeof run->enc_stats;
    api.FecEncoderGetStats(enc, &run->enc_stats);
    run->dec_stats.dwSize = sizeof run->dec_stats;
    api.FecDecoderGetStats(dec, &run->dec_stats);
    run->lib->destroy_encoder(enc);
    run->lib->destroy_decoder(dec);
}

TEST(Abi, CFunctionsRealignAFourByteAlignedStack) {
    Library lib(LibraryPath());
    ASSERT_TRUE(lib.loaded()) << lib.load_error();
    CApi api;
    ASSERT_TRUE(api.bind(lib.module(), CApi::Bind::ByOrdinal));
    for (unsigned shift : {0u, 4u, 8u, 12u}) {
        CShiftedRun run;
        run.lib = &lib;
        run.api = &api;
        CallWithStackShift(RunShiftedCStream, &run, shift);
        EXPECT_EQ(run.frame_offset, (16 - shift) % 16) << "the stack was not shifted as asked";
        EXPECT_GT(run.enc_stats.qwShortBlocks, 0u) << "shift " << shift;
        EXPECT_GT(run.dec_stats.qwPacketsRebuilt, 0u) << "shift " << shift;
        ASSERT_EQ(run.received.size(), run.sent.size()) << "shift " << shift;
        for (std::size_t i = 0; i < run.received.size(); ++i) {
            ASSERT_TRUE(run.received[i] == run.sent[i]) << "shift " << shift << ", frame " << i;
        }
    }
}

} // namespace
