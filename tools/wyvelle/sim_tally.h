// What a simulated run did, counted from its events alone: what each datagram carried when it
// entered the channel, which copies of it came out, and when the decoder handed out each frame.
// No library and no I/O, so that every rule can be checked against a hand-made run.
#pragma once

#include "wire.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace wyv {

struct DelayStats {
    double mean = 0;
    double p99 = 0;
    double max = 0;
};

// Mean, 99th percentile (nearest rank) and maximum; all zero for no values.
DelayStats Summarize(std::vector<double> values);

struct TallyCounts {
    std::uint64_t frames_delivered = 0; // intact, at least once
    std::uint64_t frames_corrupted = 0; // handed out, but never with the bytes that were sent
    std::uint64_t frames_dropped = 0;   // never handed out
    std::uint64_t frames_unidentified = 0;
    std::uint64_t frames_damaged_by_channel = 0; // a datagram of theirs lost or damaged
    std::uint64_t data_packets_lost = 0;
    std::uint64_t parity_packets_lost = 0;
    std::uint64_t filler_units_sent = 0; // data packets that carried no piece
    std::uint64_t bare_bytes = 0;        // of datagrams that carry no frame byte
    DelayStats fec_delay_ms;             // from submission to delivery
    DelayStats sender_hold_ms;           // from submission to the send of the frame's last piece
};

class SimTally {
public:
    // Frame f of frame_count is submitted at f * 1000 / fps ms.
    SimTally(std::size_t frame_count, double fps);

    double FrameTime(std::size_t frame) const;
    // A datagram entered the channel at now_ms; frames start at pieces numbered 0, in order.
    // Returns its sequence number.
    std::uint64_t Sent(const DatagramView& view, double now_ms);
    // A copy of datagram seq came out of the channel.
    void Arrived(std::uint64_t seq, bool corrupted);
    // The decoder handed out a frame that names index; intact when its bytes are the ones sent.
    void FrameOut(std::uint64_t index, bool intact, double now_ms);
    // The decoder handed out something that names no frame.
    void Unidentified() { ++unidentified_; }

    TallyCounts Count() const;

private:
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

    struct FrameTrack {
        std::uint64_t first_seq = kNone;
        std::uint64_t last_seq = kNone;
        double delivered_ms = -1; // first intact delivery; negative: never
        bool corrupted = false;
    };
    struct DatagramTrack {
        double sent_ms = 0;
        std::uint32_t copies = 0;
        std::uint32_t clean_copies = 0;
        bool parity = false;
        bool data = false;
        bool filler = false;
        std::uint32_t bytes = 0;
    };

    void NotePieces(const DatagramView& view, std::uint64_t seq);
    bool DamagedByChannel(const FrameTrack& t) const;

    double fps_;
    std::vector<FrameTrack> frames_;
    std::vector<DatagramTrack> datagrams_;
    std::uint64_t next_to_start_ = 0;
    std::uint64_t current_ = kNone; // the frame the last piece belonged to
    std::uint64_t unidentified_ = 0;
};

} // namespace wyv
