// The encoder and decoder objects per datagram, driven from outside the library as an
// application drives them: the library is loaded at run time and only its exported functions
// are used (Wyvelle.dll by ordinal on Windows, libwyvelle.so by name elsewhere). One source for
// both, so that the 32-bit DLL under Wine and the x64 Linux library run the very same client.
//
// Cases, all at k = 8, m = 4, P = 512 with frames of 1,200 bytes:
//   encoder          SendFrameData into a sink that counts and looks at one byte
//   decoder          OnRecvFecData and GetFrameData until null, 5% of the datagrams lost
//   decoder_bound    the same with a latency bound of 20 ms and a poll after every datagram
//   short            the decoder on a stream whose encoder flushes after every frame (every
//                    frame a block of its own, closed early), 5% lost, no bound
//   short_bound      that stream with the bound and a poll after every datagram
// The decoder's clock moves one millisecond per datagram, so the bound runs its checks but gives
// up only what loss makes unrecoverable.
// Then the platform services the objects call per datagram, each on its own, in ns per call:
//   sys_clock        the library's clock (timeGetTime; clock_gettime of the monotonic clock)
//   sys_alloc        new and delete of one packet's 516 bytes (the C runtime's heap)
//   sys_lock         entering and leaving a lock (a critical section; a recursive mutex)
//   sys_copy         memcpy of one packet's 516 bytes
// The objects' own instructions are those of this build; these calls are the platform's (under
// Wine, Wine's), so their ratio tells the two apart.
//
//   objects_bench [--library PATH] [--repetitions N] [--seconds S] [--case NAME]
// Each repetition runs every case once, in an order shuffled per repetition; each run lasts about
// S seconds (default 0.2). Prints, per case, the median and the spread of the runs in ns per
// datagram (call) and per second, and one "sample CASE NS" line per run for scripts.
// bench/objects/compare.sh runs it against both builds in one go and prints the ratios.

#include <wyvelle/wyvelle.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <mmsystem.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#endif

namespace {

// The exported functions this client uses, bound at run time.
struct Api {
    decltype(&CreateFecEncoder) createEncoder = nullptr;
    decltype(&DestroyFecEncoder) destroyEncoder = nullptr;
    decltype(&CreateFecDecoder) createDecoder = nullptr;
    decltype(&DestroyFecDecoder) destroyDecoder = nullptr;
    decltype(&FecEncoderFlush) encoderFlush = nullptr;
    decltype(&FecDecoderSetClock) decoderSetClock = nullptr;
    decltype(&FecDecoderSetLatency) decoderSetLatency = nullptr;
    decltype(&FecDecoderPoll) decoderPoll = nullptr;
};
Api g_api;

#if defined(_WIN32)
std::string DefaultLibrary() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dll(path, n);
    return dll.substr(0, dll.find_last_of("\\/") + 1) + "Wyvelle.dll";
}

template <class Fn> void Bind(HMODULE module, unsigned ordinal, const char*, Fn& fn) {
    fn = reinterpret_cast<Fn>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal))));
}

bool Load(const std::string& path) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        return false;
    }
#else
std::string DefaultLibrary() {
    return WYVELLE_OBJECTS_LIBRARY;
}

template <class Fn> void Bind(void* module, unsigned, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(dlsym(module, name));
}

bool Load(const std::string& path) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
#endif
    Bind(module, 1, "CreateFecEncoder", g_api.createEncoder);
    Bind(module, 2, "DestroyFecEncoder", g_api.destroyEncoder);
    Bind(module, 3, "CreateFecDecoder", g_api.createDecoder);
    Bind(module, 4, "DestroyFecDecoder", g_api.destroyDecoder);
    Bind(module, 13, "FecEncoderFlush", g_api.encoderFlush);
    Bind(module, 22, "FecDecoderSetClock", g_api.decoderSetClock);
    Bind(module, 23, "FecDecoderSetLatency", g_api.decoderSetLatency);
    Bind(module, 24, "FecDecoderPoll", g_api.decoderPoll);
    if (!g_api.createEncoder || !g_api.destroyEncoder || !g_api.createDecoder ||
        !g_api.destroyDecoder || !g_api.encoderFlush || !g_api.decoderSetClock ||
        !g_api.decoderSetLatency || !g_api.decoderPoll) {
        std::fprintf(stderr, "%s lacks a function this client needs\n", path.c_str());
        return false;
    }
    return true;
}

constexpr int kK = 8, kM = 4, kFrameLen = 1200;
constexpr int kLossPercent = 5;
constexpr std::uint32_t kBoundMs = 20;

using Bytes = std::vector<unsigned char>;

struct CountingSink : IFecSink {
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        ++datagrams;
        checksum += pData[nLen - 1];
        return nLen;
    }
    std::int64_t datagrams = 0;
    unsigned checksum = 0;
};

struct CollectingSink : IFecSink {
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        datagrams.emplace_back(pData, pData + nLen);
        return nLen;
    }
    std::vector<Bytes> datagrams;
};

