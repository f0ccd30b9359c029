// wyvelle send and wyvelle recv: their options.
#include "commands.h"
#include "options.h"
#include "transfer.h"
#include "udp.h"
#include "wire.h"

#include <memory>

namespace wyv {

// Declares the options of the send and recv subcommands and ties them to the fields of a heap-held
// options object, which CLI11 fills in place while parsing. Both ends get their trailer and stream
// header options from one helper, since a sender and a receiver must agree on them. Each builder
// returns its subcommand with a callback that hands the filled config to RunSend or RunRecv, so
// the callback has to run after parsing.
void AddTrailerOptions(CLI::App* app, std::string& trailer, std::string& key_file,
                       bool& no_stream_header) {
    app->add_flag("--no-stream-header", no_stream_header,
                  "leave out the stream header (identity, sequence number, bound), as a peer "
                  "without it speaks; both ends must agree");
    // Not giving the option leaves the string empty, which passes because the check runs only on a
    // value that was given. The configs read empty as mac with a key file and as none without, so
    // showing or storing a default here would lose that difference.
    app->add_option("--trailer", trailer,
                    "what ends every datagram: none, crc (a checksum: damaged datagrams are "
                    "dropped as losses) or mac (a MAC under --key-file: forged ones are too); "
                    "both ends must agree")
        ->check(CLI::IsMember({"none", "crc", "mac"}));
    AddFileOption(app, "--key-file", key_file,
                  "the shared key of the MAC trailer: 32 hexadecimal digits; implies "
                  "--trailer mac");
}

// The help shows as defaults whatever k and m hold on entry, so the caller must have set them
// before this call.
void AddCodeOptions(CLI::App* app, int& k, int& m) {
    app->add_option("-k,--k", k, "data packets per block")
        ->check(WholeIn(1, kMaxCode))
        ->capture_default_str();
    app->add_option("-m,--m", m, "parity packets per block")
        ->check(WholeIn(1, kMaxCode))
        ->capture_default_str();
}

Command AddSendCommand(CLI::App& parent) {
    // The options keep references into this object and are written after this function has
    // returned. The callback's copy of the pointer is then its only owner, so the returned Command
    // must stay alive through parsing.
    auto c = std::make_shared<SendConfig>();
    CLI::App* send = parent.add_subcommand(
        "send",
        "send a file or stdin over UDP, announced with its size and digest, once or in passes");
    send->add_option("target", c->target, "HOST:PORT")->required();
    AddFileOption(send, "-i,--input", c->input, "file to send (default stdin)");
    AddCodeOptions(send, c->k, c->m);
    // The lower bound leaves room for one byte of data after the transfer header. With the 16
    // bytes that header takes, the default frame of 8192 carries 8176 bytes of the file.
    send->add_option("--frame-size", c->frame_size, "bytes per frame")
        ->check(WholeIn(kTransferHeader + 1, kMaxFrame))
        ->capture_default_str();
    send->add_option("--rate", c->rate_mbps, "pace the wire at this many Mbit/s (0: no pacing)")
        ->check(NotNegative())
        ->capture_default_str();
    send->add_option("--drop", c->drop, "throw away this share of datagrams, to test recovery")
        ->check(NumberIn(0, 0.99))
        ->capture_default_str();
    send->add_option("--seed", c->seed, "seed of --drop")->check(Seed())->capture_default_str();
    AddFileOption(send, "--stats-json", c->stats_json, "write the statistics as JSON to this file");
    // The pointer is kept so that --carousel can exclude this option: giving both is a parse
    // error, while the default of one pass does not count as given.
    CLI::Option* repeat =
        send->add_option("--repeat", c->repeat,
                         "send the file this many times: recv fills what a pass missed from the "
                         "next, and leaves once its copy is whole")
            ->check(WholeIn(1, 1000000))
            ->capture_default_str();
    send->add_flag("--carousel", c->carousel, "send the file again and again, until stopped")
        ->excludes(repeat);
    AddTrailerOptions(send, c->trailer, c->key_file, c->no_stream_header);
    return {send, [c] { return RunSend(*c); }};
}

Command AddRecvCommand(CLI::App& parent) {
    // The fill mode is parsed as a word and turned into the enum later, so the word needs a place
    // that lives as long as the config.
    struct Options {
        RecvConfig config;
        std::string fill = "none";
    };
    auto o = std::make_shared<Options>();
    RecvConfig* c = &o->config;
    CLI::App* recv = parent.add_subcommand(
        "recv", "receive what wyvelle send sends, on 127.0.0.1 unless --bind says otherwise (and "
                "then --key-file keeps out whoever lacks the key)");
    recv->add_option("port", c->port, "UDP port (0: any free port)")
        ->required()
        ->check(WholeIn(0, 65535));
    recv->add_option("--bind", c->bind,
                     "local address to listen on: this machine only by default; 0.0.0.0 takes "
                     "datagrams from anywhere, and then --key-file keeps out whoever lacks the key")
        ->capture_default_str();
    AddFileOption(recv, "-o,--output", c->output, "file to write (default stdout)");
    recv->add_option("--fill", o->fill,
                     "what stands in for the bytes of missing frames: none leaves them out, "
                     "zeros keeps every other byte at its offset")
        ->check(CLI::IsMember({"none", "zeros"}))
        ->capture_default_str();
    recv->add_option("--idle-timeout", c->idle_timeout_s,
                     "stop after this many seconds without a datagram")
        ->check(Positive())
        ->capture_default_str();
    AddFileOption(recv, "--stats-json", c->stats_json, "write the statistics as JSON to this file");
    AddFileOption(recv, "--port-file", c->port_file, "write the bound port number to this file");
    AddTrailerOptions(recv, c->trailer, c->key_file, c->no_stream_header);
    // The callback captures o and not c, because c is a bare pointer into o and would not keep it
    // alive. The word becomes a Fill here, after parsing; IsMember has limited it to two values,
    // so whatever is not zeros means none.
    return {recv, [o] {
                o->config.fill = o->fill == "zeros" ? Fill::zeros : Fill::none;
                return RunRecv(o->config);
            }};
}

} // namespace wyv
