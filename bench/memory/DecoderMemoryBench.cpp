// Memory per decoder, as a server that keeps many streams pays it: the growth of the process's
// resident set over 10,000 decoders, once created and once each has taken the first 100
// datagrams of an ordinary k = 8, m = 4 stream (frames of 200 to 3000 bytes, all taken as they
// come). The figures are per decoder, in KB; they include the allocator's own overhead, which is
// what a process really pays. Run it on its own: the resident set is the whole process's.
#include <wyvelle/wyvelle.h>

#include "CollectingSink.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

long ResidentBytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

std::vector<Bytes> OrdinaryStream(int count, bool header) {
    CollectingSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    enc->SetFecSink(&sink);
    FecEncoderSetOption(enc, WYVELLE_ENC_STREAM_HEADER, header ? 1 : 0);
    enc->InitFecEnc(8, 4, 512);
    std::mt19937 rng(3);
    Bytes frame(3006);
    while (static_cast<int>(sink.datagrams.size()) < count) {
        const int len = 200 + static_cast<int>(rng() % 2801);
        for (int i = 0; i < len; ++i) {
            frame[6 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rng());
        }
        enc->SendFrameData(frame.data() + 6, len, 0);
    }
    DestroyFecEncoder(enc);
    sink.datagrams.resize(static_cast<std::size_t>(count));
    return sink.datagrams;
}

void DecoderMemory(benchmark::State& state) {
    constexpr int kDecoders = 10000;
    constexpr int kDatagrams = 100;
    const bool header = state.range(0) != 0;
    const std::vector<Bytes> stream = OrdinaryStream(kDatagrams, header);
    double created = 0;
    double working = 0;
    for (auto _ : state) {
        std::vector<IFecDecoder*> decoders;
        decoders.reserve(kDecoders);
        const long before = ResidentBytes();
        for (int i = 0; i < kDecoders; ++i) {
            IFecDecoder* dec = CreateFecDecoder();
            FecDecoderSetOption(dec, WYVELLE_DEC_STREAM_HEADER, header ? 1 : 0);
            decoders.push_back(dec);
        }
        const long afterCreate = ResidentBytes();
        for (IFecDecoder* dec : decoders) {
            for (const Bytes& d : stream) {
                dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
                int32_t len = 0;
                uint32_t ts = 0;
                while (dec->GetFrameData(&len, &ts) != nullptr) {
                }
            }
        }
        const long afterWork = ResidentBytes();
        created = static_cast<double>(afterCreate - before) / kDecoders / 1024.0;
        working = static_cast<double>(afterWork - before) / kDecoders / 1024.0;
        for (IFecDecoder* dec : decoders) {
            DestroyFecDecoder(dec);
        }
    }
    state.counters["created_kb"] = created;
    state.counters["working_kb"] = working;
}

// Once each: the resident set does not shrink back between runs, so a second run measures
// nothing.
BENCHMARK(DecoderMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
