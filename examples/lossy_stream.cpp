// Sends frames through an in-process channel that loses, reorders and repeats datagrams, and
// prints what arrived at the other end.
//
//   lossy_stream [frames] [loss percent] [k] [m] [seed]
//
// The defaults send 400 frames of 100 to 4000 bytes with k = 8, m = 4 and 10 % loss.

#include <wyvelle/wyvelle.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The sink keeps what the encoder produces; the channel then decides what the receiver sees.
class Channel : public IFecSink {
public:
    int32_t OnSendFecData(const unsigned char* data, int32_t len) override {
        sent.emplace_back(data, data + len);
        return 0;
    }
    std::vector<Bytes> sent;
};

Bytes MakeFrame(std::uint32_t number, std::size_t len) {
    Bytes frame(len);
    std::mt19937 rng(number);
    for (unsigned char& b : frame) {
        b = static_cast<unsigned char>(rng());
    }
    std::memcpy(frame.data(), &number, len < 4 ? len : 4);
    return frame;
}

int Arg(int argc, char** argv, int index, int fallback) {
    return argc > index ? std::atoi(argv[index]) : fallback;
}

} // namespace

int main(int argc, char** argv) {
    const int frames = Arg(argc, argv, 1, 400);
    const int lossPercent = Arg(argc, argv, 2, 10);
    const int k = Arg(argc, argv, 3, 8);
    const int m = Arg(argc, argv, 4, 4);
    const unsigned seed = static_cast<unsigned>(Arg(argc, argv, 5, 1));
    std::mt19937 rng(seed);

    Channel channel;
    IFecEncoder* encoder = CreateFecEncoder();
    IFecDecoder* decoder = CreateFecDecoder();
    if (encoder == nullptr || decoder == nullptr) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }
    encoder->SetFecSink(&channel);
    encoder->InitFecEnc(k, m, 512);

    std::vector<Bytes> originals;
    std::size_t bytesSent = 0;
    for (int i = 0; i < frames; ++i) {
        const std::size_t len = 100 + rng() % 3900;
        originals.push_back(MakeFrame(static_cast<std::uint32_t>(i), len));
        Bytes buffer(6 + len); // the encoder writes piece headers in front of each piece
        std::memcpy(buffer.data() + 6, originals.back().data(), len);
        encoder->SendFrameData(buffer.data() + 6, static_cast<int32_t>(len), 0);
        bytesSent += len;
    }
    unsigned char flush[6];
    encoder->SendFrameData(flush + 6, 0, 1); // pushes out the last partial unit

    // The channel: loss, an occasional duplicate, and neighbours that swap places.
    std::vector<Bytes> delivered;
    int lost = 0;
    for (const Bytes& d : channel.sent) {
        if (static_cast<int>(rng() % 100) < lossPercent) {
            ++lost;
            continue;
        }
        delivered.push_back(d);
        if (rng() % 50 == 0) {
            delivered.push_back(d);
        }
    }
    for (std::size_t i = 1; i < delivered.size(); i += 2) {
        if (rng() % 10 == 0) {
            std::swap(delivered[i], delivered[i - 1]);
        }
    }

    int whole = 0;
    int damaged = 0;
    std::size_t bytesReceived = 0;
    for (const Bytes& d : delivered) {
        decoder->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
        int32_t len = 0;
        uint32_t timestamp = 0;
        while (const unsigned char* frame = decoder->GetFrameData(&len, &timestamp)) {
            std::uint32_t number = 0;
            std::memcpy(&number, frame, len < 4 ? static_cast<std::size_t>(len) : 4);
            const bool same =
                number < originals.size() &&
                originals[number].size() == static_cast<std::size_t>(len) &&
                std::memcmp(originals[number].data(), frame, static_cast<std::size_t>(len)) == 0;
            same ? ++whole : ++damaged;
            bytesReceived += static_cast<std::size_t>(len);
        }
    }
    DestroyFecEncoder(encoder);
    DestroyFecDecoder(decoder);

    std::printf("k=%d m=%d loss=%d%% seed=%u\n", k, m, lossPercent, seed);
    std::printf("sent:     %d frames, %zu bytes, %zu datagrams\n", frames, bytesSent,
                channel.sent.size());
    std::printf("channel:  %d datagrams lost, %zu delivered (with duplicates and swaps)\n", lost,
                delivered.size());
    std::printf("arrived:  %d whole frames (%.1f %%), %zu bytes, %d damaged\n", whole,
                frames > 0 ? 100.0 * whole / frames : 0.0, bytesReceived, damaged);
    return damaged == 0 ? 0 : 1;
}
