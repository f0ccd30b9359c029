// A user's program: sends three frames through an encoder, hands the datagrams to a decoder and
// checks that the same frames come out. Exit code 0 on success.
#include <wyvelle/wyvelle.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Hands each datagram to the decoder within the sink call itself, with no loss or reordering. The
// decoder is borrowed, so it must outlive the last send.
class Link : public IFecSink {
public:
    explicit Link(IFecDecoder* decoder) : decoder_(decoder) {}
    int32_t OnSendFecData(const unsigned char* data, int32_t len) override {
        decoder_->OnRecvFecData(data, static_cast<uint32_t>(len));
        return 0;
    }

private:
    IFecDecoder* decoder_;
};

} // namespace

int main() {
    IFecDecoder* decoder = CreateFecDecoder();
    IFecEncoder* encoder = CreateFecEncoder();
    if (decoder == nullptr || encoder == nullptr) {
        return 1;
    }
    Link link(decoder);
    encoder->SetFecSink(&link);
    encoder->InitFecEnc(4, 2, 512);

    // 1500 bytes exceed the 512 given to InitFecEnc, so that frame has to be split and joined
    // again.
    const int sizes[3] = {100, 1500, 7};
    for (int i = 0; i < 3; ++i) {
        // The encoder writes its piece headers into the six bytes before the frame pointer.
        std::vector<unsigned char> buffer(6 + sizes[i]);
        for (int j = 0; j < sizes[i]; ++j) {
            // The cast wraps modulo 256: frame 1, byte 300 is 331, stored as 75.
            buffer[6 + j] = static_cast<unsigned char>(i * 31 + j);
        }
        encoder->SendFrameData(buffer.data() + 6, sizes[i], i == 2 ? 1 : 0);
    }
    unsigned char flush[6];
    encoder->SendFrameData(flush + 6, 0, 1); // sends the last partial unit

    int good = 0;
    int32_t len = 0;
    uint32_t stamp = 0;
    while (const unsigned char* frame = decoder->GetFrameData(&len, &stamp)) {
        // Testing good first keeps an unexpected fourth frame from reading past sizes.
        bool same = good < 3 && len == sizes[good];
        for (int j = 0; same && j < len; ++j) {
            same = frame[j] == static_cast<unsigned char>(good * 31 + j);
        }
        if (!same) {
            std::fprintf(stderr, "frame %d differs\n", good);
            return 1;
        }
        ++good;
    }
    DestroyFecEncoder(encoder);
    DestroyFecDecoder(decoder);
    std::printf("%d frames\n", good);
    // Missing frames end the loop without a mismatch; only this count catches them.
    return good == 3 ? 0 : 1;
}
