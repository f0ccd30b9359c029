// Throughput of the block encoder: whole EncodePacket calls (copy in, header, parity at block
// boundaries, parity copies out) and the parity computation of one block on its own.

#include "fec/CalcParity.h"
#include "fec/FecEnc.h"
#include "fec/PacketBuf.h"
#include "rs/RsCodec.h"

#include <benchmark/benchmark.h>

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

void Shapes(benchmark::internal::Benchmark* b) {
    b->Args({4, 2})->Args({8, 4})->Args({16, 16})->Args({32, 32})->Args({1, 32})->Args({32, 1});
}

BENCHMARK(BM_EncodePacket)->Apply(Shapes);
BENCHMARK(BM_CalcParity)->Apply(Shapes);

} // namespace
