#include "CompatRows.h"

#include <algorithm>

namespace compat {

namespace {

Row Shape(int k, int m) {
    Row r;
    r.name = "k" + std::to_string(k) + "m" + std::to_string(m);
    r.k = k;
    r.m = m;
    // An original decoder takes a block of one data packet from its first packet, so whatever
    // of an earlier block comes after it is late; a packet moved more places early than this
    // makes 9 late ones in a row. The original encoder's stream fares no better (at m = 1 it
    // carries two packets a datagram, as ours does).
    if (k == 1) {
        r.moveReach = 3;
    }
    return r;
}

// A bound that closes a block at every frame: frames 10 ms apart, the sender's bound 5 ms.
Row Bounded(int k, int m, int shortBlocks) {
    Row r = Shape(k, m);
    r.name += shortBlocks == 0 ? "_bound_fillers" : "_bound";
    r.intervalMs = 10;
    r.events.latencyMs = 5;
    r.events.shortBlocks = shortBlocks;
    if (shortBlocks != 0) {
        r.lossNote = "blocks closed short: their zero units never travel, so an original "
                     "decoder can neither repair a loss in them nor wait for a displaced data "
                     "packet of theirs once the force rule passes them";
    } else if (m > 4) {
        r.lossNote = "a flush sends at most 4 of a full block's parity packets alone (more in a "
                     "row would reach an original decoder's late-run rule), so a block that "
                     "loses more than 4 packets is not repaired";
    }
    return r;
}

void Add(Verdict& sum, const Verdict& v) {
    sum.delivered += v.delivered;
    sum.duplicated += v.duplicated;
    sum.inverted += v.inverted;
    sum.lost += v.lost;
    sum.invented += v.invented;
    sum.restarts += v.restarts;
    if (sum.firstFault.empty()) {
        sum.firstFault = v.firstFault;
    }
}

} // namespace

std::vector<Row> Rows() {
    std::vector<Row> rows;
    // Every shape family: fewer, as many and more parity packets than data packets.
    const int shapes[][2] = {{1, 1},  {1, 2},  {1, 8},   {1, 9},  {1, 32}, {2, 1},  {2, 2},
                             {2, 3},  {2, 16}, {2, 17},  {2, 18}, {2, 32}, {3, 2},  {3, 3},
                             {3, 24}, {3, 25}, {3, 32},  {4, 2},  {4, 4},  {4, 8},  {4, 15},
                             {4, 32}, {8, 4},  {10, 29}, {32, 1}, {32, 8}, {32, 32}};
    for (const auto& s : shapes) {
        rows.push_back(Shape(s[0], s[1]));
    }
    // The latency bound, with blocks closed short and with fillers sent.
    const int bounded[][2] = {{2, 2}, {4, 2}, {8, 4}, {1, 9}, {4, 15}, {32, 8}};
    for (const auto& s : bounded) {
        rows.push_back(Bounded(s[0], s[1], -1));
        rows.push_back(Bounded(s[0], s[1], 0));
    }
    {
        Row r = Shape(8, 4);
        r.name += "_marks";
        r.events.frameMarks = true;
        rows.push_back(r);
    }
    {
        Row r = Shape(4, 2);
        r.name += "_large";
        r.events.largeFrames = true;
        rows.push_back(r);
    }
    for (Trailer t : {Trailer::Crc, Trailer::Mac}) {
        Row r = Shape(8, 4);
        r.name += t == Trailer::Crc ? "_crc" : "_mac";
        r.events.trailer = t;
        rows.push_back(r);
    }
    {
        Row r = Shape(1, 9);
        r.name += "_crc";
        r.events.trailer = Trailer::Crc;
        rows.push_back(r);
    }
    // The stream header, alone and before the MAC, and with a bound.
    for (Trailer t : {Trailer::None, Trailer::Mac}) {
        Row r = Shape(8, 4);
        r.name += t == Trailer::None ? "_stream_header" : "_stream_header_mac";
        r.events.trailer = t;
        r.events.options.emplace_back(WYVELLE_ENC_STREAM_HEADER, 1);
        rows.push_back(r);
    }
    {
        Row r = Bounded(4, 2, 0);
        r.name += "_stream_header";
        r.events.options.emplace_back(WYVELLE_ENC_STREAM_HEADER, 1);
        rows.push_back(r);
    }
    // Packets cut short: whole blocks, blocks closed short (their fillers home or sent), and
    // messages of one size, each closing a block.
    {
        std::vector<Row> cut = {Shape(8, 4), Bounded(8, 4, -1), Bounded(4, 2, 0),
                                Bounded(1, 9, -1)};
        Row messages = Bounded(8, 4, -1);
        messages.name += "_messages";
        messages.minSize = 200;
        messages.maxSize = 200;
        cut.push_back(messages);
        for (Row& r : cut) {
            r.name += "_cut";
            r.events.options.emplace_back(WYVELLE_ENC_STREAM_HEADER, 1);
            r.events.options.emplace_back(WYVELLE_ENC_TRIM_PACKETS, 1);
            r.perfectLossNote = "packets cut short travel in a tail an original decoder ignores, "
                                "or in datagrams it drops whole: to it they are lost, and only "
                                "what its parity rebuilds of them comes out";
            r.lossNote = r.perfectLossNote;
            rows.push_back(r);
        }
    }
    // InitFecEnc on a running encoder: another parity count, another k, and the same values.
    const int reconfig[][4] = {
        {8, 4, 4, 2}, {4, 2, 8, 2}, {1, 9, 8, 4}, {4, 15, 2, 2}, {8, 4, 8, 4}};
    for (const auto& c : reconfig) {
        Row r = Shape(c[0], c[1]);
        r.name += "_to_k" + std::to_string(c[2]) + "m" + std::to_string(c[3]);
        r.events.reconfigAt = r.frames / 2;
        r.events.reconfigK = c[2];
        r.events.reconfigM = c[3];
        if (c[1] != c[3] || c[0] == c[2]) {
            r.faultNote = "a datagram of one stream that arrives among the other's makes an "
                          "original decoder start its engine afresh, for the new parity count or "
                          "for the old, and what the fresh engine rebuilds of a block it had "
                          "partly delivered comes out again";
        }
        if (c[0] == c[2] && c[1] == c[3]) {
            r.lossNote = "a restart with the same k and m numbers blocks from 0 again, which an "
                         "original decoder takes for late packets of the old stream until its "
                         "late-run rule lets the new one in, sooner or later as the old "
                         "stream's last packets fall";
        }
        rows.push_back(r);
    }
    // A flush from the sink in the middle of a frame that fills several units.
    for (int shortBlocks : {-1, 0}) {
        for (const auto& s : {std::pair{8, 4}, std::pair{2, 5}}) {
            Row r = Shape(s.first, s.second);
            r.name += shortBlocks == 0 ? "_sink_flush_fillers" : "_sink_flush";
            r.minSize = 2000;
            r.maxSize = 5000;
            r.frames = 30;
            r.events.shortBlocks = shortBlocks;
            r.events.sinkFlushAt = 13;
            rows.push_back(r);
        }
    }
    return rows;
}

const char* Name(Pattern p) {
    switch (p) {
    case Pattern::None:
        return "none";
    case Pattern::Loss:
        return "loss";
    case Pattern::Moves:
        return "moves";
    }
    return "?";
}

namespace {

using Judgement = Verdict (*)(const std::vector<Bytes>&, const Stream&);

// Runs both streams through the pattern; a is judged by judgeA, b by the reference decoder.
Outcome RunStreams(const Row& row, Pattern pattern, const Stream& a, Judgement judgeA,
                   const Stream& b, const std::vector<std::size_t>* positions) {
    Outcome o;
    // The same bytes judged by the same decoder need judging once.
    const bool same = judgeA == &JudgeByReference && a.datagrams == b.datagrams;
    auto judge = [&](const std::vector<Bytes>& da, const std::vector<Bytes>& db,
                     const std::string& what) {
        const Verdict va = judgeA(da, a);
        const Verdict vb = same ? va : JudgeByReference(db, b);
        Add(o.library, va);
        Add(o.reference, vb);
        ++o.runs;
        o.faultyRuns += va.Sound() ? 0 : 1;
        o.refFaultyRuns += vb.Sound() ? 0 : 1;
        o.losingRuns += va.lost != 0 ? 1 : 0;
        o.refLosingRuns += vb.lost != 0 ? 1 : 0;
        if (!va.Sound() && o.firstFault.empty()) {
            o.firstFault = what + ": " + va.firstFault;
        }
        if (!va.Sound() && vb.Sound() && o.worseRuns++ == 0) {
            o.firstWorse = what + ": " + va.firstFault;
        }
    };
    switch (pattern) {
    case Pattern::None:
        judge(a.datagrams, b.datagrams, "as sent");
        break;
    case Pattern::Loss:
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            judge(Lose(a, row.m, 0.1, seed), Lose(b, row.m, 0.1, seed),
                  "loss seed " + std::to_string(seed));
        }
        break;
    case Pattern::Moves: {
        const long reach = row.moveReach != 0 ? row.moveReach : 2L * (row.k + row.m);
        std::vector<std::size_t> all;
        if (positions == nullptr) {
            for (std::size_t i = 0; i < a.tailStart; ++i) {
                all.push_back(i);
            }
        } else {
            all = *positions;
            // Around the row's event too, where the stream changes.
            for (std::size_t i = a.eventAt < 3 ? 0 : a.eventAt - 3;
                 a.eventAt != static_cast<std::size_t>(-1) && i <= a.eventAt + 3; ++i) {
                if (std::find(all.begin(), all.end(), i) == all.end()) {
                    all.push_back(i);
                }
            }
        }
        for (std::size_t from : all) {
            if (from >= a.tailStart) {
                continue;
            }
            for (long by = -reach; by <= reach; ++by) {
                // The first datagram that arrives is where a decoder starts the stream, and an
                // original one takes everything before its block as late: moving the first one,
                // or one in front of it, starts the stream elsewhere rather than reorders it.
                if (by == 0 || from == 0 || static_cast<long>(from) + by <= 0) {
                    continue;
                }
                // The same move of the other stream: at the same place, or at the same distance
                // from its own event.
                std::size_t theirs = from < b.tailStart ? from : 0;
                const std::size_t none = static_cast<std::size_t>(-1);
                if (a.eventAt != none && b.eventAt != none && from + 3 >= a.eventAt &&
                    from <= a.eventAt + 3 && b.eventAt + from >= a.eventAt) {
                    theirs = b.eventAt + from - a.eventAt;
                }
                judge(Move(a.datagrams, from, by), Move(b.datagrams, theirs, by),
                      "datagram " + std::to_string(from) + " moved by " + std::to_string(by));
            }
        }
        break;
    }
    }
    return o;
}

} // namespace

