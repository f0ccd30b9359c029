/*
 * Supplies what both proxies need around their datagram loop: a bound and a connected socket,
 * short waits, a status line on stderr, a statistics file and a loss model for testing.
 * AddProxyCommand binds the command line to a ProxyConfig, which OpenProxySockets and DropChannel
 * read afterwards. StatusLine takes the time from its caller: DueInMs can bound the next wait, and
 * Show sets when the following line is due. Waits are cut into slices so that a loop gets back to
 * StopRequested even when nothing arrives.
 */
#include "proxy_common.h"

#include "commands.h"
#include "config_file.h"
#include "errors.h"
#include "files.h"
#include "options.h"
#include "signals.h"

#include <CLI/CLI.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace wyv {
namespace {

// What a burst at a few Gbit/s fills while the pump is busy elsewhere.
constexpr int kWantedBuffer = 32 << 20;

} // namespace

ProxySockets OpenProxySockets(const ProxyConfig& config, const char* who) {
    const HostPort local = SplitHostPort(config.listen, true);
    ProxySockets s{UdpSocket::Bind(local.host, std::stoi(local.port)),
                   UdpSocket::Connect(config.to)};
    const BufferSize in = s.in.SetReceiveBuffer(kWantedBuffer);
    const BufferSize out = s.out.SetSendBuffer(kWantedBuffer);
    // Linux doubles a requested buffer size for its own bookkeeping and reports the doubled
    // figure, so half of it is compared with the request. The message divides by 2048 to halve and
    // convert to KiB at once: 425984 granted reads as 208 KiB.
    s.in_buffer = in.granted / 2;
    if (in.granted / 2 < kWantedBuffer || out.granted / 2 < kWantedBuffer) {
        std::fprintf(stderr,
                     "wyvelle %s: the system caps socket buffers at %d KiB to receive and %d KiB "
                     "to send (asked for %d KiB): bursts beyond that are lost in the kernel; "
                     "raise net.core.rmem_max and net.core.wmem_max, or run as root\n",
                     who, in.granted / 2048, out.granted / 2048, kWantedBuffer / 1024);
    }
    // Both sockets exist by now, so whoever waits for this file finds the port bound, and a
    // requested port 0 has become the number the system picked.
    if (!config.port_file.empty()) {
        ReplaceTextFile(config.port_file, std::to_string(s.in.LocalPort()) + "\n");
    }
    return s;
}

// False covers more than a timeout, and may come long before timeout_ms has passed, so callers
// have to loop and look at StopRequested and the clock themselves.
bool WaitForDatagrams(UdpSocket& in, int timeout_ms) {
    // No limit (-1) and 1000 both become 250, while 40 stays 40 and 0 only polls.
    const int bounded = timeout_ms < 0 || timeout_ms > 250 ? 250 : timeout_ms;
    return in.WaitReadable(bounded) == WaitStatus::ready;
}

bool StopRequested() {
    return StopSignals::Caught() != 0;
}

// Members are initialized in the order they are declared, and each step here needs the one before:
// tty_ picks the default interval, and interval_ sets next_. An interval of 0 or less selects that
// default, and the first line comes one interval after construction.
StatusLine::StatusLine(const char* who, double interval_s)
    : who_(who), tty_(isatty(STDERR_FILENO) != 0),
      interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(interval_s > 0 ? interval_s : (tty_ ? 1.0 : 5.0)))),
      next_(std::chrono::steady_clock::now() + interval_) {}

// The cast to milliseconds truncates, so 1 is added: with 0.4 ms left the result is 1, not 0. A
// caller that waits this long then does not spin with zero timeouts just before the line is due.
int StatusLine::DueInMs(std::chrono::steady_clock::time_point now) const {
    if (now >= next_) {
        return 0;
    }
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next_ - now).count() + 1);
}

// The next line is timed from now rather than from the missed due time, so a late line delays the
// following ones instead of bunching them.
void StatusLine::Show(const std::string& text, std::chrono::steady_clock::time_point now) {
    if (tty_) {
        // A line longer than the terminal would wrap, and the next one could not redraw it.
        std::string line = std::string(who_) + ": " + text;
        winsize ws{};
        // The width is used only if the call works and reports more than one column, since a
        // terminal may report 0. One column stays free: at 80 columns, a line of 80 bytes or more
        // is cut to 79.
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 &&
            line.size() >= ws.ws_col) {
            line.resize(ws.ws_col - 1);
        }
        // The carriage return and the erase sequence clear what a longer line left behind. No
        // newline follows, so the cursor stays on the line that the next Show redraws.
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        shown_ = true;
    } else {
        std::fprintf(stderr, "%s: %s\n", who_, text.c_str());
    }
    std::fflush(stderr);
    next_ = now + interval_;
}

// A status line still on the terminal is erased first. The warning ends in a newline, so the
// cursor then stands on a fresh line and shown_ is cleared. The due time of the next status line
// is left alone.
void StatusLine::Warn(const std::string& text) {
    std::fprintf(stderr, "%s%s: warning: %s\n", shown_ ? "\r\033[K" : "", who_, text.c_str());
    std::fflush(stderr);
    shown_ = false;
}

std::string PeerRefusedText(Warning w, const std::string& address, std::uint64_t refused,
                            const char* peer) {
    switch (w) {
    case Warning::none:
        break;
    case Warning::ended:
        return address + " takes datagrams again";
    // Both cases share one text; the growing count tells a lasting refusal from a new one.
    case Warning::started:
    case Warning::lasting:
        return address + " refuses datagrams (" + std::to_string(refused) +
               " so far): nothing listens there; is " + peer + " running?";
    }
    return {};
}

