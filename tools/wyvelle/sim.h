// The loss simulator: frames through the encoder, a simulated channel and the decoder, and what
// came out the other end.
#pragma once

#include "channel.h"
#include "frames.h"
#include "sim_tally.h"
#include "wire.h"

#include <wyvelle/wyvelle.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wyv {

struct SimConfig {
    int k = kDefaultK;
    int m = kDefaultM;
    VideoShape shape;
    double duration_s = 60;
    std::size_t frame_count = 0; // overrides the duration when nonzero
    std::string trace_path;      // frame sizes from a file instead of the shape
    ChannelConfig channel;
    bool flush_each_frame = false; // push each frame's tail out at once instead of waiting
    std::uint32_t latency_ms = 0;  // the sender's latency bound; 0: none
    // The receiver's bound (0: none). Unset, it is the sender's plus a millisecond: parity that
    // the sender's flush sends at its deadline arrives at that same moment, and a receiver bound
    // no longer than the sender's would give up the gap it repairs.
    std::optional<std::uint32_t> receiver_latency_ms;
    bool full_blocks = false; // a block closed early sends its filler units too
    // The datagram trailer both ends use: "none", "crc" (the checksum) or "mac" (a key of the
    // run's, drawn from its seed).
    std::string trailer = "none";
    bool stream_header = true; // both ends use the stream header
    // Both ends cut packets short and pad them again (with the stream header only).
    bool trim_packets = true;
    // Blocks closed short send all m parity packets, not as many as their size asks for.
    bool all_parity = false;

    std::uint32_t ReceiverLatency() const {
        return receiver_latency_ms ? *receiver_latency_ms : latency_ms ? latency_ms + 1 : 0;
    }
};

struct SimResult {
    SimConfig config;
    std::string frames_source;
    double stream_seconds = 0;
    std::uint64_t frame_bytes = 0;

    // The simulator's own check of every frame it submitted.
    std::uint64_t frames_sent = 0;
    std::uint64_t frames_delivered = 0; // intact
    std::uint64_t frames_corrupted = 0; // handed out, but not the bytes that were sent
    std::uint64_t frames_dropped = 0;
    std::uint64_t frames_unidentified = 0;       // handed out, matching no frame sent
    std::uint64_t frames_damaged_by_channel = 0; // frames that lost or had damaged a datagram

    // What the channel did, and what it did to which kind of datagram (the simulator's record of
    // what each datagram carried).
    ChannelStats channel;
    std::uint64_t data_packets_lost = 0;
    std::uint64_t parity_packets_lost = 0;
    std::uint64_t filler_units_sent = 0; // data packets that carried no piece
    std::uint64_t bare_bytes = 0;        // of datagrams that carried no frame byte

    // The library's own counters.
    FecEncoderStats encoder{};
    FecDecoderStats decoder{};
    // The decoder's report over the whole run: what its receiver saw of the link.
    FecLinkReport link{};

    double channel_loss = 0;        // datagrams lost / datagrams sent
    double residual_frame_loss = 0; // (dropped + corrupted) / sent
    double frame_loss_without_fec = 0;
    double overhead = 0; // wire bytes / frame bytes - 1
    double wire_per_frame_byte = 0;
    double parity_overhead = 0; // parity packets / data packets
    // The bytes of datagrams that carry no frame byte (parity alone, filler units), over the frame
    // bytes: what closing blocks early costs beyond the code's own parity.
    double filler_overhead = 0;
    std::uint64_t parity_only_datagrams = 0;
    double ms_per_packet = 0; // the stream's duration over its datagrams

    // From a frame's submission to the moment the decoder handed it out, in simulated time.
    DelayStats fec_delay_ms;
    // From a frame's submission to the moment its last piece left the sender.
    DelayStats sender_hold_ms;

    double encode_mb_s = 0;
    double decode_mb_s = 0;
    double run_seconds = 0;
};

using ProgressFn = std::function<void(double fraction)>;

// Throws UserError for settings the stream cannot run with.
SimResult RunSim(const SimConfig& config, const ProgressFn& progress = {});

} // namespace wyv
