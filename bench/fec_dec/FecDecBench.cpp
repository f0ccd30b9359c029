// Decoder engine speed: packets per second through AddFecPacket and GetDataPacket, with every
// packet arriving (no rebuild) and with data packets lost (one rebuild per block), and the cost
// of one block's rebuild on its own. Then the decoder object per datagram, without and with a
// latency bound, Poll and GetStats.

#include "fec/FecDec.h"
#include "fec/FecEnc.h"
#include "fec/FecRecvBlock.h"
#include "fec/PacketBuf.h"
#include "receiver/FecDecoder.h"
#include "rs/RsCodec.h"

#include <wyvelle/wyvelle.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kLen = 512;

// Sender order for `blocks` blocks; with `lost` > 0, data packets 0..lost-1 of every block stay
// away (lost <= m).
std::vector<Bytes> Stream(int k, int m, int blocks, int lost) {
    CFecEnc enc(k + m, k, kLen);
    CPacketBuf in(kLen);
    std::vector<Bytes> out;
    for (int c = 0; c < blocks * k; ++c) {
        for (int j = 0; j < kLen; ++j) {
            in.GetPayload()[j] = static_cast<std::uint8_t>(c * 131 + j * 17);
        }
        CPacketBuf* data = nullptr;
        CPacketBuf** parity = nullptr;
        int count = 0;
        if (!enc.EncodePacket(&in, &data, &parity, &count)) {
            return {};
        }
        for (int i = 0; i < count; ++i) {
            out.emplace_back(parity[i]->m_pBuf, parity[i]->m_pBuf + parity[i]->m_nLen + 4);
        }
        if (c % k >= lost) {
            out.emplace_back(data->m_pBuf, data->m_pBuf + data->m_nLen + 4);
        }
    }
    return out;
}

void BM_Decoder(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    const int lost = static_cast<int>(state.range(2));
    const int blocks = 2048 / k + 2;
    const std::vector<Bytes> stream = Stream(k, m, blocks, lost);
    CPacketBuf in(2048);
    CPacketBuf dest(2048);
    std::int64_t packets = 0;
    std::int64_t delivered = 0;
    for (auto _ : state) {
        CFecDec dec(128);
        for (const Bytes& p : stream) {
            std::memcpy(in.m_pBuf, p.data(), p.size());
            in.m_nLen = static_cast<int>(p.size()) - 4;
            dec.AddFecPacket(&in);
            while (dec.GetDataPacket(&dest) > 0) {
                ++delivered;
            }
        }
        packets += static_cast<std::int64_t>(stream.size());
    }
    state.SetItemsProcessed(packets);
    state.SetBytesProcessed(delivered * kLen);
    state.counters["delivered/iter"] = benchmark::Counter(static_cast<double>(delivered) /
                                                          static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Decoder)
    ->ArgNames({"k", "m", "lost"})
    ->Args({4, 2, 0})
    ->Args({4, 2, 1})
    ->Args({4, 2, 2})
    ->Args({8, 4, 0})
    ->Args({8, 4, 4})
    ->Args({32, 32, 0})
    ->Args({32, 32, 32})
    ->Unit(benchmark::kMillisecond);

// One block rebuilt from k of its packets, `lost` of them parity in place of data.
void BM_BlockRebuild(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    const int lost = static_cast<int>(state.range(2));
    const int n = k + m;
    const std::vector<Bytes> stream = Stream(k, m, 2, 0);
    // Block 0's packets: its data first in the stream, its parity with block 1's data.
    std::vector<Bytes> block(n);
    for (const Bytes& p : stream) {
        if (p[0] == 0 && p[1] == 0) {
            block[p[2] & 0x3F] = p;
        }
    }
    CRsCodec codec(m);
    for (auto _ : state) {
        CFecRecvBlock b(0, n, k, &codec);
        for (int i = lost; i < lost + k; ++i) {
            auto* p = new CPacketBuf(kLen);
            std::memcpy(p->m_pBuf, block[i].data(), block[i].size());
            if (!b.AddPacket(p)) {
                delete p;
            }
        }
        if (!b.m_bComplete) {
            state.SkipWithError("block not rebuilt");
            break;
        }
        benchmark::DoNotOptimize(b.m_ppPacket[0]->m_pBuf[4]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * kLen);
}
BENCHMARK(BM_BlockRebuild)
    ->ArgNames({"k", "m", "lost"})
    ->Args({4, 2, 1})
    ->Args({4, 2, 2})
    ->Args({8, 4, 4})
    ->Args({32, 32, 1})
    ->Args({32, 32, 32});

// The decoder object per datagram, as an application drives it: OnRecvFecData, then
// GetFrameData until it returns null. Datagrams of a real encoder (k = 8, m = 4, frames of about
// 1000 bytes); with `lossEvery` > 0 every lossEvery-th datagram stays away, which the parity
// repairs.
struct CollectSink : public IFecSink {
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        datagrams.emplace_back(pData, pData + nLen);
        return 0;
    }
    std::vector<Bytes> datagrams;
};

std::vector<Bytes> EncodedStream(int frames, int lossEvery) {
    CollectSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    enc->SetFecSink(&sink);
    enc->InitFecEnc(8, 4, 512);
    std::vector<std::uint8_t> frame(6 + 1100);
    for (int f = 0; f < frames; ++f) {
        const int len = 900 + (f * 37) % 200;
        for (int j = 0; j < len; ++j) {
            frame[6 + j] = static_cast<std::uint8_t>(f + j * 13);
        }
        enc->SendFrameData(frame.data() + 6, len, 0);
    }
    DestroyFecEncoder(enc);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < sink.datagrams.size(); ++i) {
        if (lossEvery == 0 || i % static_cast<std::size_t>(lossEvery) != 3) {
            out.push_back(sink.datagrams[i]);
        }
    }
    return out;
}

