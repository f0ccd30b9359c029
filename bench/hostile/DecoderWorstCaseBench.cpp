// Cost per datagram of the decoder object for an ordinary stream and for crafted datagrams that
// make it rebuild blocks as often as the design allows.
//
// Any k packets of a block rebuild it, so a block is rebuilt at most once, when its k-th packet
// arrives, and that rebuild always succeeds. The most a sender can buy is therefore one rebuild
// per packet: blocks of k = 1 (n = 33) made of one parity packet each, every packet a block of
// its own, and as many packets per datagram as the datagram's length allows (the decoder takes
// every whole 516-byte slice). Within a rebuild, the row path solves the missing rows with region
// multiplies; the column path (the reference kernel) decodes every one of the 512 byte positions
// with the column decoder, which is what the argument selects. The column path is there for
// comparison only: at run time a region kernel, the scalar one at least, is always chosen.
//
// Every case also reports its cost against an ordinary k = 8, m = 4 stream on the process's
// kernel, measured once at start (short-block claims and an honest flushed stream among the
// cases): x_datagram is the ratio of the time per datagram, x_byte the
// ratio of the time per datagram byte. A crafted datagram of 126 slices is 65,021 bytes, so x_byte
// is the figure that says whether a sender buys more work per byte it sends than an ordinary one.
#include "receiver/FecDecoder.h"
#include "rs/GfRegion.h"

#include <wyvelle/wyvelle.h>

#include "CollectingSink.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// An ordinary stream: frames of 200 to 3000 bytes, k data and m parity packets per block. With
// loss, data packet `lossIndex` of every block is dropped, so every block is rebuilt once.
std::vector<Bytes> OrdinaryStream(int k, int m, int count, bool loss) {
    CollectingSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    enc->SetFecSink(&sink);
    enc->InitFecEnc(k, m, 512);
    std::mt19937 rng(5);
    Bytes frame(3006);
    while (static_cast<int>(sink.datagrams.size()) < count) {
        const int len = 200 + static_cast<int>(rng() % 2801);
        for (int i = 0; i < len; ++i) {
            frame[6 + i] = static_cast<std::uint8_t>(rng());
        }
        enc->SendFrameData(frame.data() + 6, len, 0);
    }
    DestroyFecEncoder(enc);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < sink.datagrams.size(); ++i) {
        if (loss && static_cast<int>(i % k) == k / 2) {
            Bytes& d = sink.datagrams[i];
            if (d.size() == 1037) {
                out.emplace_back(d.begin(), d.begin() + 521); // keep its parity rider
            }
            continue;
        }
        out.push_back(sink.datagrams[i]);
    }
    return out;
}

void PutWord(std::uint8_t* p, std::uint32_t w) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(w >> (8 * i));
    }
}

// Crafted: `packets` packets per datagram, each block of the stream's shape made of its m
// parity packets (at most k of them) and then data packets up to k in all, so that each block is
// rebuilt once, from its k-th packet, with min(k, m) data packets missing. Random payloads.
std::vector<Bytes> CraftedStream(int k, int m, int packets, int count) {
    std::mt19937 rng(9);
    std::vector<Bytes> out;
    std::uint32_t block = 0;
    int inBlock = 0;
    const int parity = std::min(k, m);
    for (int d = 0; d < count; ++d) {
        Bytes g(5 + 516 * packets);
        g[0] = 3;
        g[3] = 1;
        g[4] = static_cast<std::uint8_t>(m);
        for (int p = 0; p < packets; ++p) {
            std::uint8_t* pk = &g[5 + 516 * p];
            const std::uint32_t index =
                static_cast<std::uint32_t>(inBlock < parity ? k + inBlock : inBlock - parity);
            PutWord(pk, (block & 0xFFFF) | (index << 16) |
                            (static_cast<std::uint32_t>(m - 1) << 22) |
                            (static_cast<std::uint32_t>(k - 1) << 27));
            for (int i = 4; i < 516; ++i) {
                pk[i] = static_cast<std::uint8_t>(rng());
            }
            if (++inBlock == k) {
                inBlock = 0;
                ++block;
            }
        }
        out.push_back(std::move(g));
    }
    return out;
}

// Datagrams whose parity count alternates between 31 and 32, each with one packet of a matching
// shape: every datagram makes the decoder start a fresh engine, for the largest parity counts.
std::vector<Bytes> FlappingStream(int count) {
    std::vector<Bytes> out;
    for (int d = 0; d < count; ++d) {
        const int m = 31 + d % 2;
        Bytes g = CraftedStream(4, m, 1, 1)[0];
        out.push_back(std::move(g));
    }
    return out;
}

