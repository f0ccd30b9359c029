// Parity and recovery throughput per region kernel, against the column codec and against ISA-L
// fed with this code's generator matrix (so that it makes the same bytes). Prints our/ISA-L
// ratios and each kernel's ratio to the scalar one at the end. Data MB/s: k x P payload bytes per
// block.

#include "rs/GfRegion.h"
#include "rs/RsCodec.h"

#include <benchmark/benchmark.h>

#if defined(WYVELLE_HAVE_ISAL)
#include <isa-l/erasure_code.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kP = 512;

struct Shape {
    int k, m;
};
const Shape kShapes[] = {{4, 2}, {8, 4}, {16, 8}, {32, 32}, {1, 32}};

struct Block {
    int k, m;
    std::unique_ptr<CRsCodec> codec;             // the column codec (reference kernel)
    std::vector<std::vector<std::uint8_t>> rows; // n rows of P bytes, a valid codeword block
    Block(int k_, int m_)
        : k(k_), m(m_), codec(std::make_unique<CRsCodec>(m_, GF_KERNEL_REFERENCE)) {
        std::mt19937 rng(k * 100 + m);
        rows.assign(k + m, std::vector<std::uint8_t>(kP));
        for (int i = 0; i < k; ++i) {
            for (auto& b : rows[i]) {
                b = static_cast<std::uint8_t>(rng());
            }
        }
        std::vector<const std::uint8_t*> in = DataPtrs();
        std::vector<std::uint8_t*> out;
        for (int t = 0; t < m; ++t) {
            out.push_back(rows[k + t].data());
        }
        codec->EncodeRows(in.data(), k, out.data(), m, kP);
    }
    std::vector<const std::uint8_t*> DataPtrs() const {
        std::vector<const std::uint8_t*> p;
        for (int i = 0; i < k; ++i) {
            p.push_back(rows[i].data());
        }
        return p;
    }
};

void Parity(benchmark::State& state, EGfKernel kernel, int k, int m) {
    Block b(k, m);
    std::vector<std::vector<std::uint8_t>> parity(m, std::vector<std::uint8_t>(kP));
    std::vector<std::uint8_t*> out;
    for (auto& r : parity) {
        out.push_back(r.data());
    }
    const auto in = b.DataPtrs();
    const CRsCodec codec(m, kernel);
    for (auto _ : state) {
        codec.EncodeRows(in.data(), k, out.data(), m, kP);
        benchmark::ClobberMemory();
    }
    for (int t = 0; t < m; ++t) {
        if (parity[t] != b.rows[k + t]) {
            state.SkipWithError("parity differs from the column codec");
        }
    }
    state.SetBytesProcessed(state.iterations() * k * kP);
}

// Lost: data rows 0..e-1; received: the other data rows and parity rows 0..e-1, exactly k rows,
// the moment a receive block first tries.
void Recover(benchmark::State& state, EGfKernel kernel, int k, int m, int e) {
    Block b(k, m);
    auto rows = b.rows;
    std::vector<std::uint8_t*> ptr(k + m, nullptr);
    std::uint64_t mask = 0;
    for (int i = 0; i < k + m; ++i) {
        const bool present = i < k ? i >= e : i - k < e;
        if (present) {
            mask |= std::uint64_t{1} << i;
        }
        if (present || i < k) {
            ptr[i] = rows[i].data();
        }
    }
    for (int i = 0; i < e; ++i) {
        std::memset(rows[i].data(), 0, kP);
    }
    const CRsCodec codec(m, kernel);
    for (auto _ : state) {
        codec.RebuildRows(ptr.data(), k + m, k, mask, kP);
        benchmark::ClobberMemory();
    }
    for (int i = 0; i < k; ++i) {
        if (rows[i] != b.rows[i]) {
            state.SkipWithError("rebuilt row differs");
        }
    }
    state.SetBytesProcessed(state.iterations() * k * kP);
}

