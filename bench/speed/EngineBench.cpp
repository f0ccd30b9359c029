// The block engines end to end on one core: block encoder, a channel that loses packets at
// random, decoder engine, data packets drained. One datagram is one EncodePacket call (a data
// packet with the parity riding along). Also the heap bytes a decoder engine holds.

#include "fec/FecDec.h"
#include "fec/FecEnc.h"
#include "fec/PacketBuf.h"
#include "rs/GfRegion.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "CountingAlloc.h"

namespace {

constexpr int kP = 512;

// Args: k, m, loss in percent, kernel (GF_KERNEL_*).
void BM_Engines(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    const int lossPct = static_cast<int>(state.range(2));
    const auto kernel = static_cast<EGfKernel>(state.range(3));
    if (!GfKernelAvailable(kernel)) {
        state.SkipWithError("kernel not available");
        return;
    }
    CFecEnc enc(k + m, k, kP, kernel);
    CFecDec dec(128, kernel);
    std::mt19937 rng(5);
    std::vector<std::unique_ptr<CPacketBuf>> inputs;
    for (int i = 0; i < 97; ++i) {
        inputs.push_back(std::make_unique<CPacketBuf>(kP));
        for (int j = 0; j < kP; ++j) {
            inputs.back()->GetPayload()[j] = static_cast<std::uint8_t>(rng());
        }
    }
    // A fixed pseudo-random loss pattern, long enough not to line up with the block length.
    std::vector<std::uint8_t> lost(4099);
    for (auto& l : lost) {
        l = static_cast<int>(rng() % 100) < lossPct ? 1 : 0;
    }
    CPacketBuf out(2048);
    std::size_t next = 0, loss = 0;
    long long delivered = 0;
    const long long allocsBefore = g_allocCount.load();
    for (auto _ : state) {
        CPacketBuf* pData = nullptr;
        CPacketBuf** ppParity = nullptr;
        int count = 0;
        enc.EncodePacket(inputs[next].get(), &pData, &ppParity, &count);
        next = next + 1 == inputs.size() ? 0 : next + 1;
        // The whole datagram is lost or not.
        const bool drop = lost[loss] != 0;
        loss = loss + 1 == lost.size() ? 0 : loss + 1;
        if (!drop) {
            for (int c = 0; c < count; ++c) {
                dec.AddFecPacket(ppParity[c]);
            }
            dec.AddFecPacket(pData);
        }
        while (dec.GetDataPacket(&out) > 0) {
            ++delivered;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered) /
                                                     static_cast<double>(state.iterations()));
    state.counters["allocs/datagram"] =
        benchmark::Counter(static_cast<double>(g_allocCount.load() - allocsBefore) /
                           static_cast<double>(state.iterations()));
}

void EngineArgs(benchmark::internal::Benchmark* b) {
    for (int loss : {0, 5}) {
        for (int kernel : {GF_KERNEL_REFERENCE, GF_KERNEL_NEON, GF_KERNEL_AVX2, GF_KERNEL_SSSE3,
                           GF_KERNEL_SCALAR}) {
            if (GfKernelAvailable(static_cast<EGfKernel>(kernel))) {
                b->Args({8, 4, loss, kernel});
            }
        }
    }
}
BENCHMARK(BM_Engines)->Apply(EngineArgs)->ArgNames({"k", "m", "loss", "kernel"});

// Heap bytes held by a decoder engine: idle (constructed, nothing received) and after a steady
// stream at 5% loss, k = 8, m = 4, with the output queue drained after every datagram (arg 1)
// or never drained (arg 0, the queue at its limit).
void BM_DecoderEngineMemory(benchmark::State& state) {
    const bool drain = state.range(0) != 0;
    // The received packets are made first, so that only the decoder's own bytes are counted.
    std::vector<std::unique_ptr<CPacketBuf>> wire;
    {
        CFecEnc enc(12, 8, kP);
        CPacketBuf in(kP);
        std::mt19937 rng(9);
        for (int i = 0; i < 4000; ++i) {
            CPacketBuf* pData = nullptr;
            CPacketBuf** ppParity = nullptr;
            int count = 0;
            in.GetPayload()[0] = static_cast<std::uint8_t>(i);
            enc.EncodePacket(&in, &pData, &ppParity, &count);
            if (rng() % 100 < 5) {
                continue;
            }
            for (int c = 0; c < count; ++c) {
                wire.push_back(std::make_unique<CPacketBuf>(kP));
                wire.back()->CopyFrom(*ppParity[c]);
            }
            wire.push_back(std::make_unique<CPacketBuf>(kP));
            wire.back()->CopyFrom(*pData);
        }
    }
    long long idle = 0, steady = 0;
    for (auto _ : state) {
        CPacketBuf out(2048);
        const long long before = g_liveBytes.load();
        auto dec = std::make_unique<CFecDec>(128);
        idle = g_liveBytes.load() - before;
        for (const auto& p : wire) {
            dec->AddFecPacket(p.get());
            while (drain && dec->GetDataPacket(&out) > 0) {
            }
        }
        steady = g_liveBytes.load() - before;
        benchmark::DoNotOptimize(dec.get());
    }
    state.counters["idle_bytes"] = static_cast<double>(idle);
    state.counters["steady_bytes"] = static_cast<double>(steady);
}
BENCHMARK(BM_DecoderEngineMemory)->Arg(0)->Arg(1)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
