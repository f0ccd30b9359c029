// wyvelle send and wyvelle recv: their options.
#include "commands.h"
#include "transfer.h"
#include "udp.h"
#include "wire.h"

#include <map>
#include <memory>

namespace wyv {

Command AddSendCommand(CLI::App& parent) {
    auto c = std::make_shared<SendConfig>();
    CLI::App* send = parent.add_subcommand("send", "send a file or stdin over UDP");
    send->add_option("target", c->target, "HOST:PORT")->required();
    send->add_option("-i,--input", c->input, "file to send (default stdin)");
    send->add_option("-k,--k", c->k, "data packets per block")
        ->check(CLI::Range(1, kMaxCode))
        ->capture_default_str();
    send->add_option("-m,--m", c->m, "parity packets per block")
        ->check(CLI::Range(1, kMaxCode))
        ->capture_default_str();
    send->add_option("--frame-size", c->frame_size, "bytes per frame")
        ->check(CLI::Range(kTransferHeader + 1, kMaxFrame))
        ->capture_default_str();
    send->add_option("--rate", c->rate_mbps, "pace the wire at this many Mbit/s (0: no pacing)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    send->add_option("--drop", c->drop, "throw away this share of datagrams, to test recovery")
        ->check(CLI::Range(0.0, 0.99))
        ->capture_default_str();
    send->add_option("--seed", c->seed, "seed of --drop")->capture_default_str();
    send->add_option("--stats-json", c->stats_json, "write the statistics as JSON to this file");
    return {send, [c] { return RunSend(*c); }};
}

Command AddRecvCommand(CLI::App& parent) {
    auto c = std::make_shared<RecvConfig>();
    CLI::App* recv =
        parent.add_subcommand("recv", "receive over UDP and write the frames in order");
    recv->add_option("port", c->port, "UDP port (0: any free port)")
        ->required()
        ->check(CLI::Range(0, 65535));
    recv->add_option("--bind", c->bind, "local address to listen on")->capture_default_str();
    recv->add_option("-o,--output", c->output, "file to write (default stdout)");
    recv->add_option("--fill", c->fill,
                     "zeros: write zeros for the bytes of missing frames, so that every byte "
                     "keeps its offset (default none: leave them out)")
        ->transform(CLI::CheckedTransformer(
            std::map<std::string, Fill>{{"none", Fill::none}, {"zeros", Fill::zeros}}))
        ->capture_default_str();
    recv->add_option("--idle-timeout", c->idle_timeout_s,
                     "stop after this many seconds without a datagram")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    recv->add_option("--stats-json", c->stats_json, "write the statistics as JSON to this file");
    recv->add_option("--port-file", c->port_file, "write the bound port number to this file");
    return {recv, [c] { return RunRecv(*c); }};
}

} // namespace wyv
