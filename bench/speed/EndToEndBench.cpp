// The library end to end through its public interface, on one core: an encoder object whose
// sink hands every datagram to a lossy channel and on to a decoder object, frames taken out as
// they complete. Datagrams per second counts every datagram the encoder sends. Also the heap
// bytes held by an idle decoder object and by one under a steady stream.

#include "wyvelle/wyvelle.h"

#include "receiver/FecDecoder.h"
#include "rs/GfRegion.h"
#include "sender/FecEncoder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "CountingAlloc.h"

namespace {

// Passes each datagram on unless the loss pattern drops it.
class LossySink : public IFecSink {
public:
    LossySink(IFecDecoder* pDecoder, int lossPct) : m_pDecoder(pDecoder), m_lost(8191) {
        std::mt19937 rng(3);
        for (auto& l : m_lost) {
            l = static_cast<int>(rng() % 100) < lossPct ? 1 : 0;
        }
    }
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        ++m_sent;
        const bool drop = m_lost[m_next] != 0;
        m_next = m_next + 1 == m_lost.size() ? 0 : m_next + 1;
        if (!drop && m_pDecoder != nullptr) {
            m_pDecoder->OnRecvFecData(pData, static_cast<uint32_t>(nLen));
        }
        return 0;
    }
    long long m_sent = 0;

private:
    IFecDecoder* m_pDecoder;
    std::vector<std::uint8_t> m_lost;
    std::size_t m_next = 0;
};

// Args: frame bytes, loss in percent, kernel (GF_KERNEL_*); k = 8, m = 4, P = 512.
void BM_EndToEnd(benchmark::State& state) {
    const int frameLen = static_cast<int>(state.range(0));
    const int lossPct = static_cast<int>(state.range(1));
    const auto kernel = static_cast<EGfKernel>(state.range(2));
    if (!GfKernelAvailable(kernel)) {
        state.SkipWithError("kernel not available");
        return;
    }
    // Objects made with the kernel under test, used through their interfaces alone.
    IFecDecoder* dec = new CFecDecoder(kernel);
    IFecEncoder* enc = new CFecEncoder(kernel);
    LossySink sink(dec, lossPct);
    enc->SetFecSink(&sink);
    enc->InitFecEnc(8, 4, 512);
    // Piece headers are written in front of the frame: 6 spare bytes ahead of it. The encoder
    // overwrites the buffer, so every frame is copied in from a pool of random frames, as an
    // application hands over a fresh frame each time.
    std::vector<unsigned char> buf(frameLen + 6);
    std::vector<std::vector<unsigned char>> pool(61, std::vector<unsigned char>(frameLen));
    std::mt19937 rng(1);
    for (auto& f : pool) {
        for (auto& b : f) {
            b = static_cast<unsigned char>(rng());
        }
    }
    std::size_t next = 0;
    long long frames = 0, bytesOut = 0;
    for (auto _ : state) {
        std::memcpy(buf.data() + 6, pool[next].data(), static_cast<std::size_t>(frameLen));
        next = next + 1 == pool.size() ? 0 : next + 1;
        enc->SendFrameData(buf.data() + 6, frameLen, 0);
        int32_t len = 0;
        uint32_t ts = 0;
        while (dec->GetFrameData(&len, &ts) != nullptr) {
            ++frames;
            bytesOut += len;
        }
    }
    state.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(sink.m_sent), benchmark::Counter::kIsRate);
    state.counters["frames_out/in"] =
        benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
    DestroyFecEncoder(enc);
    DestroyFecDecoder(dec);
}

void EndToEndArgs(benchmark::internal::Benchmark* b) {
    for (int loss : {0, 5}) {
        for (int kernel : {GF_KERNEL_NEON, GF_KERNEL_AVX2, GF_KERNEL_SSSE3, GF_KERNEL_SCALAR,
                           GF_KERNEL_REFERENCE}) {
            if (GfKernelAvailable(static_cast<EGfKernel>(kernel))) {
                b->Args({1000, loss, kernel});
            }
        }
    }
}
BENCHMARK(BM_EndToEnd)->Apply(EndToEndArgs)->ArgNames({"frame", "loss", "kernel"});

// Bytes held by a decoder object: right after creation, and after a steady stream of 20,000
// frames of 1000 bytes at 5% loss with frames taken out as they complete.
void BM_DecoderMemory(benchmark::State& state) {
    long long idle = 0, steady = 0;
    for (auto _ : state) {
        const long long before = g_liveBytes.load();
        IFecDecoder* dec = CreateFecDecoder();
        idle = g_liveBytes.load() - before;
        // The encoder's bytes are counted too while it lives; it is measured alone below.
        IFecEncoder* enc = CreateFecEncoder();
        LossySink sink(dec, 5);
        enc->SetFecSink(&sink);
        enc->InitFecEnc(8, 4, 512);
        std::vector<unsigned char> buf(1006, 0x5A);
        for (int f = 0; f < 20000; ++f) {
            enc->SendFrameData(buf.data() + 6, 1000, 0);
            int32_t len = 0;
            uint32_t ts = 0;
            while (dec->GetFrameData(&len, &ts) != nullptr) {
            }
        }
        const long long both = g_liveBytes.load() - before;
        const long long beforeEnc = g_liveBytes.load();
        DestroyFecEncoder(enc);
        const long long encBytes = beforeEnc - g_liveBytes.load();
        // Less the encoder, the sink's loss pattern and the frame buffer, which are not the
        // decoder's.
        steady = both - encBytes - static_cast<long long>(8191 + buf.size());
        DestroyFecDecoder(dec);
    }
    state.counters["idle_bytes"] = static_cast<double>(idle);
    state.counters["steady_bytes"] = static_cast<double>(steady);
}
BENCHMARK(BM_DecoderMemory)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
