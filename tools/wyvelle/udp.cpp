/*
 * Moves a byte stream over UDP with forward error correction, one function for each direction.
 * RunSend cuts the input into numbered frames and feeds them to the encoder, which hands its
 * datagrams to a callback that counts, drops, paces and sends them. RunRecv passes each datagram
 * to the decoder, drains the frames that come out, and writes their data in order while noting the
 * gaps in the numbering. The two sides share only the 16-byte frame header; there is no return
 * channel, so an end mark and filler tell the receiver that the stream is over. Bad arguments and
 * failed system calls leave as UserError.
 */
#include "udp.h"

#include "errors.h"
#include "library.h"
#include "rng.h"
#include "wire.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace wyv {
namespace {

using Clock = std::chrono::steady_clock;

// Every frame the tool sends starts with this header, so the receiver can tell which frames it
// is missing and when the stream has ended.
constexpr std::size_t kAppHeader = 16;
constexpr std::uint8_t kKindData = 'D';
constexpr std::uint8_t kKindEnd = 'E';
constexpr std::uint8_t kKindPad = 'P';
constexpr std::uint8_t kVersion = 1;

// The two numbers depend on the kind: a data frame carries its index and the offset of its first
// byte, while end mark and filler carry the totals of frames and bytes. p needs 16 writable bytes.
void WriteAppHeader(std::uint8_t* p, std::uint8_t kind, std::uint32_t index, std::uint64_t value) {
    p[0] = kind;
    p[1] = kVersion;
    p[2] = p[3] = 0;
    WriteLe32(p + 4, index);
    WriteLe64(p + 8, value);
}

// Owns a socket descriptor, so that each throw after the socket is opened still closes it. A
// negative value means there is nothing to close.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // A copy would close the same number twice, and by then it might belong to another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Lets one File type hold both opened files and the standard streams: the former are closed, the
// latter are left open for the rest of the process.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f && f != stdin && f != stdout) {
            std::fclose(f);
        }
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads errno at the moment of the call, so it has to follow the failed call before anything else
// can change it.
std::string Errno() {
    return std::strerror(errno);
}

void WriteJsonFile(const std::string& path, const nlohmann::json& j) {
    if (path.empty()) {
        return;
    }
    std::ofstream out(path);
    out << j.dump(2) << "\n";
    if (!out) {
        throw UserError("cannot write statistics to '" + path + "'");
    }
}

std::string AddressText(const sockaddr* sa) {
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    const socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    return sa->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + serv
                                     : std::string(host) + ":" + serv;
}

int ParsePort(const std::string& text, bool allow_zero, const std::string& what) {
    // At most five digits and nothing else gets through, which keeps stoi from throwing: the
    // largest value it can see is 99999, and the range test below refuses that. Signs and spaces
    // fail here as well.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        throw UserError("bad port '" + text + "' in " + what + ": expected a number 1..65535", 2);
    }
    const int port = std::stoi(text);
    if (port > 65535 || (port == 0 && !allow_zero)) {
        throw UserError("bad port '" + text + "' in " + what + ": expected a number 1..65535", 2);
    }
    return port;
}

} // namespace

// "[::1]:9000" gives host "::1" and port "9000"; the brackets are dropped because getaddrinfo
// wants the bare address. host and port may already have been changed when a later check throws.
void SplitHostPort(const std::string& target, std::string& host, std::string& port) {
    std::size_t colon;
    if (!target.empty() && target[0] == '[') {
        const std::size_t close = target.find(']');
        if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':') {
            throw UserError("bad address '" + target + "': expected HOST:PORT or [IPv6]:PORT", 2);
        }
        host = target.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = target.rfind(':');
        // Without brackets the first colon must also be the last. "::1:9000" is refused, because
        // nothing tells where the address stops and the port begins.
        if (colon == std::string::npos || target.find(':') != colon) {
            throw UserError("bad address '" + target + "': expected HOST:PORT or [IPv6]:PORT", 2);
        }
        host = target.substr(0, colon);
    }
    if (host.empty()) {
        throw UserError("bad address '" + target + "': the host is missing", 2);
    }
    port = target.substr(colon + 1);
    // Called only for its checks; the port stays text, as getaddrinfo takes it.
    ParsePort(port, false, "'" + target + "'");
}

