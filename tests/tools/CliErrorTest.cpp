// Every mistake a user can make ends with one clear line on stderr and a nonzero exit, never a
// crash.
#include "ToolRunner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

using namespace wyvtest;

namespace {

// Runs the wyvelle tool as a child process with deliberately wrong arguments and checks how it
// fails. A table pairs each argument list with the exit code and a piece of the message it must
// give; ExpectOneLineError runs one entry and checks exit code, stderr and stdout, after
// WithoutBufferNotice has taken out a system-dependent line. The first test writes its faulty
// input files before it builds the table, since the entries refer to them by path. The second
// holds a UDP port open for its whole length, so that the three commands that listen find it
// taken.
struct ErrorCase {
    // What follows the program name, the command first. An empty list is a case of its own: the
    // tool started with no command at all.
    std::vector<std::string> args;
    // In the table below 2 stands for a bad value, a missing option or options that exclude each
    // other, and 1 for a file that cannot be read or written, a host that does not resolve or an
    // address that cannot be bound. Faulty contents differ by option: a bad --trace file gives 1,
    // a bad --fit file gives 2.
    int exit_code;
    std::string message; // part of the one line on stderr
};

// For any user but root the system may cap socket buffers, and the proxies say so as they open
// their sockets, before a later mistake is found: that notice is not the mistake's line.
std::string WithoutBufferNotice(const std::string& err) {
    // Goes through the text line by line and rebuilds it without the notice, so the line count
    // taken afterwards covers the mistake's own output only.
    std::istringstream in(err);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        // A line has to match twice to be dropped: the proxy's prefix at its very start (rfind
        // with position 0 looks nowhere else) and the words about the cap. Any other line under
        // the same prefix is kept and so still fails the caller's checks.
        const bool notice =
            (line.rfind("wyvelle encode: ", 0) == 0 || line.rfind("wyvelle decode: ", 0) == 0) &&
            line.find("the system caps socket buffers") != std::string::npos;
        if (!notice) {
            // getline strips the newline, so it is put back, except after a last line that ended
            // with the text itself. "a\nb" therefore stays "a\nb" and counts one newline, not two;
            // adding one regardless would hide a message that lacks its line end.
            kept += line + (in.eof() ? "" : "\n");
        }
    }
    return kept;
}

