// The datagram trailer of send, recv (and the proxies): which one, and the shared key read from
// a file. The key is never printed, not even in an error.
#pragma once

#include <wyvelle/wyvelle.h>

#include <array>
#include <cstdint>
#include <string>

namespace wyv {

struct TrailerSetting {
    enum class Kind { none, crc, mac };
    Kind kind = Kind::none;
    bool stream_header = true;
    std::array<std::uint8_t, WYVELLE_KEY_SIZE> key{};
};

// From --trailer (none, crc or mac; empty: mac with a key file, else none) and --key-file: a
// key file means the MAC, and the MAC needs one. Throws UserError.
// Without no_stream_header, both ends also use the stream header, and with it cut packets short
// (the header's flags say so; both ends are this tool).
TrailerSetting ResolveTrailer(const std::string& trailer, const std::string& key_file,
                              bool no_stream_header = false);

// A key file holds the 16 bytes as 32 hexadecimal digits; whitespace is ignored.
std::array<std::uint8_t, WYVELLE_KEY_SIZE> ReadKeyFile(const std::string& path);

// Both ends the same way; throws UserError when the library refuses.
void ApplyTrailer(IFecEncoder* encoder, const TrailerSetting& setting);
void ApplyTrailer(IFecDecoder* decoder, const TrailerSetting& setting);

} // namespace wyv
