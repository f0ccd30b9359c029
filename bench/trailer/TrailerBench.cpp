// What the datagram trailer costs per datagram at k = 8, m = 4: the trailer alone (written by
// the sender, checked by the receiver) on a datagram of two packets, and the decoder and the
// encoder objects per datagram without a trailer, with the checksum and with the MAC, so that
// the trailer's share of each side's cost can be read off.

#include "fec/Crc32c.h"
#include "fec/DatagramTrailer.h"

#include <wyvelle/wyvelle.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
constexpr int kTwoPackets = 5 + 2 * 516; // 1037

// Argument: 0 no trailer, 1 the checksum, 2 the MAC.
const char* ModeName(std::int64_t mode) {
    return mode == 0 ? "none" : mode == 1 ? "crc" : "mac";
}

void Configure(CDatagramTrailer* t, std::int64_t mode) {
    t->SetChecksum(mode == 1);
    t->SetKey(mode == 2 ? kKey : nullptr, false);
}

void BM_TrailerAppend(benchmark::State& state) {
    CDatagramTrailer t;
    Configure(&t, state.range(0));
    Bytes d(kTwoPackets + 8, 0x5C);
    for (auto _ : state) {
        t.Append(d.data(), kTwoPackets);
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(ModeName(state.range(0)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TrailerAppend)->ArgName("mode")->Arg(1)->Arg(2);

void BM_TrailerCheck(benchmark::State& state) {
    CDatagramTrailer t;
    Configure(&t, state.range(0));
    Bytes d(kTwoPackets + static_cast<std::size_t>(t.Size()), 0x5C);
    t.Append(d.data(), kTwoPackets);
    std::int64_t ok = 0;
    for (auto _ : state) {
        ok += t.Check(d.data(), static_cast<std::uint32_t>(d.size()), 5, 516) ==
              CDatagramTrailer::CHECK_OK;
    }
    if (ok != static_cast<std::int64_t>(state.iterations())) {
        state.SkipWithError("the trailer did not pass");
    }
    state.SetLabel(ModeName(state.range(0)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TrailerCheck)->ArgName("mode")->Arg(1)->Arg(2);

// The checksum by the tables alone, as on a processor without the CRC32 instruction.
void BM_Crc32cPortable(benchmark::State& state) {
    Bytes d(kTwoPackets, 0x5C);
    for (auto _ : state) {
        benchmark::DoNotOptimize(CCrc32c::ComputePortable(d.data(), d.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kTwoPackets);
}
BENCHMARK(BM_Crc32cPortable);

struct CollectSink : public IFecSink {
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        datagrams.emplace_back(pData, pData + nLen);
        return 0;
    }
    std::vector<Bytes> datagrams;
};

// Frames of about 1000 bytes, as the decoder object's own benchmark sends.
void SendFrames(IFecEncoder* enc, int frames) {
    Bytes frame(6 + 1100);
    for (int f = 0; f < frames; ++f) {
        const int len = 900 + (f * 37) % 200;
        for (int j = 0; j < len; ++j) {
            frame[static_cast<std::size_t>(6 + j)] = static_cast<std::uint8_t>(f + j * 13);
        }
        enc->SendFrameData(frame.data() + 6, len, 0);
    }
}

void SetEncoderMode(IFecEncoder* enc, std::int64_t mode) {
    FecEncoderSetOption(enc, WYVELLE_ENC_TRAILER, mode == 1 ? 1 : 0);
    FecEncoderSetKey(enc, mode == 2 ? kKey : nullptr, sizeof kKey);
}

void SetDecoderMode(IFecDecoder* dec, std::int64_t mode) {
    FecDecoderSetOption(dec, WYVELLE_DEC_TRAILER, mode == 1 ? 1 : 0);
    FecDecoderSetKey(dec, mode == 2 ? kKey : nullptr, sizeof kKey);
}

// The decoder object per datagram: OnRecvFecData, then GetFrameData until it returns null.
void BM_DecoderPerDatagram(benchmark::State& state) {
    CollectSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    enc->SetFecSink(&sink);
    SetEncoderMode(enc, state.range(0));
    enc->InitFecEnc(8, 4, 512);
    SendFrames(enc, 2000);
    DestroyFecEncoder(enc);
    std::int64_t frames = 0;
    for (auto _ : state) {
        IFecDecoder* dec = CreateFecDecoder();
        SetDecoderMode(dec, state.range(0));
        for (const Bytes& d : sink.datagrams) {
            dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
            int32_t len = 0;
            uint32_t ts = 0;
            while (dec->GetFrameData(&len, &ts) != nullptr) {
                ++frames;
            }
        }
        DestroyFecDecoder(dec);
    }
    if (frames < 1999 * static_cast<std::int64_t>(state.iterations())) {
        state.SkipWithError("frames did not come out");
    }
    state.SetLabel(ModeName(state.range(0)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(sink.datagrams.size()));
}
BENCHMARK(BM_DecoderPerDatagram)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);

// The encoder object per datagram, frames in and datagrams out to a sink that only counts.
struct CountSink : public IFecSink {
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        bytes += static_cast<std::uint64_t>(nLen) + pData[nLen - 1];
        ++datagrams;
        return 0;
    }
    std::uint64_t bytes = 0;
    std::int64_t datagrams = 0;
};

void BM_EncoderPerDatagram(benchmark::State& state) {
    CountSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    enc->SetFecSink(&sink);
    SetEncoderMode(enc, state.range(0));
    enc->InitFecEnc(8, 4, 512);
    for (auto _ : state) {
        SendFrames(enc, 200);
    }
    DestroyFecEncoder(enc);
    benchmark::DoNotOptimize(sink.bytes);
    state.SetLabel(ModeName(state.range(0)));
    state.SetItemsProcessed(sink.datagrams);
}
BENCHMARK(BM_EncoderPerDatagram)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);

} // namespace