// Checks the config before it looks up the name or opens a socket. The calling thread does all the
// work: the encoder's callback sends, and may sleep, while the input loop waits.
int RunSend(const SendConfig& config) {
    if (config.k < 1 || config.k > kMaxCode || config.m < 1 || config.m > kMaxCode) {
        throw UserError("k and m must each lie in 1..32", 2);
    }
    if (config.frame_size <= kAppHeader || config.frame_size > kMaxFrame) {
        throw UserError("--frame-size must lie in " + std::to_string(kAppHeader + 1) + ".." +
                            std::to_string(kMaxFrame),
                        2);
    }
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(config.drop >= 0 && config.drop < 1)) {
        throw UserError("--drop must lie in [0, 1)", 2);
    }
    std::string host, port;
    SplitHostPort(config.target, host, port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        throw UserError("cannot resolve '" + host + "': " + gai_strerror(rc));
    }
    // Owns the address list from here on, so the throws below free it. found points into it and
    // must not be used after info is gone.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> info(found, &freeaddrinfo);
    Fd sock(socket(found->ai_family, SOCK_DGRAM, 0));
    if (sock.fd < 0) {
        throw UserError("cannot open a UDP socket: " + Errno());
    }
    // On a UDP socket this sends nothing. It fixes the peer, so that send needs no address, and
    // lets the system report an ICMP "port unreachable" as ECONNREFUSED on a later call.
    if (connect(sock.fd, found->ai_addr, found->ai_addrlen) != 0) {
        throw UserError("cannot send to " + config.target + ": " + Errno());
    }
    const std::string peer = AddressText(found->ai_addr);

    File in(nullptr);
    if (config.input.empty() || config.input == "-") {
        in.reset(stdin);
    } else {
        std::error_code ec;
        // Asked beforehand because fopen can open a directory for reading on Linux, and the
        // failure would show only at the first read.
        if (std::filesystem::is_directory(config.input, ec)) {
            throw UserError("cannot read '" + config.input + "': it is a directory");
        }
        in.reset(std::fopen(config.input.c_str(), "rb"));
        if (!in) {
            throw UserError("cannot read '" + config.input + "': " + Errno());
        }
    }

    Rng drop_rng(DeriveSeed(config.seed, 7));
    std::uint64_t datagrams = 0, dropped = 0, errors = 0, refused = 0, wire_bytes = 0;
    const auto start = Clock::now();
    auto next_slot = start;
    // Runs for every datagram the encoder puts out. It refers to the locals above, and both it and
    // they are declared before the encoder, so they outlive it. The counts come before the drop
    // test: datagrams and wire_bytes include what --drop throws away.
    CallbackSink sink([&](std::span<const std::uint8_t> d) {
        ++datagrams;
        wire_bytes += d.size();
        if (drop_rng.Chance(config.drop)) {
            ++dropped;
            // Leaves before the pacing, so a dropped datagram takes up no time on the wire.
            return;
        }
        if (config.rate_mbps > 0) {
            // Each datagram moves the slot on by its own sending time: 1250 bytes at 10 Mbit/s are
            // 10,000 bits, or 1 ms. The slot grows from the start time and not from now, so
            // rounding and late wake-ups do not add up; after a stall, datagrams go out without
            // sleeping until the schedule is met again.
            next_slot += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                static_cast<double>(d.size()) * 8.0 / (config.rate_mbps * 1e6)));
            if (next_slot > Clock::now()) {
                std::this_thread::sleep_until(next_slot);
            }
        }
        for (int attempt = 0;; ++attempt) {
            if (send(sock.fd, d.data(), d.size(), 0) >= 0) {
                return;
            }
            // A full queue is worth a short wait; anything else (no listener yet) loses the
            // datagram, as the link would.
            if ((errno == ENOBUFS || errno == EAGAIN || errno == EINTR) && attempt < 20) {
                // At most 20 waits of 200 microseconds, about 4 ms plus scheduling delay; then the
                // datagram is counted as lost and the stream goes on.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            // A refusal usually answers an earlier datagram, reported on this call; the current
            // one was not sent either.
            ++(errno == ECONNREFUSED ? refused : errors);
            return;
        }
    });
    EncoderPtr enc = MakeEncoder();
    enc->SetFecSink(&sink);
    enc->InitFecEnc(config.k, config.m, static_cast<int32_t>(kPacketPayload));

    // Room for the filler frames too, which may be longer than the data frames.
    std::vector<std::uint8_t> buf(kPieceHeader + std::max(config.frame_size, kUnitFrameBytes));
    // The frame begins behind kPieceHeader bytes of writable room, which belong to the encoder.
    std::uint8_t* frame = buf.data() + kPieceHeader;
    const std::size_t room = config.frame_size - kAppHeader;
    std::uint32_t frames = 0;
    std::uint64_t bytes = 0;
    for (;;) {
        // Reads straight in behind the space for the header, which can be filled only afterwards,
        // once it is known that there are data. With room for 1000 bytes, 2500 bytes of input
        // become frames 0, 1 and 2 at offsets 0, 1000 and 2000, the last holding 500.
        const std::size_t got = std::fread(frame + kAppHeader, 1, room, in.get());
        if (got > 0) {
            WriteAppHeader(frame, kKindData, frames, bytes);
            enc->SendFrameData(frame, static_cast<int32_t>(kAppHeader + got), 0);
            ++frames;
            bytes += got;
        }
        // fread returns less than asked only at the end or on an error, and only the stream's
        // flags tell which. Input that exactly fills its last frame needs one more read, which
        // returns 0 and sends no empty frame.
        if (got < room) {
            if (std::ferror(in.get())) {
                throw UserError("cannot read '" +
                                (config.input.empty() ? std::string("-") : config.input) +
                                "': " + Errno());
            }
            if (std::feof(in.get())) {
                break;
            }
        }
    }
    // The end marker, then filler that carries it again and pushes it through the receiver's
    // reorder window; the flag on the last call sends the unit still open.
    WriteAppHeader(frame, kKindEnd, frames, bytes);
    // Only the header goes out: after the loop, frames and bytes are the totals, and the receiver
    // finds losses at the tail by them.
    enc->SendFrameData(frame, static_cast<int32_t>(kAppHeader), 0);
    // k = 8 and m = 2 give 80 + 4 + 8 = 92 filler frames, whatever the length of the stream.
    const std::size_t pads = 10 * static_cast<std::size_t>(config.k) + 2 * config.m + 8;
    for (std::size_t i = 0; i < pads; ++i) {
        // Clears a full kUnitFrameBytes, which may exceed frame_size; the buffer was sized for the
        // larger of the two. The header has to be written after this, or it would be wiped.
        std::memset(frame, 0, kUnitFrameBytes);
        WriteAppHeader(frame, kKindPad, frames, bytes);
        enc->SendFrameData(frame, static_cast<int32_t>(kUnitFrameBytes), 0);
    }
    enc->SendFrameData(frame, 0, 1);
    // Destroys the encoder before the time is taken and the counters are read, so no further
    // callback can change them.
    enc.reset();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::fprintf(
        stderr,
        "wyvelle send: %u frames, %llu bytes to %s in %llu datagrams (%llu bytes on the "
        "wire, %.1f%% overhead); %llu dropped by --drop, %llu refused (no receiver), "
        "%llu send errors; %.2f s, %.1f Mbit/s of data\n",
        frames, static_cast<unsigned long long>(bytes), peer.c_str(),
        static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(wire_bytes),
        bytes ? (static_cast<double>(wire_bytes) / static_cast<double>(bytes) - 1) * 100 : 0.0,
        static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(refused),
        static_cast<unsigned long long>(errors), seconds,
        seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0.0);
    WriteJsonFile(config.stats_json, {{"frames", frames},
                                      {"bytes", bytes},
                                      {"datagrams", datagrams},
                                      {"wire_bytes", wire_bytes},
                                      {"dropped", dropped},
                                      {"send_errors", errors},
                                      {"refused", refused},
                                      {"seconds", seconds},
                                      {"k", config.k},
                                      {"m", config.m}});
    return 0;
}