// The column decoder over every byte position, one pass, as a receive block does it.
void RecoverColumns(benchmark::State& state, int k, int m, int e) {
    Block b(k, m);
    const int n = k + m;
    auto rows = b.rows;
    std::vector<int> erasures;
    for (int i = 0; i < n; ++i) {
        const bool present = i < k ? i >= e : i - k < e;
        if (!present) {
            erasures.push_back(i);
        }
    }
    std::uint8_t column[64];
    for (auto _ : state) {
        for (int j = 0; j < kP; ++j) {
            for (int i = 0; i < n; ++i) {
                column[i] = rows[i][j];
            }
            for (int t : erasures) {
                column[t] = 0;
            }
            b.codec->Decode(column, n, m, erasures.data(), static_cast<int>(erasures.size()),
                            nullptr);
            for (int i = 0; i < k; ++i) {
                rows[i][j] = column[i];
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * k * kP);
}

// One arrangement of a kernel's products on its own: nIn rows of P bytes into nOut rows, random
// tables. What GfChooseDot's rules rest on.
void Arrangement(benchmark::State& state, EGfKernel kernel, bool fewInputs, int nIn, int nOut) {
    const SGfKernel& kn = *GfGetKernel(kernel);
    std::mt19937 rng(nIn * 100 + nOut);
    std::vector<std::uint8_t> tables(static_cast<std::size_t>(nIn * nOut) * kGfTableSize);
    for (int c = 0; c < nIn * nOut; ++c) {
        GfMakeTable(static_cast<std::uint8_t>(rng()), tables.data() + c * kGfTableSize);
    }
    std::vector<std::vector<std::uint8_t>> in(nIn, std::vector<std::uint8_t>(kP));
    std::vector<std::vector<std::uint8_t>> out(nOut, std::vector<std::uint8_t>(kP));
    std::vector<const std::uint8_t*> inPtr;
    std::vector<std::uint8_t*> outPtr;
    for (auto& r : in) {
        for (auto& b : r) {
            b = static_cast<std::uint8_t>(rng());
        }
        inPtr.push_back(r.data());
    }
    for (auto& r : out) {
        outPtr.push_back(r.data());
    }
    const PfnGfDot dot = fewInputs ? kn.m_pfnDotFewInputs : kn.m_pfnDot;
    for (auto _ : state) {
        dot(nOut, nIn, tables.data(), nIn, inPtr.data(), outPtr.data(), kP);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * nIn * kP);
}

#if defined(WYVELLE_HAVE_ISAL)
// This code's parity matrix, m rows of k coefficients.
std::vector<unsigned char> ParityMatrix(const CRsCodec& codec, int k, int m) {
    std::vector<unsigned char> a(m * k);
    for (int t = 0; t < m; ++t) {
        for (int i = 0; i < k; ++i) {
            a[t * k + i] = static_cast<unsigned char>(codec.GetParityCoef(k, i, t));
        }
    }
    return a;
}

// ISA-L's encoder: its dispatcher (what an application of it runs: AVX2 here, AVX-512 where the
// processor has it), or one of its routines for a given instruction set.
using IsalEncode = void (*)(int, int, int, unsigned char*, unsigned char**, unsigned char**);

void ParityIsal(benchmark::State& state, IsalEncode encode, int k, int m) {
    Block b(k, m);
    const auto a = ParityMatrix(*b.codec, k, m);
    std::vector<unsigned char> tables(32 * k * m);
    ec_init_tables(k, m, const_cast<unsigned char*>(a.data()), tables.data());
    std::vector<std::vector<std::uint8_t>> parity(m, std::vector<std::uint8_t>(kP));
    std::vector<unsigned char*> in, out;
    for (int i = 0; i < k; ++i) {
        in.push_back(b.rows[i].data());
    }
    for (auto& r : parity) {
        out.push_back(r.data());
    }
    for (auto _ : state) {
        encode(kP, k, m, tables.data(), in.data(), out.data());
        benchmark::ClobberMemory();
    }
    for (int t = 0; t < m; ++t) {
        if (parity[t] != b.rows[k + t]) {
            state.SkipWithError("ISA-L parity differs");
        }
    }
    state.SetBytesProcessed(state.iterations() * k * kP);
}

// Per recovery: the k x k matrix of the received rows, gf_invert_matrix, the rows of the lost
// packets, ec_init_tables and ec_encode_data.
void RecoverIsal(benchmark::State& state, IsalEncode encode, int k, int m, int e) {
    Block b(k, m);
    const int n = k + m;
    const auto a = ParityMatrix(*b.codec, k, m);
    std::vector<int> recv;
    for (int i = 0; i < n; ++i) {
        if (i < k ? i >= e : i - k < e) {
            recv.push_back(i);
        }
    }
    std::vector<unsigned char> sub(k * k), inv(k * k), dec(k * e), tables(32 * k * e);
    std::vector<std::vector<std::uint8_t>> lost(e, std::vector<std::uint8_t>(kP));
    std::vector<unsigned char*> in, out;
    for (int r : recv) {
        in.push_back(b.rows[r].data());
    }
    for (auto& r : lost) {
        out.push_back(r.data());
    }
    for (auto _ : state) {
        for (int r = 0; r < k; ++r) {
            const int i = recv[r];
            for (int c = 0; c < k; ++c) {
                sub[r * k + c] = i < k ? (i == c ? 1 : 0) : a[(i - k) * k + c];
            }
        }
        gf_invert_matrix(sub.data(), inv.data(), k);
        for (int l = 0; l < e; ++l) {
            std::memcpy(&dec[l * k], &inv[l * k], k);
        }
        ec_init_tables(k, e, dec.data(), tables.data());
        encode(kP, k, e, tables.data(), in.data(), out.data());
        benchmark::ClobberMemory();
    }
    for (int l = 0; l < e; ++l) {
        if (lost[l] != b.rows[l]) {
            state.SkipWithError("ISA-L recovery differs");
        }
    }
    state.SetBytesProcessed(state.iterations() * k * kP);
}
#endif

#if defined(WYVELLE_HAVE_ISAL)
// The dispatcher, and ISA-L's SSE routine as the yardstick of the same vector width for the SSSE3
// kernel.
struct IsalRoutine {
    const char* name;
    IsalEncode fn;
};
const IsalRoutine kIsalRoutines[] = {{"isal", ec_encode_data}, {"isal_sse", ec_encode_data_sse}};
#endif

std::string Name(const char* what, const char* kernel, int k, int m, int e = -1) {
    std::string s =
        std::string(what) + "/" + kernel + "/k" + std::to_string(k) + "_m" + std::to_string(m);
    if (e >= 0) {
        s += "_e" + std::to_string(e);
    }
    return s;
}

void RegisterAll() {
    // The region kernels this processor runs.
    std::vector<EGfKernel> kernels;
    for (int id = GF_KERNEL_SCALAR; id < GF_KERNEL_COUNT; ++id) {
        if (GfKernelAvailable(static_cast<EGfKernel>(id))) {
            kernels.push_back(static_cast<EGfKernel>(id));
        }
    }
    for (const Shape& s : kShapes) {
        const int k = s.k, m = s.m;
        benchmark::RegisterBenchmark(
            Name("parity", "column", k, m).c_str(),
            [=](benchmark::State& st) { Parity(st, GF_KERNEL_REFERENCE, k, m); });
        for (EGfKernel kn : kernels) {
            benchmark::RegisterBenchmark(Name("parity", GfKernelName(kn), k, m).c_str(),
                                         [=](benchmark::State& st) { Parity(st, kn, k, m); });
        }
#if defined(WYVELLE_HAVE_ISAL)
        for (const IsalRoutine& r : kIsalRoutines) {
            benchmark::RegisterBenchmark(Name("parity", r.name, k, m).c_str(),
                                         [=](benchmark::State& st) { ParityIsal(st, r.fn, k, m); });
        }
#endif
        const int eMax = k < m ? k : m;
        for (int e : {1, eMax}) {
            benchmark::RegisterBenchmark(
                Name("recover", "column", k, m, e).c_str(),
                [=](benchmark::State& st) { RecoverColumns(st, k, m, e); });
            for (EGfKernel kn : kernels) {
                benchmark::RegisterBenchmark(
                    Name("recover", GfKernelName(kn), k, m, e).c_str(),
                    [=](benchmark::State& st) { Recover(st, kn, k, m, e); });
            }
#if defined(WYVELLE_HAVE_ISAL)
            for (const IsalRoutine& r : kIsalRoutines) {
                benchmark::RegisterBenchmark(
                    Name("recover", r.name, k, m, e).c_str(),
                    [=](benchmark::State& st) { RecoverIsal(st, r.fn, k, m, e); });
            }
#endif
            if (eMax == 1) {
                break;
            }
        }
    }
    // Both arrangements where a kernel has two, over the inputs the second takes and one more.
    for (EGfKernel kn : kernels) {
        const SGfKernel& entry = *GfGetKernel(kn);
        if (entry.m_nFewInputs == 0) {
            continue;
        }
        for (int nIn = 1; nIn <= entry.m_nFewInputs + 1; ++nIn) {
            for (int nOut : {1, 2, 4, 8, 32}) {
                for (bool few : {false, true}) {
                    const std::string name = std::string("arrange/") + GfKernelName(kn) +
                                             (few ? "/few" : "/grouped") + "/in" +
                                             std::to_string(nIn) + "_out" + std::to_string(nOut);
                    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) {
                        Arrangement(st, kn, few, nIn, nOut);
                    });
                }
            }
        }
    }
}