// `packets` slices per datagram, all of block 0 with m = 32 (the parity count in the header), k
// alternating between 1 and 2 from slice to slice. A block 0 of another shape restarts the
// engine at once, as a new encoder's first packet must, so every slice costs a restart.
std::vector<Bytes> ShapeFlappingStream(int packets, int count) {
    std::mt19937 rng(13);
    std::vector<Bytes> out;
    for (int d = 0; d < count; ++d) {
        Bytes g(5 + 516 * packets);
        g[0] = 3;
        g[3] = 1;
        g[4] = 32;
        for (int p = 0; p < packets; ++p) {
            std::uint8_t* pk = &g[5 + 516 * p];
            const std::uint32_t k = 1 + static_cast<std::uint32_t>(p % 2);
            PutWord(pk, (31u << 22) | ((k - 1) << 27));
            for (int i = 4; i < 516; ++i) {
                pk[i] = static_cast<std::uint8_t>(rng());
            }
        }
        out.push_back(std::move(g));
    }
    return out;
}

std::size_t TotalBytes(const std::vector<Bytes>& stream) {
    std::size_t n = 0;
    for (const Bytes& d : stream) {
        n += d.size();
    }
    return n;
}

// Nanoseconds to feed the stream through a fresh decoder, taking every frame; the decoder is
// made and destroyed outside the measured span.
double FeedOnceNs(const std::vector<Bytes>& stream, std::int64_t* pFrames) {
    IFecDecoder* dec = CreateFecDecoder();
    const auto t0 = std::chrono::steady_clock::now();
    for (const Bytes& d : stream) {
        dec->OnRecvFecData(d.data(), static_cast<std::uint32_t>(d.size()));
        int32_t len = 0;
        std::uint32_t stamp = 0;
        while (dec->GetFrameData(&len, &stamp) != nullptr) {
            ++*pFrames;
        }
    }
    const auto t1 = std::chrono::steady_clock::now();
    DestroyFecDecoder(dec);
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

const std::vector<Bytes>& Ordinary() {
    static const auto stream = OrdinaryStream(8, 4, 4096, false);
    return stream;
}

struct SCost {
    double perDatagram; // ns
    double perByte;     // ns
};

// The yardstick: the best of several runs of the ordinary stream on the automatic kernel.
const SCost& OrdinaryCost() {
    static const SCost cost = [] {
        const std::vector<Bytes>& stream = Ordinary();
        std::int64_t frames = 0;
        double best = FeedOnceNs(stream, &frames);
        for (int r = 0; r < 30; ++r) {
            best = std::min(best, FeedOnceNs(stream, &frames));
        }
        return SCost{best / static_cast<double>(stream.size()),
                     best / static_cast<double>(TotalBytes(stream))};
    }();
    return cost;
}

// Short-block claims: per block of shape (k, m), one data packet, then m datagrams of one parity
// packet each whose header byte 3 claims the block has that one data packet. Random payloads.
std::vector<Bytes> ClaimStream(int k, int m, int blocks) {
    std::mt19937 rng(13);
    std::vector<Bytes> out;
    for (int b = 0; b < blocks; ++b) {
        for (int p = -1; p < m; ++p) {
            Bytes g(5 + 516);
            g[0] = 3;
            g[3] = static_cast<std::uint8_t>(p < 0 ? 1 : 1 | (1 << 2));
            g[4] = static_cast<std::uint8_t>(m);
            const std::uint32_t index = static_cast<std::uint32_t>(p < 0 ? 0 : k + p);
            PutWord(&g[5], (static_cast<std::uint32_t>(b) & 0xFFFF) | (index << 16) |
                               (static_cast<std::uint32_t>(m - 1) << 22) |
                               (static_cast<std::uint32_t>(k - 1) << 27));
            for (int i = 9; i < 5 + 516; ++i) {
                g[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rng());
            }
            out.push_back(std::move(g));
        }
    }
    return out;
}

// An honest sender that flushes after every frame at k = 32, m = 32: each frame a block closed
// early, its 32 parity packets alone, each with the block's data count.
std::vector<Bytes> FlushedStream(int k, int m, int frames) {
    CollectingSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    enc->SetFecSink(&sink);
    enc->InitFecEnc(k, m, 512);
    std::mt19937 rng(17);
    Bytes frame(1006);
    for (int f = 0; f < frames; ++f) {
        const int len = 100 + static_cast<int>(rng() % 900);
        for (int i = 0; i < len; ++i) {
            frame[6 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rng());
        }
        enc->SendFrameData(frame.data() + 6, len, 0);
        FecEncoderFlush(enc);
    }
    DestroyFecEncoder(enc);
    return sink.datagrams;
}

void Feed(benchmark::State& state, const std::vector<Bytes>& stream, int packetsPerDatagram) {
    const SCost& ordinary = OrdinaryCost();
    const EGfKernel kernel = state.range(0) ? GF_KERNEL_REFERENCE : GfProcessKernel();
    std::int64_t datagrams = 0;
    std::int64_t frames = 0;
    double ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The object made with the kernel asked for; used through its interface alone.
        IFecDecoder* dec = new CFecDecoder(kernel);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        for (const Bytes& d : stream) {
            dec->OnRecvFecData(d.data(), static_cast<std::uint32_t>(d.size()));
            int32_t len = 0;
            std::uint32_t stamp = 0;
            while (dec->GetFrameData(&len, &stamp) != nullptr) {
                ++frames;
            }
        }
        ns +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        DestroyFecDecoder(dec);
        state.ResumeTiming();
        datagrams += static_cast<std::int64_t>(stream.size());
    }
    const double runs = static_cast<double>(state.iterations());
    state.SetItemsProcessed(datagrams);
    state.SetBytesProcessed(static_cast<std::int64_t>(runs * TotalBytes(stream)));
    // Seconds per datagram and per packet, printed with SI prefixes (n, u, m).
    state.counters["per_datagram"] = benchmark::Counter(
        static_cast<double>(datagrams), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["per_packet"] =
        benchmark::Counter(static_cast<double>(datagrams) * packetsPerDatagram,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const double perDatagram = ns / static_cast<double>(datagrams);
    const double perByte = ns / (runs * static_cast<double>(TotalBytes(stream)));
    state.counters["x_datagram"] = perDatagram / ordinary.perDatagram;
    state.counters["x_byte"] = perByte / ordinary.perByte;
    state.counters["frames"] = static_cast<double>(frames);
    state.SetLabel(state.range(0) ? "column path" : "row path");
}

void BM_OrdinaryStream(benchmark::State& state) {
    Feed(state, Ordinary(), 1);
}

void BM_OrdinaryStreamOneLossPerBlock(benchmark::State& state) {
    static const auto stream = OrdinaryStream(8, 4, 4096, true);
    Feed(state, stream, 1);
}

// The stream's own shape (k 8, m 4): forged blocks of 4 parity and 4 data packets, each
// rebuilding 4 data packets.
void BM_ForgedBlocksSameShape(benchmark::State& state) {
    static const auto stream = CraftedStream(8, 4, 2, 2048);
    Feed(state, stream, 2);
}

// The same in datagrams of 65,021 bytes, 126 packets each.
void BM_ForgedBlocksSameShapeJumboDatagrams(benchmark::State& state) {
    static const auto stream = CraftedStream(8, 4, 126, 16);
    Feed(state, stream, 126);
}

// The largest rebuild a block can need: k 32, m 32, every data packet missing.
void BM_ForgedBlocksLargestRebuild(benchmark::State& state) {
    static const auto stream = CraftedStream(32, 32, 2, 512);
    Feed(state, stream, 2);
}

// The same in datagrams of 126 packets: nearly four such rebuilds per datagram.
void BM_ForgedBlocksLargestRebuildJumboDatagrams(benchmark::State& state) {
    static const auto stream = CraftedStream(32, 32, 126, 16);
    Feed(state, stream, 126);
}

void BM_ParityCountFlapping(benchmark::State& state) {
    static const auto stream = FlappingStream(2048);
    Feed(state, stream, 1);
}

// Two slices per datagram, as the encoder's datagrams have, alternating the block shape.
void BM_ShapeFlapping(benchmark::State& state) {
    static const auto stream = ShapeFlappingStream(2, 1024);
    Feed(state, stream, 2);
}

// 126 slices per datagram alternating the block shape: 126 restarts per datagram.
void BM_ShapeFlappingJumboDatagrams(benchmark::State& state) {
    static const auto stream = ShapeFlappingStream(126, 16);
    Feed(state, stream, 126);
}

// k 1, m 32, two packets per datagram as the encoder's datagrams have: a rebuild per packet.
void BM_RebuildPerPacket(benchmark::State& state) {
    static const auto stream = CraftedStream(1, 32, 2, 256);
    Feed(state, stream, 2);
}

// The same in datagrams of 65,021 bytes: 126 packets and so 126 rebuilds per datagram.
void BM_RebuildPerPacketJumboDatagrams(benchmark::State& state) {
    static const auto stream = CraftedStream(1, 32, 126, 4);
    Feed(state, stream, 126);
}

// A data packet and 32 claims that the block ended after it, per block of k 32, m 32.
void BM_ShortBlockClaims(benchmark::State& state) {
    static const auto stream = ClaimStream(32, 32, 64);
    Feed(state, stream, 1);
}

// An honest sender flushing every frame at k 32, m 32: every block closed early.
void BM_FlushedStreamK32M32(benchmark::State& state) {
    static const auto stream = FlushedStream(32, 32, 128);
    Feed(state, stream, 1);
}

BENCHMARK(BM_OrdinaryStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrdinaryStreamOneLossPerBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForgedBlocksSameShape)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForgedBlocksSameShapeJumboDatagrams)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForgedBlocksLargestRebuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForgedBlocksLargestRebuildJumboDatagrams)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParityCountFlapping)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapeFlapping)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapeFlappingJumboDatagrams)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildPerPacket)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildPerPacketJumboDatagrams)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortBlockClaims)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlushedStreamK32M32)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
