// The trailer's two functions against independent implementations from Debian's packages, on
// random inputs and keys: ISA-L's crc32_iscsi for CRC-32C, libsodium's
// crypto_shorthash_siphash24 for SipHash-2-4.

#include "fec/Crc32c.h"
#include "fec/SipHash.h"

#include "TestSeed.h"

#include <isa-l/crc.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Compute and ComputePortable are both held to the same reference value, so a fault in either one
// shows up separately.
TEST(TrailerCrossCheck, Crc32cMatchesIsal) {
    std::mt19937_64 rng(TestSeed(11));
    std::vector<std::uint8_t> buf(2100);
    for (int round = 0; round < 400; ++round) {
        // The length runs from 0 to 2099, so empty input and lengths that are not a multiple of a
        // machine word can occur.
        const std::size_t len = rng() % buf.size();
        for (std::size_t i = 0; i < len; ++i) {
            buf[i] = static_cast<std::uint8_t>(rng());
        }
        // ISA-L takes and returns the register as it stands: the caller inverts both ends.
        const std::uint32_t want = ~crc32_iscsi(buf.data(), static_cast<int>(len), 0xFFFFFFFFu);
        ASSERT_EQ(CCrc32c::Compute(buf.data(), len), want) << "length " << len;
        ASSERT_EQ(CCrc32c::ComputePortable(buf.data(), len), want) << "length " << len;
    }
}

TEST(TrailerCrossCheck, SipHashMatchesLibsodium) {
    // sodium_init returns 0 on first use, 1 when already initialized and -1 on failure, so both
    // non-negative results are accepted.
    ASSERT_GE(sodium_init(), 0);
    ASSERT_EQ(crypto_shorthash_siphash24_KEYBYTES, static_cast<unsigned>(CSipHash::kKeySize));
    std::mt19937_64 rng(TestSeed(12));
    std::vector<std::uint8_t> buf(1100);
    std::uint8_t key[CSipHash::kKeySize];
    for (int round = 0; round < 400; ++round) {
        // A new key each round makes SetKey part of what is compared, not just the hashing of the
        // data.
        for (auto& b : key) {
            b = static_cast<std::uint8_t>(rng());
        }
        const std::size_t len = rng() % buf.size();
        for (std::size_t i = 0; i < len; ++i) {
            buf[i] = static_cast<std::uint8_t>(rng());
        }
        std::uint8_t want[8];
        crypto_shorthash_siphash24(want, buf.data(), len, key);
        CSipHash sip;
        sip.SetKey(key);
        const std::uint64_t tag = sip.Compute(buf.data(), len);
        std::uint64_t wantWord = 0;
        // libsodium writes the tag as eight bytes, low byte first. Going from want[7] down to
        // want[0] shifts the earlier bytes upward and leaves want[0] in the low byte, which gives
        // the same word on any host byte order.
        for (int i = 7; i >= 0; --i) {
            wantWord = wantWord << 8 | want[i];
        }
        ASSERT_EQ(tag, wantWord) << "length " << len;
    }
}

} // namespace