Bytes Frame(int f) {
    Bytes frame(kFrameLen);
    for (int j = 0; j < kFrameLen; ++j) {
        frame[static_cast<std::size_t>(j)] = static_cast<unsigned char>(f * 7 + j * 13);
    }
    return frame;
}

// The datagrams of `frames` frames, with 5% of them dropped by a fixed pseudo-random pattern;
// with `flushEach`, the encoder flushes after every frame.
std::vector<Bytes> Stream(int frames, bool flushEach) {
    CollectingSink sink;
    IFecEncoder* enc = g_api.createEncoder();
    enc->SetFecSink(&sink);
    enc->InitFecEnc(kK, kM, 512);
    Bytes buf(6 + kFrameLen);
    for (int f = 0; f < frames; ++f) {
        const Bytes frame = Frame(f);
        std::memcpy(buf.data() + 6, frame.data(), frame.size());
        enc->SendFrameData(buf.data() + 6, kFrameLen, 0);
        if (flushEach) {
            g_api.encoderFlush(enc);
        }
    }
    g_api.encoderFlush(enc);
    g_api.destroyEncoder(enc);
    std::mt19937 rng(28);
    std::vector<Bytes> out;
    for (Bytes& d : sink.datagrams) {
        if (static_cast<int>(rng() % 100) >= kLossPercent) {
            out.push_back(std::move(d));
        }
    }
    return out;
}

uint32_t WYVELLE_CALL ReadClock(void* pContext) {
    return *static_cast<std::uint32_t*>(pContext);
}

// One pass of the stream through a fresh decoder; returns the frames delivered.
std::int64_t DecodePass(const std::vector<Bytes>& stream, bool bound) {
    IFecDecoder* dec = g_api.createDecoder();
    std::uint32_t now = 1000;
    if (bound) {
        g_api.decoderSetClock(dec, &ReadClock, &now);
        g_api.decoderSetLatency(dec, kBoundMs);
    }
    std::int64_t frames = 0;
    for (const Bytes& d : stream) {
        ++now;
        dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
        int32_t len = 0;
        uint32_t ts = 0;
        while (dec->GetFrameData(&len, &ts) != nullptr) {
            ++frames;
        }
        if (bound && g_api.decoderPoll(dec, now) >= 0) {
            while (dec->GetFrameData(&len, &ts) != nullptr) {
                ++frames;
            }
        }
    }
    g_api.destroyDecoder(dec);
    return frames;
}

enum class Kind { Encoder, Decoder, Clock, Alloc, Lock, Copy };

struct Case {
    const char* name;
    Kind kind;
    std::vector<Bytes> stream; // the decoder's datagrams
    bool bound;
    std::vector<double> samples; // ns per datagram (per call for the platform), one per run
};

using Clock = std::chrono::steady_clock;

// Runs the case for about `seconds`; returns ns per datagram.
double RunEncoder(double seconds) {
    CountingSink sink;
    IFecEncoder* enc = g_api.createEncoder();
    enc->SetFecSink(&sink);
    enc->InitFecEnc(kK, kM, 512);
    std::vector<Bytes> pool;
    for (int f = 0; f < 61; ++f) {
        pool.push_back(Frame(f));
    }
    Bytes buf(6 + kFrameLen);
    const Clock::time_point start = Clock::now();
    Clock::time_point end = start;
    std::size_t next = 0;
    do {
        for (int i = 0; i < 1000; ++i) {
            std::memcpy(buf.data() + 6, pool[next].data(), kFrameLen);
            next = next + 1 == pool.size() ? 0 : next + 1;
            enc->SendFrameData(buf.data() + 6, kFrameLen, 0);
        }
        end = Clock::now();
    } while (std::chrono::duration<double>(end - start).count() < seconds);
    g_api.destroyEncoder(enc);
    return std::chrono::duration<double, std::nano>(end - start).count() /
           static_cast<double>(sink.datagrams);
}

double RunDecoder(Case& c, double seconds) {
    const Clock::time_point start = Clock::now();
    Clock::time_point end = start;
    std::int64_t datagrams = 0;
    do {
        DecodePass(c.stream, c.bound);
        datagrams += static_cast<std::int64_t>(c.stream.size());
        end = Clock::now();
    } while (std::chrono::duration<double>(end - start).count() < seconds);
    return std::chrono::duration<double, std::nano>(end - start).count() /
           static_cast<double>(datagrams);
}

// The library's clock, read as the platform layer reads it.
std::uint32_t ReadTick() {
#if defined(_WIN32)
    return static_cast<std::uint32_t>(timeGetTime());
#else
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(ts.tv_nsec);
#endif
}

// One platform service, 1000 calls at a time, for about `seconds`; returns ns per call.
double RunPlatform(Kind kind, double seconds) {
#if defined(_WIN32)
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
#else
    pthread_mutex_t lock;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock, &attr);
    pthread_mutexattr_destroy(&attr);