int RunRecv(const RecvConfig& config) {
    if (config.port < 0 || config.port > 65535) {
        throw UserError("bad port " + std::to_string(config.port) + ": expected 0..65535", 2);
    }
    if (!(config.idle_timeout_s > 0)) {
        throw UserError("--idle-timeout must be positive", 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(config.port);
    if (const int rc = getaddrinfo(config.bind.c_str(), port_text.c_str(), &hints, &found);
        rc != 0) {
        throw UserError("cannot use bind address '" + config.bind + "': " + gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> info(found, &freeaddrinfo);
    Fd sock(socket(found->ai_family, SOCK_DGRAM, 0));
    if (sock.fd < 0) {
        throw UserError("cannot open a UDP socket: " + Errno());
    }
    // Room for bursts while the decoder works; the forced variant needs privileges.
    int want = 8 << 20;
    if (setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
        // The result is ignored: Linux quietly caps this request at the system's limit, and a
        // smaller buffer only makes losses in a burst more likely.
        setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    }
    if (bind(sock.fd, found->ai_addr, found->ai_addrlen) != 0) {
        throw UserError("cannot listen on UDP port " + port_text + " of " + config.bind + ": " +
                        Errno());
    }
    // Asks the system what was really bound, since port 0 lets it choose. sockaddr_storage has
    // room for either address family.
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    const std::string where = AddressText(reinterpret_cast<sockaddr*>(&local));
    const int bound_port =
        ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&local)->sin_port);

    // Opened only after bind has succeeded, so a port already in use does not empty an existing
    // output file.
    File out(nullptr);
    if (config.output.empty() || config.output == "-") {
        out.reset(stdout);
    } else {
        out.reset(std::fopen(config.output.c_str(), "wb"));
        if (!out) {
            throw UserError("cannot write '" + config.output + "': " + Errno());
        }
    }
    // Goes to stderr because stdout may be carrying the received data.
    std::fprintf(stderr, "wyvelle recv: listening on %s\n", where.c_str());
    if (!config.port_file.empty()) {
        // Written under another name and then renamed, so that a script waiting for port_file
        // never finds it empty or half written. By now the socket is bound, so a sender may start
        // as soon as the file appears. The inner block closes the stream before the rename.
        const std::string tmp = config.port_file + ".tmp";
        {
            std::ofstream pf(tmp);
            pf << bound_port << "\n";
            if (!pf) {
                throw UserError("cannot write '" + tmp + "'");
            }
        }
        std::error_code ec;
        std::filesystem::rename(tmp, config.port_file, ec);
        if (ec) {
            throw UserError("cannot write '" + config.port_file + "': " + ec.message());
        }
    }

    DecoderPtr dec = MakeDecoder();
    // Larger than the biggest payload UDP over IPv4 can carry, 65507 bytes, so recv cuts none
    // short.
    std::vector<std::uint8_t> buf(65536);
    std::uint64_t datagrams = 0, received_bytes = 0, written = 0, malformed = 0, stale = 0;
    std::uint32_t expected = 0, delivered = 0;
    std::vector<std::uint32_t> missing;
    bool end_seen = false;
    std::uint32_t total_frames = 0;
    std::uint64_t total_bytes = 0;
    const auto start = Clock::now();
    // Both begin at the same instant, so a run without a datagram reports 0 seconds.
    auto first = start, last = start;

    // Takes one decoded frame. Between calls, every index below expected has been either delivered
    // or listed as missing, never both, and missing stays in ascending order; the range text below
    // depends on that order.
    auto take_frame = [&](const std::uint8_t* p, int32_t len) {
        // The length test must stay first, as it guards the reads of p[1] and of the header fields
        // below.
        if (len < static_cast<int32_t>(kAppHeader) || p[1] != kVersion) {
            ++malformed;
            return;
        }
        const std::uint32_t index = ReadLe32(p + 4);
        if (p[0] == kKindEnd || p[0] == kKindPad) {
            // In these two kinds the index field holds the number of data frames. With expected at
            // 8 and a total of 10, frames 8 and 9 are added as missing; an empty stream has a
            // total of 0 and adds none.
            total_frames = index;
            total_bytes = ReadLe64(p + 8);
            for (std::uint32_t f = expected; f < total_frames; ++f) {
                missing.push_back(f);
            }
            expected = std::max(expected, total_frames);
            end_seen = true;
            return;
        }
        if (p[0] != kKindData) {
            ++malformed;
            return;
        }
        // A repeated frame, or one that comes after its gap was recorded. Writing it now would put
        // its bytes out of order, so it is only counted.
        if (index < expected) {
            ++stale;
            return;
        }
        // With expected at 3 and frame 6 arriving, 3, 4 and 5 are recorded as missing and expected
        // becomes 7.
        for (std::uint32_t f = expected; f < index; ++f) {
            missing.push_back(f);
        }
        const std::size_t n = static_cast<std::size_t>(len) - kAppHeader;
        if (std::fwrite(p + kAppHeader, 1, n, out.get()) != n) {
            throw UserError("cannot write '" +
                            (config.output.empty() ? std::string("-") : config.output) +
                            "': " + Errno());
        }
        written += n;
        ++delivered;
        expected = index + 1;
    };

    // poll counts in whole milliseconds: 2.5 s become 2500.
    const int idle_ms = static_cast<int>(config.idle_timeout_s * 1000);
    while (!end_seen) {
        pollfd pfd{sock.fd, POLLIN, 0};
        // The timeout starts afresh on each pass, so it limits the silence between datagrams and
        // not the length of the transfer. It also applies to the wait for the first one.
        const int ready = poll(&pfd, 1, idle_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw UserError("cannot wait for datagrams: " + Errno());
        }
        if (ready == 0) {
            break;
        }
        const ssize_t got = recv(sock.fd, buf.data(), buf.size(), 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            throw UserError("cannot receive: " + Errno());
        }
        last = Clock::now();
        // The clock starts with the first datagram, which leaves the wait for the sender out of
        // the reported time.
        if (datagrams == 0) {
            first = last;
        }
        ++datagrams;
        received_bytes += static_cast<std::uint64_t>(got);
        dec->OnRecvFecData(buf.data(), static_cast<uint32_t>(got));
        // One datagram may release several frames or none, so the decoder is asked until it
        // returns null. Each frame is used before the next decoder call.
        for (;;) {
            int32_t len = 0;
            uint32_t stamp = 0;
            const unsigned char* p = dec->GetFrameData(&len, &stamp);
            if (!p) {
                break;
            }
            take_frame(p, len);
            // The first end mark or filler settles the totals; frames still in the decoder are
            // left there, and the outer loop stops too.
            if (end_seen) {
                break;
            }
        }
    }
    std::fflush(out.get());
    // Ends at the last datagram, so the idle timeout that may have closed the run is not counted.
    const double seconds = std::chrono::duration<double>(last - first).count();

    std::string ranges;
    // Joins neighbours into ranges: 3, 7, 8, 9, 12 become "3,7-9,12". At 7, j moves on to 9, and i
    // then continues at 12.
    for (std::size_t i = 0; i < missing.size();) {
        std::size_t j = i;
        while (j + 1 < missing.size() && missing[j + 1] == missing[j] + 1) {
            ++j;
        }
        // Tested before a range is added, so the text can pass 400 characters by one range, and "
        // ..." appears only if something is left out.
        if (ranges.size() > 400) {
            ranges += " ...";
            break;
        }
        ranges += (ranges.empty() ? "" : ",") + std::to_string(missing[i]) +
                  (j > i ? "-" + std::to_string(missing[j]) : "");
        i = j + 1;
    }
    std::fprintf(stderr,
                 "wyvelle recv: %llu datagrams (%llu bytes) from the link; %u frames delivered, "
                 "%llu bytes written; %zu frames missing%s%s; %s; %.2f s\n",
                 static_cast<unsigned long long>(datagrams),
                 static_cast<unsigned long long>(received_bytes), delivered,
                 static_cast<unsigned long long>(written), missing.size(),
                 missing.empty() ? "" : ": ", ranges.c_str(),
                 end_seen ? "end of stream seen"
                          : "stopped after the idle timeout without the end of stream",
                 seconds);
    // Here the missing frames are listed one by one and in full, unlike the shortened text above.
    WriteJsonFile(config.stats_json, {{"datagrams", datagrams},
                                      {"received_bytes", received_bytes},
                                      {"frames_delivered", delivered},
                                      {"bytes_written", written},
                                      {"missing_frames", missing},
                                      {"end_seen", end_seen},
                                      {"total_frames", total_frames},
                                      {"total_bytes", total_bytes},
                                      {"malformed_frames", malformed},
                                      {"stale_frames", stale},
                                      {"seconds", seconds}});
    return 0;
}

} // namespace wyv
