// Shared by the decoder and encoder harnesses: the four trailer settings an input can choose
// (none, the checksum, the MAC under key A or under key B), set on a library object or appended
// to a datagram as a sender with that setting would.
#pragma once

#include "api/WireFormat.h"
#include "fec/Crc32c.h"
#include "fec/SipHash.h"
#include "fuzz_check.h"

#include <wyvelle/wyvelle.h>

#include <cstdint>
#include <vector>

namespace fuzz {

constexpr int kTrailerNone = 0;
constexpr int kTrailerCrc = 1;
constexpr int kTrailerKeyA = 2;
constexpr int kTrailerKeyB = 3;

inline const std::uint8_t* TrailerKey(int mode) {
    static const std::uint8_t kKeys[2][CSipHash::kKeySize] = {
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
        {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E,
         0x0F}};
    return mode >= kTrailerKeyA ? kKeys[mode - kTrailerKeyA] : nullptr;
}

inline int TrailerSize(int mode) {
    return mode == kTrailerNone ? 0 : mode == kTrailerCrc ? wire::kCrcTrailer : wire::kMacTrailer;
}

// What a sender with that setting appends to d.
inline void AppendTrailer(std::vector<std::uint8_t>* d, int mode) {
    if (mode == kTrailerCrc) {
        const std::uint32_t crc = CCrc32c::Compute(d->data(), d->size());
        d->resize(d->size() + wire::kCrcTrailer);
        wire::WriteLe32(d->data() + d->size() - wire::kCrcTrailer, crc);
    } else if (mode >= kTrailerKeyA) {
        CSipHash sip;
        sip.SetKey(TrailerKey(mode));
        const std::uint64_t tag = sip.Compute(d->data(), d->size());
        for (int i = 0; i < wire::kMacTrailer; ++i) {
            d->push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
        }
    }
}

inline void SetTrailer(IFecDecoder* dec, int mode) {
    FUZZ_CHECK(FecDecoderSetOption(dec, WYVELLE_DEC_TRAILER, mode == kTrailerCrc) == 1,
               "trailer option refused");
    FUZZ_CHECK(FecDecoderSetKey(dec, TrailerKey(mode), CSipHash::kKeySize) == 1, "key refused");
}

inline void SetTrailer(IFecEncoder* enc, int mode) {
    FUZZ_CHECK(FecEncoderSetOption(enc, WYVELLE_ENC_TRAILER, mode == kTrailerCrc) == 1,
               "trailer option refused");
    FUZZ_CHECK(FecEncoderSetKey(enc, TrailerKey(mode), CSipHash::kKeySize) == 1, "key refused");
}

} // namespace fuzz
