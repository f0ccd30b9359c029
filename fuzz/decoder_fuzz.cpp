// The decoder object fed an arbitrary sequence of datagrams, repeats of earlier datagrams, frame
// requests, restarts and closes. Whatever comes in, the decoder must not crash, leak or read or
// write outside what it was given, and what it hands out must be a readable frame of a size one
// frame can have, or null with a length of 0. Its diagnostic texts must be terminated and short.
//
// Input: a sequence of records, each led by one byte:
//   0x00-0xDF  datagram: 2-byte little-endian length, then that many bytes (fewer at the end);
//              while the harness signs (see 0xF4), codes below 0x70 get the trailer appended
//              and codes from 0x70 on go as they are;
//   0xE0-0xF3  up to 4 x (code - 0xDF) GetFrameData calls, stopping at the first null;
//   0xF4-0xF7  trailers, from the next byte: bits 0-1 what the decoder wants (nothing, the
//              checksum, the MAC under key A, under key B; a new key keeps the one before as
//              the previous key), bits 2-3 what the harness appends to datagrams (the same four),
//              bit 4 whether the decoder wants the stream header (which the datagram records
//              then carry themselves, as an encoder with the header wrote them);
//   0xF8-0xFB  the datagram received n records ago again (n in the next byte), then the same
//              with one byte changed (offset and value in the next three bytes) when code is odd;
//   0xFC       InitFecDec;  0xFD CloseFecDec;  0xFE destroy and create the decoder;
//   0xFF       GetFrameData until null.
// The seed corpus holds real encoder output in this form (see seed_streams.cpp).
#include "fuzz_check.h"
#include "fuzz_trailer.h"

#include <wyvelle/wyvelle.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace {

constexpr int kMaxFrame = 128 * 499;

void CheckLogText(const char* text, void*) {
    const std::size_t len = std::strlen(text);
    FUZZ_CHECK(len <= 1023, "log text of %zu characters", len);
}

class Harness {
public:
    Harness() {
        SetFecDebugHandler(&CheckLogText, nullptr);
        dec_ = CreateFecDecoder();
        FUZZ_CHECK(dec_ != nullptr, "no decoder");
    }
    ~Harness() {
        DestroyFecDecoder(dec_);
        SetFecDebugHandler(nullptr, nullptr);
    }

    void Receive(const std::vector<std::uint8_t>& d) {
        // An exact-size copy, so reads past the datagram are caught.
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[d.size() ? d.size() : 1]);
        if (!d.empty()) {
            std::memcpy(copy.get(), d.data(), d.size());
        }
        dec_->OnRecvFecData(copy.get(), static_cast<std::uint32_t>(d.size()));
        FUZZ_CHECK(d.empty() || std::memcmp(copy.get(), d.data(), d.size()) == 0,
                   "decoder wrote into a received datagram");
        history_.push_back(d);
        if (history_.size() > 64) {
            history_.pop_front();
        }
    }

    // Returns false when no frame was ready.
    bool Take() {
        int32_t len = -12345;
        std::uint32_t stamp = 0xDEADBEEF;
        const unsigned char* f = dec_->GetFrameData(&len, &stamp);
        if (f == nullptr) {
            FUZZ_CHECK(len == 0 || len == -12345, "null frame with length %d", len);
            return false;
        }
        FUZZ_CHECK(len > 0 && len <= kMaxFrame, "frame of length %d", len);
        // Read every byte so that AddressSanitizer sees a frame that is not all there.
        unsigned sum = 0;
        for (int32_t i = 0; i < len; ++i) {
            sum += f[i];
        }
        sink_ += sum + stamp;
        ++frames_;
        return true;
    }

    void Run(fuzz::Input& in) {
        for (int op = 0; op < 2000 && !in.Empty(); ++op) {
            const std::uint8_t code = in.Byte();
            if (code < 0xE0) {
                const std::size_t want = in.U16();
                std::vector<std::uint8_t> d(std::min(want, in.Left()));
                in.Bytes(d.data(), d.size());
                if (code < 0x70) {
                    fuzz::AppendTrailer(&d, signer_);
                }
                Receive(d);
            } else if (code < 0xF4) {
                for (int i = 0; i < 4 * (code - 0xDF) && Take(); ++i) {
                }
            } else if (code < 0xF8) {
                const std::uint8_t modes = in.Byte();
                wanted_ = modes & 3;
                signer_ = (modes >> 2) & 3;
                header_ = (modes >> 4) & 1;
                Want();
            } else if (code < 0xFC) {
                const std::size_t back = in.Byte();
                if (history_.empty()) {
                    continue;
                }
                std::vector<std::uint8_t> d =
                    history_[history_.size() - 1 - back % history_.size()];
                if ((code & 1) && !d.empty()) {
                    const std::size_t at = in.U16() % d.size();
                    d[at] = in.Byte();
                }
                Receive(d);
            } else if (code == 0xFC) {
                FUZZ_CHECK(dec_->InitFecDec() == 1, "InitFecDec without an engine");
            } else if (code == 0xFD) {
                dec_->CloseFecDec();
            } else if (code == 0xFE) {
                DestroyFecDecoder(dec_);
                dec_ = CreateFecDecoder();
                FUZZ_CHECK(dec_ != nullptr, "no decoder");
                Want();
            } else {
                while (Take()) {
                }
            }
        }
        while (Take()) {
        }
    }

    unsigned sink_ = 0;

private:
    // The decoder wants what wanted_ says.
    void Want() {
        fuzz::SetTrailer(dec_, wanted_);
        FUZZ_CHECK(FecDecoderSetOption(dec_, WYVELLE_DEC_STREAM_HEADER, header_) == 1,
                   "stream header option refused");
    }

    int wanted_ = fuzz::kTrailerNone;
    int signer_ = fuzz::kTrailerNone;
    int header_ = 0;
    IFecDecoder* dec_ = nullptr;
    std::deque<std::vector<std::uint8_t>> history_;
    int frames_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    Harness h;
    h.Run(in);
    return 0;
}
