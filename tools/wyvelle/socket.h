// UDP sockets as send and recv use them: addresses written the way a user writes them, sockets
// that are connected or bound, buffer sizes the system may cap, and errors as one clear line.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace wyv {

struct HostPort {
    std::string host;
    std::string port;
};

// Splits HOST:PORT or [IPv6]:PORT; throws UserError (exit status 2) on a malformed address or a
// port outside 1..65535.
HostPort SplitHostPort(const std::string& target);

// Numeric text of an address: "127.0.0.1:5000" or "[::1]:5000".
std::string AddressText(const sockaddr* address);

// What the system made of a buffer size asked for. Linux reports twice the usable size, so a
// granted size below the one asked for means a cap (net.core.rmem_max / wmem_max).
struct BufferSize {
    int requested = 0;
    int granted = 0;
    bool Capped() const { return granted < requested; }
};

enum class SendStatus { sent, refused, failed };
enum class WaitStatus { ready, timed_out, interrupted };

class UdpSocket {
public:
    // Resolves HOST:PORT and connects to it, so that a datagram the peer refuses is reported.
    static UdpSocket Connect(const std::string& target);
    // Binds PORT (0: the system picks one) of a local address.
    static UdpSocket Bind(const std::string& address, int port);

    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    int fd() const { return fd_; }
    // The peer of a connected socket, or the local address of a bound one, as AddressText.
    const std::string& address() const { return address_; }
    int LocalPort() const;

    // The forced variant, tried first, needs privileges; without them the system's cap applies.
    BufferSize SetReceiveBuffer(int bytes);
    BufferSize SetSendBuffer(int bytes);

    // Sends one datagram on a connected socket. A full queue is retried for a few milliseconds;
    // anything else loses the datagram, as the link would.
    SendStatus Send(std::span<const std::uint8_t> datagram);
    // Waits up to timeout_ms for a datagram to read; a signal ends the wait early.
    WaitStatus WaitReadable(int timeout_ms);
    // Reads one datagram into buffer; nothing when a signal came first or none was there.
    std::optional<std::size_t> Receive(std::span<std::uint8_t> buffer);

private:
    UdpSocket(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
    BufferSize SetBuffer(int force_option, int option, int bytes);

    int fd_ = -1;
    std::string address_;
};

} // namespace wyv
