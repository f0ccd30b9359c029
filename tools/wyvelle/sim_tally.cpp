/*
 * Keeps one record per datagram and one per frame, and turns them into totals at the end. Sent
 * appends a datagram's record and returns its index, which Arrived takes later to count the
 * copies; the pieces inside tie each frame to a range of those indices. FrameOut marks frames by
 * their own index. Count only reads the records and changes none, so it can be called at any point
 * of a run.
 */
#include "sim_tally.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace wyv {

DelayStats Summarize(std::vector<double> values) {
    DelayStats s;
    if (values.empty()) {
        return s;
    }
    // Both the percentile and the maximum below are read by position, so they need ascending
    // order.
    std::sort(values.begin(), values.end());
    s.mean =
        std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
    // Nearest rank, turned into an index: 150 values give ceil(148.5) = 149, so index 148, the
    // second largest. A single value gives index 0.
    const std::size_t at =
        static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(values.size()))) - 1;
    s.p99 = values[std::min(at, values.size() - 1)];
    s.max = values.back();
    return s;
}

SimTally::SimTally(std::size_t frame_count, double fps) : fps_(fps), frames_(frame_count) {
    datagrams_.reserve(frame_count * 4 + 16);
}

double SimTally::FrameTime(std::size_t frame) const {
    return static_cast<double>(frame) * 1000.0 / fps_;
}

std::uint64_t SimTally::Sent(const DatagramView& view, double now_ms) {
    const std::uint64_t seq = datagrams_.size();
    DatagramTrack g;
    g.sent_ms = now_ms;
    g.parity = view.has_parity;
    g.data = view.valid && !view.parity_only;
    g.filler = g.data && view.piece_count == 0;
    g.bytes = static_cast<std::uint32_t>(view.bytes);
    datagrams_.push_back(g);
    // An invalid datagram still takes a sequence number, since numbers are positions in
    // datagrams_, but its pieces are not looked at.
    if (view.valid) {
        NotePieces(view, seq);
    }
    return seq;
}

// Which frames a datagram carries: the reference for the loss without FEC.
void SimTally::NotePieces(const DatagramView& view, std::uint64_t seq) {
    for (int i = 0; i < view.piece_count; ++i) {
        const PieceInfo& piece = view.pieces[i];
        // Pieces carry no frame index here, so frames are counted off by their starts. Until the
        // first start current_ is kNone, which the bounds checks reject, as they do starts beyond
        // frame_count.
        if (piece.sub_no == 0) {
            current_ = next_to_start_++;
            if (current_ < frames_.size()) {
                frames_[current_].first_seq = seq;
            }
        }
        if (current_ < frames_.size() && piece.end) {
            frames_[current_].last_seq = seq;
        }
    }
}

// Duplicates add up in copies. A seq that Sent never returned makes at() throw.
void SimTally::Arrived(std::uint64_t seq, bool corrupted) {
    DatagramTrack& g = datagrams_.at(seq);
    ++g.copies;
    if (!corrupted) {
        ++g.clean_copies;
    }
}

void SimTally::FrameOut(std::uint64_t index, bool intact, double now_ms) {
    if (index >= frames_.size()) {
        ++unidentified_;
        return;
    }
    FrameTrack& t = frames_[index];
    if (!intact) {
        t.corrupted = true;
    } else if (t.delivered_ms < 0) {
        t.delivered_ms = now_ms;
    }
}

// A frame whose pieces did not all leave, or one of whose datagrams never came out clean, is
// one the stream would have lost without FEC.
bool SimTally::DamagedByChannel(const FrameTrack& t) const {
    if (t.first_seq == kNone || t.last_seq == kNone) {
        return true;
    }
    // The range includes both ends: a frame sent in datagrams 3 to 5 needs a clean copy of 3, 4
    // and 5.
    for (std::uint64_t s = t.first_seq; s <= t.last_seq; ++s) {
        if (datagrams_[s].clean_copies == 0) {
            return true;
        }
    }
    return false;
}

TallyCounts SimTally::Count() const {
    TallyCounts c;
    c.frames_unidentified = unidentified_;
    for (const DatagramTrack& g : datagrams_) {
        c.filler_units_sent += g.filler;
        // The condition groups as (filler or not data), so parity-only and invalid datagrams count
        // with all their bytes.
        c.bare_bytes += g.filler || !g.data ? g.bytes : 0;
        // Lost means that no copy came out at all; a damaged copy is not a loss here. A datagram
        // with both data and parity counts in both totals.
        c.data_packets_lost += g.copies == 0 && g.data;
        c.parity_packets_lost += g.copies == 0 && g.parity;
    }
    std::vector<double> fec_delay, sender_hold;
    for (std::size_t f = 0; f < frames_.size(); ++f) {
        const FrameTrack& t = frames_[f];
        c.frames_damaged_by_channel += DamagedByChannel(t);
        // Delivery is tested first, so a frame handed out once damaged and once intact counts as
        // delivered only.
        if (t.delivered_ms >= 0) {
            ++c.frames_delivered;
            fec_delay.push_back(t.delivered_ms - FrameTime(f));
            if (t.last_seq != kNone) {
                sender_hold.push_back(datagrams_[t.last_seq].sent_ms - FrameTime(f));
            }
        } else if (t.corrupted) {
            ++c.frames_corrupted;
        } else {
            ++c.frames_dropped;
        }
    }
    c.fec_delay_ms = Summarize(std::move(fec_delay));
    c.sender_hold_ms = Summarize(std::move(sender_hold));
    return c;
}

} // namespace wyv
