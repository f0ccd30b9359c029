// Decoder engine speed: packets per second through AddFecPacket and GetDataPacket, with every
// packet arriving (no rebuild) and with data packets lost (one rebuild per block), and the cost
// of one block's rebuild on its own.

#include "fec/FecDec.h"
#include "fec/FecEnc.h"
#include "fec/FecRecvBlock.h"
#include "fec/PacketBuf.h"
#include "rs/RsCodec.h"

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

} // namespace