Outcome Run(const Row& row, Pattern pattern, const std::vector<std::size_t>* positions) {
    return RunStreams(row, pattern, Produce(row, Source::Library), &JudgeByReference,
                      Produce(row, Source::Reference), positions);
}

Outcome RunReverse(const Row& row, Pattern pattern, const std::vector<std::size_t>* positions) {
    const Stream theirs = Produce(row, Source::Reference);
    return RunStreams(row, pattern, theirs, &JudgeByLibrary, theirs, positions);
}

std::vector<std::size_t> MovePositions(const Row& row, std::size_t runs) {
    const std::size_t perPosition =
        2 * static_cast<std::size_t>(row.moveReach != 0 ? row.moveReach : 2 * (row.k + row.m));
    const std::size_t k = static_cast<std::size_t>(row.k);
    const std::size_t m = static_cast<std::size_t>(row.m);
    std::vector<std::size_t> positions;
    if (perPosition * 3 * (k + m) <= runs) {
        // Every position over the first three blocks' worth of datagrams.
        for (std::size_t i = 0; i < 3 * (k + m); ++i) {
            positions.push_back(i);
        }
        return positions;
    }
    for (std::size_t p : {k - 1, k, k + 1, k + m - 1, k + m, 2 * k - 1, 2 * k, 2 * k + m}) {
        if (positions.size() * perPosition >= runs) {
            break;
        }
        if (std::find(positions.begin(), positions.end(), p) == positions.end()) {
            positions.push_back(p);
        }
    }
    return positions;
}

} // namespace compat
