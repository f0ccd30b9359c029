// Throughput of the block encoder: whole EncodePacket calls (copy in, header, parity at block
// boundaries, parity copies out) and the parity computation of one block on its own; and of the
// encoder object per datagram, plain and with the latency bound set, Poll after every frame and
// the statistics read after every frame.

#include "fec/CalcParity.h"
#include "fec/FecEnc.h"
#include "fec/PacketBuf.h"
#include "platform/Platform.h"
#include "rs/RsCodec.h"
#include "sender/FecEncoder.h"

#include <benchmark/benchmark.h>
#include <wyvelle/wyvelle.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

void FillRandom(CPacketBuf& p, std::mt19937& rng) {
    for (int j = 0; j < p.m_nLen; ++j) {
        p.GetPayload()[j] = static_cast<std::uint8_t>(rng());
    }
}

// Args: k, m; P = 512. Bytes processed count data payload only.
void BM_EncodePacket(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    const int packSize = 512;
    CFecEnc enc(k + m, k, packSize);
    std::mt19937 rng(1);
    std::vector<std::unique_ptr<CPacketBuf>> inputs;
    for (int i = 0; i < 64; ++i) {
        inputs.push_back(std::make_unique<CPacketBuf>(packSize));
        FillRandom(*inputs.back(), rng);
    }
    std::size_t next = 0;
    long parityOut = 0;
    for (auto _ : state) {
        CPacketBuf* pData = nullptr;
        CPacketBuf** ppParity = nullptr;
        int count = 0;
        const bool ok = enc.EncodePacket(inputs[next].get(), &pData, &ppParity, &count);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(pData);
        parityOut += count;
        next = (next + 1) % inputs.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * packSize);
    state.counters["parity/packet"] = benchmark::Counter(static_cast<double>(parityOut) /
                                                         static_cast<double>(state.iterations()));
}

// Args: k, m; one full block of 512-byte packets.
void BM_CalcParity(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    const int packSize = 512;
    CRsCodec codec(m);
    std::mt19937 rng(2);
    std::vector<std::unique_ptr<CPacketBuf>> data;
    std::vector<std::unique_ptr<CPacketBuf>> parity;
    std::vector<CPacketBuf*> dataPtrs;
    std::vector<CPacketBuf*> parityPtrs;
    for (int i = 0; i < k; ++i) {
        data.push_back(std::make_unique<CPacketBuf>(packSize));
        data.back()->SetFecHeader(k + m, k, 0, static_cast<std::uint16_t>(i));
        FillRandom(*data.back(), rng);
        dataPtrs.push_back(data.back().get());
    }
    for (int t = 0; t < m; ++t) {
        parity.push_back(std::make_unique<CPacketBuf>(packSize));
        parityPtrs.push_back(parity.back().get());
    }
    for (auto _ : state) {
        const bool ok = CalcParity(&codec, dataPtrs.data(), k, parityPtrs.data(), m);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * packSize);
}

// Counts what reaches it and looks at one byte, as a cheap socket would.
struct CountingSink : IFecSink {
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        ++datagrams;
        checksum += pData[nLen - 1];
        return 0;
    }
    std::int64_t datagrams = 0;
    unsigned checksum = 0;
};

// Args: k, m, frame length, and what of the extension runs besides the interface (bits): 1 the
// latency bound, set but never reached; 2 Poll after every frame; 4 GetStats after every frame.
// Time per datagram is the figure to compare.
void BM_SendFrameData(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    const int len = static_cast<int>(state.range(2));
    const bool bound = (state.range(3) & 1) != 0;
    const bool poll = (state.range(3) & 2) != 0;
    const bool stats = (state.range(3) & 4) != 0;
    CountingSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    enc->SetFecSink(&sink);
    enc->InitFecEnc(k, m, 512);
    CFecEncoder* ext = static_cast<CFecEncoder*>(enc);
    if (bound) {
        ext->SetLatency(3600 * 1000); // frames keep coming: the oldest data held is never that old
    }
    // The encoder writes piece headers into the buffer, so every frame is sent from a fresh copy
    // of the same bytes; the copy is part of what an application does anyway.
    std::mt19937 rng(3);
    std::vector<unsigned char> frame(static_cast<std::size_t>(len));
    for (unsigned char& b : frame) {
        b = static_cast<unsigned char>(rng());
    }
    std::vector<unsigned char> buf(static_cast<std::size_t>(len) + 6);
    std::int64_t waits = 0;
    FecEncoderStats counters{};
    // Read once: the figure is Poll's own cost, not the clock's, and the bound is never near.
    const std::uint32_t now = PlatformTickCount();
    for (auto _ : state) {
        std::copy(frame.begin(), frame.end(), buf.begin() + 6);
        enc->SendFrameData(buf.data() + 6, len, 0);
        if (poll) {
            waits += ext->Poll(now) > 0;
        }
        if (stats) {
            counters.dwSize = sizeof counters;
            ext->GetStats(&counters);
            benchmark::DoNotOptimize(counters);
        }
    }
    benchmark::DoNotOptimize(sink.checksum);
    state.SetItemsProcessed(sink.datagrams);
    state.counters["ns/datagram"] =
        benchmark::Counter(static_cast<double>(sink.datagrams),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["datagrams/frame"] = benchmark::Counter(static_cast<double>(sink.datagrams) /
                                                           static_cast<double>(state.iterations()));
    if (poll && bound && waits != state.iterations()) {
        state.SkipWithError("the bound was reached");
    }
    DestroyFecEncoder(enc);
}

void EncoderCases(benchmark::internal::Benchmark* b) {
    for (int extension : {0, 1, 3, 7}) {
        for (int len : {100, 1200, 20000}) {
            b->Args({8, 4, len, extension});
        }
    }
}

void Shapes(benchmark::internal::Benchmark* b) {
    b->Args({4, 2})->Args({8, 4})->Args({16, 16})->Args({32, 32})->Args({1, 32})->Args({32, 1});
}

BENCHMARK(BM_EncodePacket)->Apply(Shapes);
BENCHMARK(BM_CalcParity)->Apply(Shapes);
BENCHMARK(BM_SendFrameData)->Apply(EncoderCases);

} // namespace
