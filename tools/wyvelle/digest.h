// The digest a transfer announces and the receiver checks its copy against: BLAKE2b with 32
// bytes of output, as libsodium's crypto_generichash computes it (unkeyed). It tells a copy that
// differs from what was sent; it is no MAC (--key-file keeps forgers out).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace wyv {

inline constexpr std::size_t kDigestSize = 32;
using Digest = std::array<std::uint8_t, kDigestSize>;
// The algorithm's number in the transfer's announcement.
inline constexpr std::uint8_t kDigestBlake2b256 = 1;

class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void Add(std::span<const std::uint8_t> bytes);
    Digest Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// "3f2a...": the digest in hexadecimal, as a message shows it.
std::string DigestText(const Digest& d);

// 64 random bits from the system's secure source: a transfer's identity.
std::uint64_t RandomTransferId();

} // namespace wyv