void StatusLine::Finish(const std::string& text) {
    if (shown_) {
        std::fprintf(stderr, "\r\033[K");
    }
    std::fprintf(stderr, "%s: %s\n", who_, text.c_str());
    std::fflush(stderr);
}

// The unit is chosen before rounding, so 999.6 prints as 1000 and not as 1.0k.
std::string FormatCount(double v) {
    char buf[32];
    if (v >= 1e6) {
        std::snprintf(buf, sizeof buf, "%.2fM", v / 1e6);
    } else if (v >= 1e3) {
        std::snprintf(buf, sizeof buf, "%.1fk", v / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f", v);
    }
    return buf;
}

// There is no unit below kbit/s: 2400 gives 2 kbit/s and 400 gives 0 kbit/s.
std::string FormatBits(double v) {
    char buf[32];
    if (v >= 1e9) {
        std::snprintf(buf, sizeof buf, "%.2f Gbit/s", v / 1e9);
    } else if (v >= 1e6) {
        std::snprintf(buf, sizeof buf, "%.1f Mbit/s", v / 1e6);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f kbit/s", v / 1e3);
    }
    return buf;
}

void WriteStatsFile(const std::string& path, const nlohmann::json& j) {
    if (!path.empty()) {
        ReplaceTextFile(path, j.dump(2) + "\n");
    }
}

ChannelConfig DropChannel(const ProxyConfig& c) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(c.drop >= 0 && c.drop < 1)) {
        throw UserError("--drop must lie in [0, 1)", 2);
    }
    ChannelConfig ch;
    const bool ge = c.drop_model == "ge";
    if (!ge) {
        // Settings of the other model are refused rather than ignored. The test is whether a value
        // was given, so an explicit 0 counts as well.
        for (const auto* given : {&c.ge_p, &c.ge_r, &c.ge_bad_loss, &c.ge_good_loss}) {
            if (given->has_value()) {
                throw UserError("the --ge-* options apply to --drop-model ge only", 2);
            }
        }
        ch.model = c.drop > 0 ? LossModel::uniform : LossModel::none;
        ch.loss = c.drop;
        return ch;
    }
    if (c.drop > 0) {
        throw UserError("--drop applies to --drop-model uniform only: with ge, --ge-p and --ge-r "
                        "set the loss",
                        2);
    }
    ch.model = LossModel::gilbert;
    // ch still holds its own defaults here, so an option left out keeps them. The check below sees
    // the merged set, defaults included.
    ch.ge_p = c.ge_p.value_or(ch.ge_p);
    ch.ge_r = c.ge_r.value_or(ch.ge_r);
    ch.ge_bad_loss = c.ge_bad_loss.value_or(ch.ge_bad_loss);
    ch.ge_good_loss = c.ge_good_loss.value_or(ch.ge_good_loss);
    if (const std::string error = GilbertError(ch); !error.empty()) {
        throw UserError(error, 2);
    }
    return ch;
}

// The options hold references into c and fill it during parsing, so c has to outlive the parse.
CLI::App* AddProxyCommand(CLI::App& app, const char* name, const char* description, ProxyConfig& c,
                          const char* listen_help, const char* to_help, const char* drop_help,
                          const char* latency_help) {
    CLI::App* sub = app.add_subcommand(name, description);
    sub->add_option("--listen", c.listen, listen_help)->required();
    sub->add_option("--to", c.to, to_help)->required();
    sub->add_option("--latency-ms", c.latency_ms, latency_help)
        ->check(WholeIn(0, kMaxLatencyMs))
        ->capture_default_str();
    sub->add_option("--drop", c.drop, drop_help)->check(NumberIn(0, 0.99))->capture_default_str();
    sub->add_option("--drop-model", c.drop_model,
                    "how --drop loses: uniform (each datagram with chance --drop) or ge (in "
                    "bursts, as sim's --channel ge, with its --ge-p, --ge-r, --ge-bad-loss and "
                    "--ge-good-loss)")
        ->check(CLI::IsMember({"uniform", "ge"}))
        ->capture_default_str();
    // These four stay empty unless given, which is how DropChannel tells an omitted option from
    // one set to its default.
    sub->add_option("--ge-p", c.ge_p, "--drop-model ge: chance good -> bad (default 0.01)")
        ->check(NumberIn(0, 1));
    sub->add_option("--ge-r", c.ge_r, "--drop-model ge: chance bad -> good (default 0.25)")
        ->check(NumberIn(0, 1));
    sub->add_option("--ge-bad-loss", c.ge_bad_loss, "--drop-model ge: loss in the bad state (1)")
        ->check(NumberIn(0, 1));
    sub->add_option("--ge-good-loss", c.ge_good_loss, "--drop-model ge: loss in the good state (0)")
        ->check(NumberIn(0, 1));
    sub->add_option("--seed", c.seed, "seed of --drop")->check(Seed())->capture_default_str();
    AddFileOption(sub, "--stats-json", c.stats_json,
                  "write the statistics as JSON to this file (every status line and at the end)");
    AddFileOption(sub, "--port-file", c.port_file, "write the bound listening port to this file");
    // The stored 0 stands for a choice made by StatusLine, so the help describes the default in
    // words instead of showing the captured value.
    sub->add_option("--status-interval", c.status_interval_s,
                    "seconds between status lines (default: 1 on a terminal, 5 on a log)")
        ->check(Positive());
    AddTrailerOptions(sub, c.trailer, c.key_file, c.no_stream_header);
    AddConfigOption(app, sub);
    return sub;
}

} // namespace wyv