// extraCalls: further GetFrameData calls after each datagram's frames are out, which find
// nothing: what any call into the object costs (its lock, mostly), as a yardstick for the
// extension's two calls below.
void FeedObject(const std::vector<Bytes>& stream, IFecDecoder* dec, int extraCalls,
                std::int64_t& frames) {
    for (const Bytes& d : stream) {
        dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
        int32_t len = 0;
        uint32_t ts = 0;
        while (dec->GetFrameData(&len, &ts) != nullptr) {
            ++frames;
        }
        for (int i = 0; i < extraCalls; ++i) {
            frames += dec->GetFrameData(&len, &ts) != nullptr ? 1 : 0;
        }
    }
}

void BM_DecoderObject(benchmark::State& state) {
    const std::vector<Bytes> stream = EncodedStream(2000, static_cast<int>(state.range(0)));
    std::int64_t frames = 0;
    for (auto _ : state) {
        IFecDecoder* dec = CreateFecDecoder();
        FeedObject(stream, dec, static_cast<int>(state.range(1)), frames);
        DestroyFecDecoder(dec);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
    state.counters["frames/iter"] =
        benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DecoderObject)
    ->ArgNames({"lossEvery", "extraCalls"})
    ->Args({0, 0})
    ->Args({12, 0})
    ->Args({0, 2})
    ->Args({12, 2});

// The same with the extension at work: a latency bound set (with a clock that moves a
// millisecond per datagram, so that the bound never gives anything up), and Poll and GetStats
// after every datagram, as an event loop that shows live counters would call them.
std::uint32_t WYVELLE_CALL BenchClock(void* pContext) {
    return *static_cast<std::uint32_t*>(pContext);
}

void BM_DecoderObjectTimed(benchmark::State& state) {
    const std::vector<Bytes> stream = EncodedStream(2000, static_cast<int>(state.range(0)));
    std::int64_t frames = 0;
    std::uint32_t now = 1000;
    std::int64_t waits = 0;
    for (auto _ : state) {
        CFecDecoder* dec = static_cast<CFecDecoder*>(CreateFecDecoder());
        dec->SetClock(&BenchClock, &now);
        dec->SetLatency(50);
        FecDecoderStats stats{};
        stats.dwSize = sizeof stats;
        for (const Bytes& d : stream) {
            ++now;
            dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
            int32_t len = 0;
            uint32_t ts = 0;
            while (dec->GetFrameData(&len, &ts) != nullptr) {
                ++frames;
            }
            waits += dec->Poll(now) >= 0 ? 1 : 0;
            dec->GetStats(&stats);
        }
        benchmark::DoNotOptimize(stats.qwFramesDelivered);
        DestroyFecDecoder(dec);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
    state.counters["frames/iter"] =
        benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
    state.counters["waits/iter"] =
        benchmark::Counter(static_cast<double>(waits) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DecoderObjectTimed)->ArgNames({"lossEvery"})->Arg(0)->Arg(12);

} // namespace