// Holds one run to the whole contract: a normal exit with the expected code, one line on stderr
// and nothing on stdout. An ASSERT that fails here returns from this function only, so the caller
// goes on with its next case.
void ExpectOneLineError(const ErrorCase& c) {
    std::string shown;
    for (const auto& a : c.args) {
        shown += a + " ";
    }
    // Puts the full command line into any failure reported below; without it, a failure would not
    // say which of the many table entries it came from.
    SCOPED_TRACE("wyvelle " + shown);
    // The time limit matters for proxies and receivers: one that wrongly accepted its arguments
    // would go on running, and is reported as timed out instead of blocking the test.
    ToolResult r = RunTool(c.args, std::chrono::seconds(30));
    // An ASSERT, not an EXPECT, because a run that ended by a signal or the time limit has no exit
    // code worth comparing. The message tells the two apart.
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Only after the exit code check, whose failure message then still shows stderr as the tool
    // wrote it. The checks below see the filtered text.
    r.err = WithoutBufferNotice(r.err);
    // Counts newlines, not lines: a message without its line end counts 0 and fails, as does a
    // second line with 2.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The error must open with the bare program name. The proxies' notice opens with "wyvelle
    // encode: " or "wyvelle decode: " and would fail here if it were left in.
    EXPECT_EQ(r.err.rfind("wyvelle: ", 0), 0u) << r.err;
    // A substring is enough, so an entry can name just the option, or pin the exact wording where
    // that matters, as in "--k: 33 is not in 1..32".
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A line a person reads at once, not a bound of hundreds of digits.
    EXPECT_LT(r.err.size(), 200u) << r.err;
    // An error must not leak to stdout, where a script would take it for the command's result.
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// Most entries hold a single mistake and are otherwise valid, so that the expected message can
// come from that mistake alone. Where two are present, the entry also fixes which of them is
// reported, since only one line is allowed.
TEST(CliErrors, BadValuesAndFilesEachGiveOneLine) {
    const std::string dir = MakeTempDir("errors");
    WriteFile(dir + "/words.txt", "100\nabc\n");
    // A well-formed number that is too large for a frame; the message must quote the 70000.
    WriteFile(dir + "/huge.txt", "100\n70000\n");
    // Holds only a comment, so as a trace it reads without a syntax error and yet gives no frames.
    WriteFile(dir + "/empty.txt", "# nothing\n");
    // A readable input for send, so that in the entries with a bad target the file cannot be what
    // fails.
    WriteFile(dir + "/data.bin", "some bytes");
    // Well formed, with eight burst counts, but all of them zero: there is nothing to fit a
    // channel to. The entries that add --channel, --loss or --ge-r to it expect the clash of
    // options to be reported, not the empty counts.
    WriteFile(dir + "/nothing.json",
              R"({"stream_datagrams": 0, "stream_lost": 0, "bursts": [0, 0, 0, 0, 0, 0, 0, 0]})");
    // The list has its full length of eight and only its first entry is wrong, so the complaint
    // must be about the value, not the length.
    WriteFile(dir + "/negative.json",
              R"({"stream_datagrams": 10, "stream_lost": 2, "bursts": [-1, 0, 0, 0, 0, 0, 0, 0]})");
    // The counts sit inside a "decoder" object here, unlike in the two files above. The expected
    // message is about the length of bursts, one entry instead of eight, so the nested object has
    // to be found first.
    WriteFile(dir + "/short.json",
              R"({"decoder": {"stream_datagrams": 10, "stream_lost": 2, "bursts": [2]}})");
    // Paths are built from dir, so the files above must exist by the time the cases run. Names
    // such as missing.txt and no/such/dir are never created: they are the mistake under test.
    const std::vector<ErrorCase> cases = {
        {{}, 2, "sim, send, recv, encode or decode"},
        {{"bogus"}, 2, "bogus"},
        {{"sim", "--k", "0"}, 2, "--k"},
        {{"sim", "-k", "33"}, 2, "--k: 33 is not in 1..32"},
        {{"sim", "--m", "0"}, 2, "--m"},
        {{"sim", "-m", "40"}, 2, "--m"},
        {{"sim", "--k", "eight"}, 2, "--k: 'eight' is not a number"},
        {{"sim", "--loss", "1.5"}, 2, "--loss: 1.5 is not in 0..1"},
        {{"sim", "--channel", "bursty"}, 2, "--channel"},
        {{"sim", "--channel", "periodic"}, 2, "--period"},
        {{"sim", "--bitrate", "200000"}, 2, "largest frame"},
        {{"sim", "--trace", dir + "/missing.txt"}, 1, "cannot read frame trace"},
        {{"sim", "--trace", dir}, 1, "directory"},
        {{"sim", "--trace", dir + "/words.txt"}, 1, "line 2"},
        {{"sim", "--trace", dir + "/huge.txt"}, 1, "70000"},
        {{"sim", "--trace", dir + "/empty.txt"}, 1, "no frames"},
        // --fit: a receiver's statistics, and nothing else that sets the channel.
        {{"sim", "--fit", dir + "/missing.json"}, 1, "cannot read"},
        {{"sim", "--fit", dir + "/words.txt"}, 2, "is not JSON"},
        {{"sim", "--fit", dir + "/nothing.json"}, 2, "count no datagram"},
        {{"sim", "--fit", dir + "/negative.json"}, 2, "bursts is not a count"},
        {{"sim", "--fit", dir + "/short.json"}, 2, "bursts is not a list of 8 counts"},
        {{"sim", "--fit", dir + "/empty.txt"}, 2, "is not JSON"},
        {{"sim", "--fit", dir + "/nothing.json", "--channel", "ge"}, 2, "--channel and --fit"},
        {{"sim", "--fit", dir + "/nothing.json", "--loss", "0.1"}, 2, "--loss and --fit"},
        {{"sim", "--fit", dir + "/nothing.json", "--ge-r", "0.1"}, 2, "--ge-r and --fit"},
        {{"sim", "--sweep", "--sweep-km", "4-2"}, 2, "--sweep-km"},
        {{"sim", "--sweep", "--sweep-km", "4:40"}, 2, "--sweep-km"},
        {{"sim", "--sweep", "--sweep-loss", "0.1,x"}, 2, "--sweep-loss: 'x' is not a number"},
        {{"sim", "--sweep", "--sweep-loss", "0.1,1.5"}, 2, "--sweep-loss: 1.5 is not in 0..1"},
        {{"sim", "--latency-ms", "-1"}, 2, "--latency-ms"},
        {{"sim", "--latency-ms", "abc"}, 2, "--latency-ms"},
        {{"sim", "--latency-ms", "2.5"}, 2, "--latency-ms: '2.5' is not a whole number"},
        {{"sim", "--latency-ms", "60001"}, 2, "--latency-ms"},
        {{"sim", "--latency-ms", "4294967296"}, 2, "--latency-ms"},
        {{"sim", "--latency-ms"}, 2, "--latency-ms"},
        {{"sim", "--receiver-latency-ms", "-3"}, 2, "--receiver-latency-ms"},
        {{"sim", "--receiver-latency-ms", "70000"}, 2, "--receiver-latency-ms"},
        {{"sim", "--sweep", "--sweep-latency", "5,x"}, 2, "--sweep-latency: 'x' is not a number"},
        {{"sim", "--sweep", "--sweep-latency", "-5"}, 2, "--sweep-latency"},
        {{"sim", "--sweep", "--sweep-latency", "5,,10"}, 2, "--sweep-latency"},
        {{"sim", "--sweep", "--sweep-latency", "5,10,"}, 2, "--sweep-latency"},
        {{"sim", "--sweep", "--sweep-latency", "2.5"}, 2, "'2.5' is not a whole number"},
        {{"sim", "--sweep", "--sweep-latency", "70000"}, 2, "70000 is not in 0..60000"},
        {{"sim", "--sweep", "--sweep-latency", ""}, 2, "--sweep-latency"},
        {{"sim", "--sweep-latency", "5,10"}, 2, "--sweep"},
        {{"sim", "--sweep", "--sweep-latency", "5", "--latency-ms", "5"}, 2, "--latency-ms"},
        {{"sim", "--sweep", "--sweep-latency", "5", "--sweep-loss", "0.1"}, 2, "--sweep-loss"},
        // A value that is no number says so, and a range reads as its bounds.
        {{"sim", "--fps", "abc"}, 2, "--fps: 'abc' is not a number"},
        {{"sim", "--fps", "0"}, 2, "--fps: 0 is not above 0"},
        {{"sim", "--bitrate", "1e999"}, 2, "--bitrate: '1e999' is not a number"},
        {{"sim", "--duration", "-1"}, 2, "--duration: -1 is not above 0"},
        {{"sim", "--frames", "0"}, 2, "--frames: 0 is not in 1..1000000000"},
        {{"sim", "--loss", "x"}, 2, "--loss: 'x' is not a number"},
        {{"sim", "--jitter", "2"}, 2, "--jitter: 2 is not in 0..0.99"},
        {{"sim", "--gop", "1.5"}, 2, "--gop: '1.5' is not a whole number"},
        {{"sim", "--seed", "x"}, 2, "--seed: 'x' is not a whole number"},
        {{"sim", "--seed", "18446744073709551616"}, 2, "fits 64 bits"},
        {{"send", "127.0.0.1:5000", "--rate", "-1"}, 2, "--rate: -1 is not 0 or more"},
        {{"send", "127.0.0.1:5000", "--rate", "fast"}, 2, "--rate: 'fast' is not a number"},
        {{"send", "127.0.0.1:5000", "--frame-size", "24"},
         2,
         "--frame-size: 24 is not in 25..63388"},
        {{"send", "127.0.0.1:5000", "--repeat", "0"}, 2, "--repeat: 0 is not in 1..1000000"},
        {{"send", "127.0.0.1:5000", "--repeat", "2", "--carousel"},
         2,
         "--repeat excludes --carousel"},
        {{"recv", "x"}, 2, "port: 'x' is not a number"},
        {{"recv", "0", "--idle-timeout", "0"}, 2, "--idle-timeout: 0 is not above 0"},
        {{"recv", "0", "--fill", "ones"}, 2, "--fill"},
        // The sweep's options mean nothing without --sweep.
        {{"sim", "--sweep-loss", "0.1"}, 2, "--sweep-loss requires --sweep"},
        {{"sim", "--sweep-km", "4:2"}, 2, "--sweep-km requires --sweep"},
        {{"sim", "--target", "0.05"}, 2, "--target requires --sweep"},
        {{"sim", "--svg", dir + "/plot.svg"}, 2, "--svg requires --sweep"},
        // Channel parameters that make no sense.
        {{"sim", "--channel", "ge", "--ge-r", "0"},
         2,
         "--ge-r 0 would keep the channel in its bad"},
        {{"sim", "--channel", "ge", "--ge-bad-loss", "0.1", "--ge-good-loss", "0.2"},
         2,
         "--ge-bad-loss is below --ge-good-loss"},
        {{"sim", "--ge-p", "0.1"}, 2, "--ge-p applies to --channel ge only"},
        {{"sim", "--channel", "ge", "--loss", "0.1"},
         2,
         "--loss applies to --channel uniform only"},
        {{"sim", "--channel", "none", "--loss", "0.1"}, 2, "--loss applies to --channel uniform"},
        {{"sim", "--period", "5"}, 2, "--period applies to --channel periodic only"},
        {{"sim", "--sweep", "--loss", "0.1"}, 2, "--loss is set by the sweep over losses"},
        {{"sim", "--sweep", "--channel", "ge", "--ge-p", "0.1"}, 2, "--ge-p is set by the sweep"},
        {{"sim", "--frames", "10", "--json-out", dir + "/no/such/dir/r.json", "--no-progress"},
         1,
         "cannot write"},
        {{"send"}, 2, "target"},
        {{"send", "localhost", "-i", dir + "/data.bin"}, 2, "bad address"},
        {{"send", ":5000", "-i", dir + "/data.bin"}, 2, "host"},
        {{"send", "127.0.0.1:99999", "-i", dir + "/data.bin"}, 2, "bad port"},
        {{"send", "127.0.0.1:0", "-i", dir + "/data.bin"}, 2, "bad port"},
        {{"send", "127.0.0.1:http", "-i", dir + "/data.bin"}, 2, "bad port"},
        {{"send", "[::1:5000", "-i", dir + "/data.bin"}, 2, "bad address"},
        {{"send", "no-such-host.invalid:5000", "-i", dir + "/data.bin"}, 1, "cannot resolve"},
        {{"send", "127.0.0.1:5000", "-i", dir + "/missing.bin"}, 1, "cannot read"},
        {{"send", "127.0.0.1:5000", "-i", dir}, 1, "directory"},
        {{"send", "127.0.0.1:5000", "-k", "0"}, 2, "--k"},
        {{"send", "127.0.0.1:5000", "-m", "33"}, 2, "--m"},
        {{"send", "127.0.0.1:5000", "--frame-size", "70000"}, 2, "--frame-size"},
        {{"send", "127.0.0.1:5000", "--drop", "1"}, 2, "--drop"},
        {{"encode"}, 2, "--listen"},
        {{"encode", "--listen", "127.0.0.1:0"}, 2, "--to"},
        {{"encode", "--listen", "localhost", "--to", "127.0.0.1:5000"}, 2, "bad address"},
        {{"encode", "--listen", "127.0.0.1:70000", "--to", "127.0.0.1:5000"}, 2, "bad port"},
        {{"encode", "--listen", "[::1:0", "--to", "127.0.0.1:5000"}, 2, "bad address"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:0"}, 2, "bad port"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "no-such-host.invalid:5000"},
         1,
         "cannot resolve"},
        {{"encode", "--listen", "999.1.1.1:0", "--to", "127.0.0.1:5000"}, 1, "bind address"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "-k", "0"}, 2, "--k"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "-k", "33"}, 2, "--k"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "-m", "0"}, 2, "--m"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "-m", "x"},
         2,
         "--m: 'x' is not a number"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "-m", "33"},
         2,
         "--m: 33 is not in 1..32"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "--seed", "x"},
         2,
         "--seed: 'x' is not a whole number"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "--status-interval", "0"},
         2,
         "--status-interval: 0 is not above 0"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "--drop", "1"},
         2,
         "--drop"},
        // --drop's models: each with its own parameters, checked as sim checks them.
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "--drop-model", "bursty"},
         2,
         "--drop-model"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "--ge-p", "0.1"},
         2,
         "--drop-model ge only"},
        {{"decode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "--drop-model", "ge",
          "--drop", "0.1"},
         2,
         "--drop applies to --drop-model uniform only"},
        {{"decode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "--drop-model", "ge",
          "--ge-r", "0"},
         2,
         "--ge-r 0"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "--drop-model", "ge",
          "--ge-bad-loss", "0.1", "--ge-good-loss", "0.2"},
         2,
         "--ge-bad-loss is below"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "--drop-model", "ge",
          "--ge-p", "1.5"},
         2,
         "--ge-p: 1.5 is not in 0..1"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "--latency-ms", "60001"},
         2,
         "--latency-ms: 60001 is not in 0..60000"},
        {{"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "--stats-json",
          dir + "/no/such/dir/s.json", "--status-interval", "0.01"},
         1,
         "cannot write"},
        {{"decode", "--to", "127.0.0.1:5000"}, 2, "--listen"},
        {{"decode", "--listen", "127.0.0.1", "--to", "127.0.0.1:5000"}, 2, "bad address"},
        {{"decode", "--listen", "127.0.0.1:0", "--to", "[::1]:"}, 2, "bad port"},
        {{"decode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "-k", "8"}, 2, "-k"},
        {{"decode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "--drop", "-0.1"},
         2,
         "--drop: -0.1 is not in 0..0.99"},
        {{"decode", "--listen", ":", "--to", "127.0.0.1:5000"}, 2, "bad port ''"},
        {{"decode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "--latency-ms", "-1"},
         2,
         "--latency-ms"},
        {{"decode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:5000", "--port-file",
          dir + "/no/such/dir/port"},
         1,
         "cannot write"},
        {{"recv"}, 2, "port"},
        {{"recv", "70000"}, 2, "port"},
        {{"recv", "-1"}, 2, ""},
        {{"recv", "0", "--bind", "999.1.1.1"}, 1, "bind address"},
        {{"recv", "0", "--bind", "127.0.0.1", "-o", dir + "/no/such/dir/out.bin"},
         1,
         "cannot write"},
    };
    // One process per entry, one after the other. A failing entry does not stop the rest, so a
    // single run shows every mistake that is reported wrongly.
    for (const auto& c : cases) {
        ExpectOneLineError(c);
    }
    // Comes after the last case, as the entries read their files from this directory while they
    // run.
    RemoveTree(dir);
}

// Takes a port with a socket of its own, then starts recv, encode and decode on the same loopback
// address and port. Each must report it as in use with exit code 1.
TEST(CliErrors, PortInUse) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // Zeroed, so sin_port is 0 and the system picks a free port. A fixed number could already be
    // taken on the machine, and the bind below would fail.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // getsockname reads this as the room available and writes back the size used, so it must be
    // set before the call.
    socklen_t len = sizeof addr;
    // Overwrites addr with the address really bound; until then its port is still the 0 that was
    // asked for.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The port is stored in network byte order. Without ntohs a little-endian machine would read
    // 5000 (0x1388) as 34835 (0x8813), and the tool would be sent to a different port.
    const std::string port = std::to_string(ntohs(addr.sin_port));
    ExpectOneLineError({{"recv", port, "--bind", "127.0.0.1", "--idle-timeout", "1"}, 1, "in use"});
    // The proxies go through the same check as recv. Their --to address is valid and needs no
    // listener, so the occupied --listen port is the one thing wrong.
    for (const char* proxy : {"encode", "decode"}) {
        ExpectOneLineError(
            {{proxy, "--listen", "127.0.0.1:" + port, "--to", "127.0.0.1:5000"}, 1, "in use"});
    }
    // Closed only after the last run: the port is taken just as long as this socket is open.
    close(fd);
}

} // namespace
