/*
 * Turns the trailer and key-file options into a TrailerSetting and puts it on one end of the link.
 * ResolveTrailer settles the kind, rejects combinations that do not fit and only then reads the
 * key file, so the key stays all zero for none and crc. The two ApplyTrailer overloads make the
 * same four settings, one on an encoder and one on a decoder, so both ends need an equal
 * TrailerSetting.
 */
#include "trailer.h"

#include "errors.h"
#include "files.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

namespace wyv {

std::array<std::uint8_t, WYVELLE_KEY_SIZE> ReadKeyFile(const std::string& path) {
    File f = OpenInput(path);
    std::array<std::uint8_t, WYVELLE_KEY_SIZE> key{};
    std::size_t digits = 0;
    bool bad = false;
    for (int c; (c = std::fgetc(f.get())) != EOF;) {
        if (std::isspace(c)) {
            continue;
        }
        // The count is tested before key is indexed: a 33rd digit ends the loop instead of writing
        // past the 16 bytes.
        if (!std::isxdigit(c) || digits >= 2 * key.size()) {
            bad = true;
            break;
        }
        const int v = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        // The high digit comes first: for "a7" the byte goes from 0 to 0x0a, then 0x0a << 4 | 7
        // gives 0xa7.
        key[digits / 2] = static_cast<std::uint8_t>(key[digits / 2] << 4 | v);
        ++digits;
    }
    // A read error also ends the loop with EOF; tested later, it would be reported as a key of the
    // wrong length.
    if (std::ferror(f.get())) {
        ThrowReadError(path);
    }
    if (bad || digits != 2 * key.size()) {
        key.fill(0);
        throw UserError("--key-file '" + ShownName(path) +
                            "' must hold the key as 32 hexadecimal digits (16 bytes), e.g. from "
                            "'head -c 16 /dev/urandom | od -An -tx1 | tr -d \" \\n\"'",
                        2);
    }
    struct stat st {};
    if (!IsStdStream(path) && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        std::fprintf(stderr, "wyvelle: warning: key file '%s' can be read by other users\n",
                     path.c_str());
    }
    return key;
}

TrailerSetting ResolveTrailer(const std::string& trailer, const std::string& key_file,
                              bool no_stream_header) {
    TrailerSetting s;
    s.stream_header = !no_stream_header;
    if (trailer == "crc") {
        s.kind = TrailerSetting::Kind::crc;
    } else if (trailer == "mac" || (trailer.empty() && !key_file.empty())) {
        s.kind = TrailerSetting::Kind::mac;
    } else if (!trailer.empty() && trailer != "none") {
        throw UserError("--trailer must be none, crc or mac (got '" + trailer + "')", 2);
    }
    if (s.kind == TrailerSetting::Kind::mac && key_file.empty()) {
        throw UserError("--trailer mac needs the shared key: --key-file FILE", 2);
    }
    // Catches an explicit crc or none given with a key file; an empty --trailer with one has
    // become mac above.
    if (s.kind != TrailerSetting::Kind::mac && !key_file.empty()) {
        throw UserError("--key-file is the MAC's key: it goes with --trailer mac only", 2);
    }
    if (s.kind == TrailerSetting::Kind::mac) {
        s.key = ReadKeyFile(key_file);
    }
    return s;
}

namespace {

const unsigned char* KeyOf(const TrailerSetting& s) {
    return s.kind == TrailerSetting::Kind::mac ? s.key.data() : nullptr;
}

} // namespace

void ApplyTrailer(IFecEncoder* encoder, const TrailerSetting& s) {
    const int32_t crc = s.kind == TrailerSetting::Kind::crc ? 1 : 0;
    // The first refusal ends the chain and throws, with the settings before it already made.
    if (FecEncoderSetOption(encoder, WYVELLE_ENC_TRAILER, crc) != 1 ||
        FecEncoderSetOption(encoder, WYVELLE_ENC_STREAM_HEADER, s.stream_header ? 1 : 0) != 1 ||
        FecEncoderSetOption(encoder, WYVELLE_ENC_TRIM_PACKETS, s.stream_header ? 1 : 0) != 1 ||
        FecEncoderSetKey(encoder, KeyOf(s), WYVELLE_KEY_SIZE) != 1) {
        throw UserError("the library refused the datagram trailer");
    }
}

void ApplyTrailer(IFecDecoder* decoder, const TrailerSetting& s) {
    const int32_t crc = s.kind == TrailerSetting::Kind::crc ? 1 : 0;
    if (FecDecoderSetOption(decoder, WYVELLE_DEC_TRAILER, crc) != 1 ||
        FecDecoderSetOption(decoder, WYVELLE_DEC_STREAM_HEADER, s.stream_header ? 1 : 0) != 1 ||
        FecDecoderSetOption(decoder, WYVELLE_DEC_TRIM_PACKETS, s.stream_header ? 1 : 0) != 1 ||
        FecDecoderSetKey(decoder, KeyOf(s), WYVELLE_KEY_SIZE) != 1) {
        throw UserError("the library refused the datagram trailer");
    }
}

} // namespace wyv