#endif
    // The length through a volatile, so that the compiler calls memcpy as the library does.
    volatile std::size_t packet = 516;
    Bytes from(packet, 0x5A), to(packet);
    std::uint32_t sink = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point end = start;
    std::int64_t calls = 0;
    do {
        for (int i = 0; i < 1000; ++i) {
            switch (kind) {
            case Kind::Clock:
                sink += ReadTick();
                break;
            case Kind::Alloc: {
                unsigned char* p = new unsigned char[packet];
                p[0] = static_cast<unsigned char>(i);
                sink += p[0];
                delete[] p;
                break;
            }
            case Kind::Lock:
#if defined(_WIN32)
                EnterCriticalSection(&lock);
                ++sink;
                LeaveCriticalSection(&lock);
#else
                pthread_mutex_lock(&lock);
                ++sink;
                pthread_mutex_unlock(&lock);
#endif
                break;
            default:
                std::memcpy(to.data(), from.data(), packet);
                sink += to[static_cast<std::size_t>(i) % packet];
                from[0] = static_cast<unsigned char>(sink);
                break;
            }
        }
        calls += 1000;
        end = Clock::now();
    } while (std::chrono::duration<double>(end - start).count() < seconds);
#if defined(_WIN32)
    DeleteCriticalSection(&lock);
#else
    pthread_mutex_destroy(&lock);
#endif
    // Keeps every result alive without printing it.
    if (sink == 0xFFFFFFFFu) {
        std::printf("!");
    }
    return std::chrono::duration<double, std::nano>(end - start).count() /
           static_cast<double>(calls);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 != 0 ? v[h] : (v[h - 1] + v[h]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string library = DefaultLibrary();
    std::string only;
    int repetitions = 7;
    double seconds = 0.2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--library" && more) {
            library = argv[++i];
        } else if (a == "--repetitions" && more) {
            repetitions = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--seconds" && more) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--case" && more) {
            only = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--library PATH] [--repetitions N] [--seconds S] "
                         "[--case NAME]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!Load(library)) {
        return 1;
    }
    const int frames = 2000;
    const std::vector<Bytes> full = Stream(frames, false);
    const std::vector<Bytes> shortBlocks = Stream(frames, true);
    std::vector<Case> cases;
    cases.push_back({"encoder", Kind::Encoder, {}, false, {}});
    cases.push_back({"decoder", Kind::Decoder, full, false, {}});
    cases.push_back({"decoder_bound", Kind::Decoder, full, true, {}});
    cases.push_back({"short", Kind::Decoder, shortBlocks, false, {}});
    cases.push_back({"short_bound", Kind::Decoder, shortBlocks, true, {}});
    cases.push_back({"sys_clock", Kind::Clock, {}, false, {}});
    cases.push_back({"sys_alloc", Kind::Alloc, {}, false, {}});
    cases.push_back({"sys_lock", Kind::Lock, {}, false, {}});
    cases.push_back({"sys_copy", Kind::Copy, {}, false, {}});
    if (!only.empty()) {
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [&](const Case& c) { return only != c.name; }),
                    cases.end());
        if (cases.empty()) {
            std::fprintf(stderr, "no case %s\n", only.c_str());
            return 2;
        }
    }
    // Every decoder case must deliver nearly every frame, or it measures something else.
    for (Case& c : cases) {
        if (c.kind == Kind::Decoder) {
            const std::int64_t got = DecodePass(c.stream, c.bound);
            if (got < frames * 9 / 10) {
                std::fprintf(stderr, "%s: only %lld of %d frames delivered\n", c.name,
                             static_cast<long long>(got), frames);
                return 1;
            }
        }
    }
    std::printf("library: %s (%d-bit)\n", library.c_str(), static_cast<int>(sizeof(void*) * 8));
    std::mt19937 order(1);
    std::vector<std::size_t> idx(cases.size());
    for (std::size_t i = 0; i < idx.size(); ++i) {
        idx[i] = i;
    }
    for (int r = 0; r < repetitions; ++r) {
        std::shuffle(idx.begin(), idx.end(), order);
        for (std::size_t i : idx) {
            Case& c = cases[i];
            const double ns = c.kind == Kind::Encoder   ? RunEncoder(seconds)
                              : c.kind == Kind::Decoder ? RunDecoder(c, seconds)
                                                        : RunPlatform(c.kind, seconds);
            c.samples.push_back(ns);
            std::printf("sample %s %.2f\n", c.name, ns);
        }
    }
    std::printf("%-14s %12s %12s %12s %14s\n", "case", "median ns", "min ns", "max ns",
                "per second");
    for (const Case& c : cases) {
        const double med = Median(c.samples);
        std::printf("%-14s %12.1f %12.1f %12.1f %14.0f\n", c.name, med,
                    *std::min_element(c.samples.begin(), c.samples.end()),
                    *std::max_element(c.samples.begin(), c.samples.end()), 1e9 / med);
    }
    return 0;
}