// Console output as usual, plus the median data rate of every benchmark kept for the ratio
// tables. Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true on a
// busy machine: the median of the repetitions, as their own median aggregate says, or of the
// repetitions themselves when only they are reported.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) {
                ++errors;
                continue;
            }
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) {
                continue;
            }
            if (r.run_type == Run::RT_Iteration) {
                samples[r.run_name.str()].push_back(it->second.value);
            } else if (r.aggregate_name == "median") {
                medians[r.run_name.str()] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> Rates() const {
        std::map<std::string, double> rates = medians;
        for (auto [name, v] : samples) {
            if (rates.count(name) == 0 && !v.empty()) {
                std::sort(v.begin(), v.end());
                const std::size_t h = v.size() / 2;
                rates[name] = v.size() % 2 != 0 ? v[h] : (v[h - 1] + v[h]) / 2;
            }
        }
        return rates;
    }
    std::map<std::string, std::vector<double>> samples;
    std::map<std::string, double> medians;
    int errors = 0;
};

// One table: every benchmark whose kernel is not `against` next to the same case run by
// `against`, with the ratio of their data rates (above 1: faster than `against`).
void PrintRatios(const std::map<std::string, double>& rates, const std::string& against,
                 const char* title) {
    bool header = false;
    for (const auto& [name, rate] : rates) {
        const auto slash1 = name.find('/');
        const auto slash2 = name.find('/', slash1 + 1);
        const std::string kernel = name.substr(slash1 + 1, slash2 - slash1 - 1);
        if (kernel == against || kernel.rfind("isal", 0) == 0) {
            continue;
        }
        const std::string other =
            name.substr(0, slash1) + "/" + against + "/" + name.substr(slash2 + 1);
        auto it = rates.find(other);
        if (it == rates.end() || it->second <= 0) {
            continue;
        }
        if (!header) {
            std::printf("\n%-28s %10s %10s %8s\n", title, "MB/s", (against + " MB/s").c_str(),
                        "ratio");
            header = true;
        }
        std::printf("%-28s %10.1f %10.1f %8.2f\n", name.c_str(), rate / 1e6, it->second / 1e6,
                    rate / it->second);
    }
}

