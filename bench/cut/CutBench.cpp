// What cutting packets short costs per datagram, at k = 8, m = 4 with the stream header: the
// encoder and the decoder objects with packets whole and cut, on two kinds of traffic: 200-byte
// messages each sent by a flush (every datagram cut, the receiver pads each packet again) and
// frames of about 1000 bytes (most units full and whole, the tail of each frame cut in the
// datagram that carries it). Items are datagrams; the label says the traffic and the wire.

#include <wyvelle/wyvelle.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct CollectSink : public IFecSink {
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        if (keep) {
            datagrams.emplace_back(pData, pData + nLen);
        }
        bytes += static_cast<std::uint64_t>(nLen);
        ++count;
        return 0;
    }
    bool keep = true;
    std::vector<Bytes> datagrams;
    std::uint64_t bytes = 0;
    std::int64_t count = 0;
};

// Argument 0: 0 messages, 1 frames; argument 1: 0 whole, 1 cut.
std::string Label(const benchmark::State& state) {
    return std::string(state.range(0) == 0 ? "messages" : "frames") +
           (state.range(1) != 0 ? ", cut" : ", whole");
}

IFecEncoder* MakeEncoder(CollectSink* sink, bool cut) {
    IFecEncoder* enc = CreateFecEncoder();
    enc->SetFecSink(sink);
    FecEncoderSetOption(enc, WYVELLE_ENC_STREAM_HEADER, 1);
    FecEncoderSetOption(enc, WYVELLE_ENC_TRIM_PACKETS, cut ? 1 : 0);
    enc->InitFecEnc(8, 4, 512);
    return enc;
}

void Send(IFecEncoder* enc, bool messages, int count) {
    Bytes frame(6 + 1100);
    for (int f = 0; f < count; ++f) {
        const int len = messages ? 200 : 900 + (f * 37) % 200;
        for (int j = 0; j < len; ++j) {
            frame[static_cast<std::size_t>(6 + j)] = static_cast<std::uint8_t>(f + j * 13);
        }
        enc->SendFrameData(frame.data() + 6, len, 0);
        if (messages) {
            FecEncoderFlush(enc);
        }
    }
}

void BM_EncoderPerDatagram(benchmark::State& state) {
    CollectSink sink;
    sink.keep = false;
    IFecEncoder* enc = MakeEncoder(&sink, state.range(1) != 0);
    for (auto _ : state) {
        Send(enc, state.range(0) == 0, 200);
    }
    DestroyFecEncoder(enc);
    benchmark::DoNotOptimize(sink.bytes);
    state.SetLabel(Label(state));
    state.SetItemsProcessed(sink.count);
    state.counters["bytes/datagram"] =
        static_cast<double>(sink.bytes) / static_cast<double>(sink.count);
}
BENCHMARK(BM_EncoderPerDatagram)->ArgNames({"frames", "cut"})->ArgsProduct({{0, 1}, {0, 1}});

void BM_DecoderPerDatagram(benchmark::State& state) {
    CollectSink sink;
    IFecEncoder* enc = MakeEncoder(&sink, state.range(1) != 0);
    Send(enc, state.range(0) == 0, 2000);
    DestroyFecEncoder(enc);
    std::int64_t frames = 0;
    for (auto _ : state) {
        IFecDecoder* dec = CreateFecDecoder();
        FecDecoderSetOption(dec, WYVELLE_DEC_STREAM_HEADER, 1);
        FecDecoderSetOption(dec, WYVELLE_DEC_TRIM_PACKETS, state.range(1) != 0 ? 1 : 0);
        for (const Bytes& d : sink.datagrams) {
            dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
            int32_t len = 0;
            uint32_t ts = 0;
            while (dec->GetFrameData(&len, &ts) != nullptr) {
                ++frames;
            }
        }
        DestroyFecDecoder(dec);
    }
    if (frames < 1999 * static_cast<std::int64_t>(state.iterations())) {
        state.SkipWithError("frames did not come out");
    }
    state.SetLabel(Label(state));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(sink.datagrams.size()));
}
BENCHMARK(BM_DecoderPerDatagram)->ArgNames({"frames", "cut"})->ArgsProduct({{0, 1}, {0, 1}});

} // namespace
