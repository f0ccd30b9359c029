/*
 * Feeds bytes to libsodium's generic hash piece by piece, spells a digest in hexadecimal and draws
 * random ids.
 */
#include "digest.h"

#include <sodium.h>

#include <stdexcept>

namespace wyv {
namespace {

// libsodium picks its implementations once; every call after is safe from any thread.
void Initialise() {
    // The static is set by the first call only; if that failed, later calls throw too.
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        throw std::runtime_error("libsodium could not be initialised");
    }
}

} // namespace

struct Hasher::State {
    crypto_generichash_state s;
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
    Initialise();
    crypto_generichash_init(&state_->s, nullptr, 0, kDigestSize);
}

Hasher::~Hasher() = default;

void Hasher::Add(std::span<const std::uint8_t> bytes) {
    crypto_generichash_update(&state_->s, bytes.data(), bytes.size());
}

// The final step closes the state, so a Hasher gives one digest and takes no bytes after it.
Digest Hasher::Finish() {
    Digest d{};
    crypto_generichash_final(&state_->s, d.data(), d.size());
    return d;
}

std::string DigestText(const Digest& d) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : d) {
        // High nibble first: 0x3f becomes "3f", and 32 bytes make 64 characters.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::uint64_t RandomTransferId() {
    Initialise();
    std::uint64_t id = 0;
    randombytes_buf(&id, sizeof id);
    return id;
}

} // namespace wyv