// Every case whose name holds /from/ next to the same case with /to/ in its place, with the ratio
// of their data rates (above 1: the first is faster).
void PrintAgainst(const std::map<std::string, double>& rates, const std::string& from,
                  const std::string& to, const char* title) {
    bool header = false;
    for (const auto& [name, rate] : rates) {
        const auto at = name.find("/" + from + "/");
        if (at == std::string::npos) {
            continue;
        }
        auto it =
            rates.find(name.substr(0, at) + "/" + to + "/" + name.substr(at + from.size() + 2));
        if (it == rates.end() || it->second <= 0) {
            continue;
        }
        if (!header) {
            std::printf("\n%-28s %10s %10s %8s\n", title, "MB/s", (to + " MB/s").c_str(), "ratio");
            header = true;
        }
        std::printf("%-28s %10.1f %10.1f %8.2f\n", name.c_str(), rate / 1e6, it->second / 1e6,
                    rate / it->second);
    }
}

} // namespace

int main(int argc, char** argv) {
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::printf("process kernel: %s (best here: %s)\n", GfKernelName(GfProcessKernel()),
                GfKernelName(GfBestKernel()));
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto rates = reporter.Rates();
    PrintRatios(rates, "isal", "ours vs ISA-L");
    // The SSSE3 kernel against ISA-L's SSE routine: the same 16-byte vectors on both sides.
    PrintAgainst(rates, "ssse3", "isal_sse", "ssse3 vs ISA-L's SSE");
    // Under an emulator only these ratios mean something: every kernel pays the same overhead.
    PrintRatios(rates, "scalar", "kernel vs scalar");
    PrintAgainst(rates, "few", "grouped", "inputs held vs grouped");
    benchmark::Shutdown();
    // Every benchmark checks its bytes against the column codec; a mismatch fails the program.
    if (reporter.errors > 0) {
        std::printf("%d benchmark(s) produced wrong bytes\n", reporter.errors);
        return 1;
    }
    return 0;
}
