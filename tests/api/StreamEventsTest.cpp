// Streams through whatever the sender and the network do: restarts, changes of k and m, replays,
// reordering, stray datagrams, re-entrant sinks, refused frames, losses across a frame-number
// wrap and at the very end of a stream. Every row of the table is one stream; the decoder must
// deliver every recoverable frame once, in order, byte for byte, and nothing else (see
// StreamHarness.h for what recoverable means and how streams end).

#include "StreamHarness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <tuple>

using namespace wyt;
using namespace wyt::stream;

namespace {

enum class End {
    Cut,      // switch at once: the open unit is lost, and the frame in it
    Flush,    // a frame of length 0 with flag 1 sends the open unit first
    Boundary, // flushed, then frames of one unit until the last block is full
    Inside,   // flushed, and the last block is not full
};

struct Segment {
    Start start = Start::Fresh; // how this stream begins (the first one always afresh)
    int k = 8, m = 4;
    int frames = 0;
    Sizes sizes = Sizes::Mixed;
    std::size_t size = 0; // every frame this long when set
    End end = End::Cut;
    int flagEvery = 0; // about one frame in flagEvery gets flag 1
};

using DropRule = std::function<void(const Model&, const Sender&, std::set<std::size_t>&)>;

// What the row asks of the encoder for every frame given to it (but empty ones and the tail,
// whose last frame may still wait in the open unit).
enum class Whole {
    Unchecked,
    Pieces,   // all its pieces go out (a frame sent from the sink may land between them)
    Together, // all its pieces go out, one after the other
};

struct Row {
    const char* name;
    std::vector<Segment> segments{};
    ChannelPlan channel{};
    int patience = 0; // how late (in datagrams) a packet may come and still count as received
    bool tail = true;
    DropRule drops{};
    std::function<void(Sender&)> onDatagram{};
    std::function<void(Sender&, int frame)> beforeFrame{}; // in the first stream
    std::size_t minRepaired = 0; // frames that must need a rebuild, or the row tests nothing
    Whole whole = Whole::Unchecked;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

void Finish(Sender& s, End end) {
    if (end == End::Cut || !s.HasEncoder()) {
        return;
    }
    s.Flush();
    if (end == End::Boundary) {
        while (s.DataPacketsInStream() % s.k() != 0) {
            s.Send(499);
        }
    } else if (end == End::Inside && s.DataPacketsInStream() % s.k() == 0) {
        s.Send(499);
    }
}

const Model::BlockInfo& BlockOf(const Model& model, const PacketRef& r) {
    return model.blocks.at(BlockKey(r.epoch, r.block));
}

// Whether a block gets k of its packets past the drops.
bool Recoverable(const Model& model, int epoch, std::uint16_t block,
                 const std::set<std::size_t>& drops) {
    int got = 0;
    int k = 0;
    for (std::size_t i = 0; i < model.packets.size(); ++i) {
        for (const PacketRef& r : model.packets[i]) {
            if (r.epoch == epoch && r.block == block) {
                k = r.k;
                got += drops.count(i) == 0 ? 1 : 0;
            }
        }
    }
    return got >= k;
}

const PacketRef* DataPacket(const Model& model, std::size_t datagram) {
    for (const PacketRef& r : model.packets[datagram]) {
        if (!r.IsParity()) {
            return &r;
        }
    }
    return nullptr;
}

// Loses every datagram after `a` and before `c`, then further data packets of c's block after c
// until that block cannot be rebuilt: the first piece the decoder sees after a's is c's.
void Splice(const Model& model, std::size_t a, std::size_t c, std::set<std::size_t>& drops) {
    for (std::size_t i = a + 1; i < c; ++i) {
        drops.insert(i);
    }
    const PacketRef* rc = DataPacket(model, c);
    if (rc == nullptr) {
        return;
    }
    const Model::BlockInfo& b = BlockOf(model, *rc);
    for (int j = rc->index + 1; j < rc->k && Recoverable(model, rc->epoch, rc->block, drops); ++j) {
        if (b.dataAt[j] != kNone) {
            drops.insert(b.dataAt[j]);
        }
    }
}

// Sent positions of the pieces of each frame: (datagram, SubNo).
std::vector<std::vector<std::pair<std::size_t, int>>> PiecesOfFrames(const Model& model) {
    std::vector<std::vector<std::pair<std::size_t, int>>> out(model.frames.size());
    for (std::size_t d = 0; d < model.pieces.size(); ++d) {
        for (const PieceRef& p : model.pieces[d]) {
            out[p.frame].push_back({d, p.subNo});
        }
    }
    return out;
}

// A burst over exactly 256 frames: lost from just after piece s of frame f up to piece s + 1 of
// frame f + 256, which has the same frame number. Only the packet sequence tells the decoder
// that the two pieces do not belong together.
void BurstAcrossFrameNumberWrap(const Model& model, const Sender& s, std::set<std::size_t>& drops) {
    const auto of = PiecesOfFrames(model);
    for (std::size_t f = 0; f + 256 < of.size(); ++f) {
        const std::size_t g = f + 256;
        if (s.frames()[f].epoch != s.frames()[g].epoch || of[f].size() < 2) {
            continue;
        }
        for (std::size_t j = 0; j + 1 < of[f].size(); ++j) {
            const auto [a, sub] = of[f][j];
            for (const auto& [c, gsub] : of[g]) {
                if (gsub != sub + 1) {
                    continue;
                }
                std::set<std::size_t> trial = drops;
                Splice(model, a, c, trial);
                const PacketRef* ra = DataPacket(model, a);
                const PacketRef* rc = DataPacket(model, c);
                if (ra && rc && !Recoverable(model, ra->epoch, ra->block, trial) &&
                    !Recoverable(model, rc->epoch, rc->block, trial)) {
                    drops = trial;
                    return;
                }
            }
        }
    }
    ADD_FAILURE() << "no frame pair to splice across the wrap";
}

// After a restart: the old stream's last frame was cut after piece s; the new stream loses
// everything before piece s + 1 of its frame with the same number.
void NewStreamContinuesCutFrame(const Model& model, const Sender& s, std::set<std::size_t>& drops) {
    const auto of = PiecesOfFrames(model);
    const auto& frames = s.frames();
    for (std::size_t x = frames.size(); x-- > 0;) {
        if (frames[x].epoch != 0) {
            continue;
        }
        if (model.frames[x].whole || of[x].empty()) {
            break;
        }
        const auto [a, sub] = of[x].back();
        for (std::size_t y = x + 1; y < frames.size(); ++y) {
            if (frames[y].epoch != 1 || frames[y].number != frames[x].number) {
                continue;
            }
            for (const auto& [c, ysub] : of[y]) {
                if (ysub == sub + 1) {
                    Splice(model, a, c, drops);
                    return;
                }
            }
        }
        break;
    }
    ADD_FAILURE() << "the first stream's last frame is not cut, or the new stream does not reuse "
                     "its number";
}

// The sent position of a data packet of the block that carries pieces of frames (not a filler
// unit): the one at `index` if it does, else the last one that does; kNone if none.
std::size_t PieceCarrier(const Model& model, const Model::BlockInfo& b, int index) {
    const std::size_t at = b.dataAt[static_cast<std::size_t>(index)];
    if (at != kNone && !model.pieces[at].empty()) {
        return at;
    }
    for (int j = b.k; j-- > 0;) {
        const std::size_t d = b.dataAt[static_cast<std::size_t>(j)];
        if (d != kNone && !model.pieces[d].empty()) {
            return d;
        }
    }
    return kNone;
}

// In every stream but the last: one data packet of each of the last `blocks` blocks whose parity
// all went out, and the stream's last `last` datagrams.
DropRule LoseBeforeEachSwitch(int blocks, int last) {
    return [blocks, last](const Model& model, const Sender& s, std::set<std::size_t>& drops) {
        int lastEpoch = 0;
        for (const SentDatagram& d : s.datagrams()) {
            lastEpoch = std::max(lastEpoch, d.epoch);
        }
        for (int e = 0; e < lastEpoch; ++e) {
            int left = blocks;
            for (auto it = model.blocks.rbegin(); it != model.blocks.rend() && left > 0; ++it) {
                const int epoch = static_cast<int>(it->first >> 16);
                const std::uint16_t block = static_cast<std::uint16_t>(it->first & 0xFFFF);
                const std::size_t at = PieceCarrier(model, it->second, it->second.k - 1);
                if (epoch == e && model.Protected(epoch, block) && at != kNone) {
                    drops.insert(at);
                    --left;
                }
            }
            std::vector<std::size_t> mine;
            for (std::size_t i = 0; i < s.datagrams().size(); ++i) {
                if (s.datagrams()[i].epoch == e) {
                    mine.push_back(i);
                }
            }
            for (int j = 0; j < last && j < static_cast<int>(mine.size()); ++j) {
                drops.insert(mine[mine.size() - 1 - static_cast<std::size_t>(j)]);
            }
        }
    };
}

// One data packet of each of the stream's last `blocks` blocks whose parity all went out.
DropRule LoseInLastProtectedBlocks(int blocks) {
    return [blocks](const Model& model, const Sender&, std::set<std::size_t>& drops) {
        int left = blocks;
        for (auto it = model.blocks.rbegin(); it != model.blocks.rend() && left > 0; ++it) {
            const std::uint16_t block = static_cast<std::uint16_t>(it->first & 0xFFFF);
            const int epoch = static_cast<int>(it->first >> 16);
            const std::size_t at =
                PieceCarrier(model, it->second, static_cast<int>((block * 5u) % it->second.k));
            if (model.Protected(epoch, block) && at != kNone) {
                drops.insert(at);
                --left;
            }
        }
    };
}

// The last datagram to arrive carries the packet that completes the rebuild of a block while
// the blocks after that one are complete already (m > k: a block's parity leaves over several
// later blocks). Everything sent after that datagram is lost, and so are packets of the block
// until it has only k - 1 besides.
void RebuildWithTheLastArrival(const Model& model, const Sender& s, std::set<std::size_t>& drops) {
    // The latest such datagram, so that as much of the stream as possible must come out.
    for (std::size_t l = model.packets.size(); l-- > 0;) {
        long newest = -1; // newest data block sent up to it
        for (std::size_t i = 0; i <= l; ++i) {
            for (const PacketRef& r : model.packets[i]) {
                if (!r.IsParity()) {
                    newest = std::max(newest, static_cast<long>(r.block));
                }
            }
        }
        for (const PacketRef& x : model.packets[l]) {
            if (!x.IsParity() || newest - x.block < 2) {
                continue;
            }
            // A candidate: keep k - 1 other packets of block x, dropping only datagrams that
            // hold nothing of a newer block.
            std::set<std::size_t> trial;
            for (std::size_t i = l + 1; i < s.datagrams().size(); ++i) {
                trial.insert(i);
            }
            int others = 0;
            std::vector<std::size_t> droppable;
            for (std::size_t i = 0; i < l; ++i) {
                bool mine = false, newer = false;
                for (const PacketRef& r : model.packets[i]) {
                    mine = mine || (r.epoch == x.epoch && r.block == x.block);
                    newer = newer || (!r.IsParity() && r.block > x.block);
                }
                if (mine) {
                    ++others;
                    if (!newer) {
                        droppable.push_back(i);
                    }
                }
            }
            const int excess = others - (x.k - 1);
            if (excess < 0 || excess > static_cast<int>(droppable.size())) {
                continue;
            }
            for (int j = 0; j < excess; ++j) {
                trial.insert(droppable[static_cast<std::size_t>(j)]);
            }
            drops.insert(trial.begin(), trial.end());
            return;
        }
    }
    ADD_FAILURE() << "no datagram whose parity completes a block two behind the newest";
}

// Sends a frame from inside the sink on every third datagram: a tiny one that waits in the
// open unit, or one that fills a unit and so sends from inside the sending of another.
void SendFromSink(Sender& s) {
    const std::size_t n = s.datagrams().size();
    if (n % 3 == 0) {
        s.Send(n % 2 == 0 ? 9 : 700);
    }
}

// Destroys the first encoder from inside the sink on the first datagram from the 40th on that
// carries parity alone (m > k), or on the 40th.
void DestroyFromSink(Sender& s) {
    const auto& d = s.datagrams();
    if (d.size() < 40 || !s.HasEncoder() || d.back().epoch != 0) {
        return;
    }
    const Datagram g = ParseDatagram(d.back().bytes);
    const bool parityAlone = g.packets.size() == 1 && g.packets[0].IsParity();
    if (s.m() <= s.k() || parityAlone) {
        s.Destroy();
    }
}

// Every 20th frame of the first stream is preceded by one too long to send, with flag 1: the
// open unit must still leave with it.
void RefuseFlaggedFrames(Sender& s, int frame) {
    if (frame > 0 && frame % 20 == 0) {
        const std::size_t before = s.frames().size();
        s.Send(70000, 1);
        s.MarkDue(before);
    }
}

// A flagged frame sends the open unit first: the frames before it are then all out.
void FlagEveryTenth(Sender& s, int frame) {
    if (frame > 0 && frame % 10 == 0) {
        const std::size_t before = s.frames().size();
        s.Send(30, 1);
        s.MarkDue(before);
    }
}

Segment Seg(int k, int m, int frames, Sizes sizes = Sizes::Mixed, End end = End::Cut,
            Start start = Start::Fresh, std::size_t size = 0) {
    return Segment{start, k, m, frames, sizes, size, end, 0};
}

Segment Shape(int k, int m, int frames) {
    Segment s = Seg(k, m, frames);
    s.flagEvery = 7;
    return s;
}

const Row kRows[] = {
    // A sender that starts over: a new encoder object, or InitFecEnc with the same k and m. Block
    // and frame numbers start again from 0 and 1, behind what the decoder has delivered.
    {.name = "RestartNewEncoderShortInside",
     .segments = {Seg(8, 4, 30, Sizes::Medium, End::Inside),
                  Seg(8, 4, 30, Sizes::Medium, End::Cut, Start::NewEncoder)},
     .whole = Whole::Together},
    {.name = "RestartNewEncoderShortBoundary",
     .segments = {Seg(8, 4, 30, Sizes::Medium, End::Boundary),
                  Seg(8, 4, 30, Sizes::Medium, End::Cut, Start::NewEncoder)},
     .whole = Whole::Together},
    {.name = "RestartReinitShortInside",
     .segments = {Seg(8, 4, 30, Sizes::Medium, End::Inside),
                  Seg(8, 4, 30, Sizes::Medium, End::Cut, Start::Reinit)},
     .whole = Whole::Together},
    {.name = "RestartReinitShortBoundary",
     .segments = {Seg(8, 4, 30, Sizes::Medium, End::Boundary),
                  Seg(8, 4, 30, Sizes::Medium, End::Cut, Start::Reinit)},
     .whole = Whole::Together},
    {.name = "RestartNewEncoderLongInside",
     .segments = {Seg(8, 4, 3000, Sizes::Medium, End::Inside),
                  Seg(8, 4, 300, Sizes::Medium, End::Cut, Start::NewEncoder)},
     .whole = Whole::Together},
    {.name = "RestartNewEncoderLongBoundary",
     .segments = {Seg(8, 4, 3000, Sizes::Medium, End::Boundary),
                  Seg(8, 4, 300, Sizes::Medium, End::Cut, Start::NewEncoder)},
     .whole = Whole::Together},
    {.name = "RestartReinitLongInside",
     .segments = {Seg(8, 4, 3000, Sizes::Medium, End::Inside),
                  Seg(8, 4, 300, Sizes::Medium, End::Cut, Start::Reinit)},
     .whole = Whole::Together},
    {.name = "RestartReinitLongBoundary",
     .segments = {Seg(8, 4, 3000, Sizes::Medium, End::Boundary),
                  Seg(8, 4, 300, Sizes::Medium, End::Cut, Start::Reinit)},
     .whole = Whole::Together},
    {.name = "RestartReinitShortCut",
     .segments = {Seg(8, 4, 30, Sizes::Medium, End::Cut),
                  Seg(8, 4, 30, Sizes::Medium, End::Cut, Start::Reinit)}},
    {.name = "RestartNewEncoderLongCut",
     .segments = {Seg(8, 4, 3000, Sizes::Medium, End::Cut),
                  Seg(8, 4, 300, Sizes::Medium, End::Cut, Start::NewEncoder)}},
    {.name = "RestartAfterOneBlock",
     .segments = {Seg(8, 4, 3, Sizes::Medium, End::Inside),
                  Seg(8, 4, 30, Sizes::Medium, End::Cut, Start::Reinit)},
     .whole = Whole::Together},
    {.name = "RestartNewEncoderShortLossy",
     .segments = {Seg(8, 4, 30, Sizes::Medium, End::Inside),
                  Seg(8, 4, 30, Sizes::Medium, End::Cut, Start::NewEncoder)},
     .channel = {.loss = 0.1},
     .drops = LoseBeforeEachSwitch(2, 1),
     .minRepaired = 1},
    {.name = "RestartReinitShortLossyBoundary",
     .segments = {Seg(8, 4, 30, Sizes::Medium, End::Boundary),
                  Seg(8, 4, 30, Sizes::Medium, End::Cut, Start::Reinit)},
     .channel = {.loss = 0.1},
     .drops = LoseBeforeEachSwitch(2, 0),
     .minRepaired = 1},
    {.name = "RestartNewEncoderLongLossyInside",
     .segments = {Seg(8, 4, 3000, Sizes::Medium, End::Inside),
                  Seg(8, 4, 300, Sizes::Medium, End::Cut, Start::NewEncoder)},
     .channel = {.loss = 0.05},
     .drops = LoseBeforeEachSwitch(2, 2),
     .minRepaired = 100},
    {.name = "RestartReinitLongLossyCut",
     .segments = {Seg(8, 4, 3000, Sizes::Medium, End::Cut),
                  Seg(8, 4, 300, Sizes::Medium, End::Cut, Start::Reinit)},
     .channel = {.loss = 0.05},
     .drops = LoseBeforeEachSwitch(2, 0),
     .minRepaired = 100},
    {.name = "RestartTwiceMixed",
     .segments = {Seg(4, 2, 200, Sizes::Mixed, End::Flush),
                  Seg(4, 2, 200, Sizes::Mixed, End::Cut, Start::NewEncoder),
                  Seg(4, 2, 200, Sizes::Mixed, End::Cut, Start::Reinit)},
     .channel = {.loss = 0.1},
     .minRepaired = 10},
    {.name = "RestartWhereNewStreamContinuesCutFrame",
     .segments = {Seg(8, 4, 257, Sizes::Medium, End::Cut, Start::Fresh, 1000),
                  Seg(8, 4, 100, Sizes::Medium, End::Cut, Start::NewEncoder, 1000)},
     .drops = NewStreamContinuesCutFrame},
    {.name = "RestartThenOldStreamReplayed",
     .segments = {Seg(8, 4, 300, Sizes::Medium, End::Flush),
                  Seg(8, 4, 300, Sizes::Medium, End::Cut, Start::Reinit)},
     .channel = {.replays = {{0.3, 20, 400}, {0.45, 9, 200}}},
     .whole = Whole::Together},

    // Live changes of k and m, a few of the last datagrams before each switch lost.
    {.name = "LiveChange84To42To84",
     .segments = {Seg(8, 4, 200, Sizes::Medium),
                  Seg(4, 2, 200, Sizes::Medium, End::Cut, Start::Reinit),
                  Seg(8, 4, 200, Sizes::Medium, End::Cut, Start::Reinit)},
     .drops = LoseBeforeEachSwitch(2, 2),
     .minRepaired = 2},
    {.name = "LiveChange84To42To84Flushed",
     .segments = {Seg(8, 4, 200, Sizes::Medium, End::Flush),
                  Seg(4, 2, 200, Sizes::Medium, End::Flush, Start::Reinit),
                  Seg(8, 4, 200, Sizes::Mixed, End::Cut, Start::Reinit)},
     .drops = LoseBeforeEachSwitch(2, 0),
     .minRepaired = 2},
    {.name = "LiveReinit84To84",
     .segments = {Seg(8, 4, 200, Sizes::Medium, End::Flush),
                  Seg(8, 4, 200, Sizes::Mixed, End::Cut, Start::Reinit)},
     .drops = LoseBeforeEachSwitch(2, 1),
     .minRepaired = 2},
    {.name = "LiveChangeOfKOnly84To64",
     .segments = {Seg(8, 4, 200, Sizes::Medium, End::Flush),
                  Seg(6, 4, 200, Sizes::Mixed, End::Cut, Start::Reinit)},
     .drops = LoseBeforeEachSwitch(3, 0),
     .minRepaired = 1},

    // Copies of old data datagrams, in one burst, long after the originals.
    {.name = "Replay9FromStartDelay50",
     .segments = {Seg(8, 4, 1500, Sizes::Tiny)},
     .channel = {.replays = {{0.0, 9, 50}}},
     .whole = Whole::Together},
    {.name = "Replay20FromStartDelay500",
     .segments = {Seg(8, 4, 1500, Sizes::Tiny)},
     .channel = {.replays = {{0.0, 20, 500}}},
     .whole = Whole::Together},
    {.name = "Replay9FromMiddleDelay120",
     .segments = {Seg(8, 4, 1500, Sizes::Tiny)},
     .channel = {.replays = {{0.5, 9, 120}}},
     .whole = Whole::Together},
    {.name = "Replay20FromMiddleDelay333",
     .segments = {Seg(8, 4, 1500, Sizes::Tiny)},
     .channel = {.replays = {{0.5, 20, 333}}},
     .whole = Whole::Together},
    {.name = "Replay9FromStartK1M1",
     .segments = {Seg(1, 1, 600, Sizes::Tiny)},
     .channel = {.replays = {{0.0, 9, 50}, {0.0, 9, 300}}},
     .whole = Whole::Together},
    {.name = "Replay20FromMiddleK1M1",
     .segments = {Seg(1, 1, 600, Sizes::Tiny)},
     .channel = {.replays = {{0.5, 20, 250}}},
     .whole = Whole::Together},
    {.name = "ReplaysOfMixedFramesK4M2",
     .segments = {Seg(4, 2, 400)},
     .channel = {.replays = {{0.1, 20, 60}, {0.4, 9, 500}, {0.7, 20, 90}}},
     .whole = Whole::Together},

    // Reordering.
    {.name = "Late9InOneBurstK1M1",
     .segments = {Seg(1, 1, 300, Sizes::Tiny)},
     .channel = {.moves = {{40, 9, 1, 50, true}}},
     .patience = 40},
    {.name = "Late9SpreadK1M1",
     .segments = {Seg(1, 1, 300, Sizes::Tiny)},
     .channel = {.moves = {{40, 9, 6, 50}}},
     .patience = 40,
     .minRepaired = 9},
    // Displacement beyond the 2n positions the window waits for: what arrives later than that
    // counts as lost, and everything else must still come out once, in order.
    {.name = "Displace40Loss5K8M4",
     .segments = {Seg(8, 4, 300)},
     .channel = {.loss = 0.05, .lossBounded = false, .displace = 40},
     .patience = 24,
     .minRepaired = 10},
    {.name = "Displace2nBoundedLossK8M4",
     .segments = {Seg(8, 4, 300)},
     .channel = {.loss = 0.2, .displace = 24},
     .patience = 24,
     .minRepaired = 10},
    {.name = "Displace2nBoundedLossK4M2",
     .segments = {Seg(4, 2, 200)},
     .channel = {.loss = 0.2, .displace = 12},
     .patience = 12,
     .minRepaired = 10},
    {.name = "Displace2nBoundedLossK1M1",
     .segments = {Seg(1, 1, 200)},
     .channel = {.loss = 0.2, .displace = 4},
     .patience = 4,
     .minRepaired = 10},
    {.name = "Displace2nBoundedLossK2M4",
     .segments = {Seg(2, 4, 200)},
     .channel = {.loss = 0.2, .displace = 12},
     .patience = 12,
     .minRepaired = 10},
    {.name = "Displace2nBoundedLossK16M16",
     .segments = {Seg(16, 16, 300)},
     .channel = {.loss = 0.2, .displace = 64},
     .patience = 64,
     .minRepaired = 10},

    // Stray datagrams of random bytes: a lossless stream must come through whole.
    {.name = "StraysOneIn25K8M4",
     .segments = {Seg(8, 4, 400)},
     .channel = {.strays = 1.0 / 25},
     .whole = Whole::Together},
    {.name = "StraysOneIn5K8M4",
     .segments = {Seg(8, 4, 400)},
     .channel = {.strays = 1.0 / 5},
     .whole = Whole::Together},
    {.name = "StraysOneIn5BoundedLossK4M2",
     .segments = {Seg(4, 2, 300)},
     .channel = {.loss = 0.15, .strays = 1.0 / 5},
     .minRepaired = 10},

    // Every family of shapes: loss up to m packets per block, small reordering.
    {.name = "ShapeK8M2",
     .segments = {Shape(8, 2, 250)},
     .channel = {.loss = 0.25, .displace = 3},
     .patience = 3,
     .minRepaired = 10},
    {.name = "ShapeK8M4",
     .segments = {Shape(8, 4, 250)},
     .channel = {.loss = 0.25, .displace = 3},
     .patience = 3,
     .minRepaired = 10},
    {.name = "ShapeK4M4",
     .segments = {Shape(4, 4, 150)},
     .channel = {.loss = 0.25, .displace = 3},
     .patience = 3,
     .minRepaired = 10},
    {.name = "ShapeK2M3",
     .segments = {Shape(2, 3, 100)},
     .channel = {.loss = 0.25, .displace = 3},
     .patience = 3,
     .minRepaired = 10},
    {.name = "ShapeK2M4",
     .segments = {Shape(2, 4, 100)},
     .channel = {.loss = 0.25, .displace = 3},
     .patience = 3,
     .minRepaired = 10},
    {.name = "ShapeK1M1",
     .segments = {Shape(1, 1, 100)},
     .channel = {.loss = 0.25, .displace = 3},
     .patience = 3,
     .minRepaired = 10},
    {.name = "ShapeK1M3",
     .segments = {Shape(1, 3, 100)},
     .channel = {.loss = 0.25, .displace = 3},
     .patience = 3,
     .minRepaired = 10},
    {.name = "ShapeK1M32",
     .segments = {Shape(1, 32, 60)},
     .channel = {.loss = 0.25, .displace = 3},
     .patience = 3,
     .minRepaired = 10},
    {.name = "ShapeK32M1",
     .segments = {Shape(32, 1, 400)},
     .channel = {.loss = 0.25, .displace = 3},
     .patience = 3,
     .minRepaired = 10},
    {.name = "ShapeK32M32",
     .segments = {Shape(32, 32, 300)},
     .channel = {.loss = 0.25, .displace = 3},
     .patience = 3,
     .minRepaired = 10},
    {.name = "ShapeK16M16",
     .segments = {Shape(16, 16, 250)},
     .channel = {.loss = 0.25, .displace = 3},
     .patience = 3,
     .minRepaired = 10},

    // Frame numbers have 8 bits: a burst over exactly 256 frames.
    {.name = "BurstAcrossFrameNumberWrapK8M4",
     .segments = {Seg(8, 4, 900, Sizes::Medium, End::Cut, Start::Fresh, 700)},
     .drops = BurstAcrossFrameNumberWrap},
    {.name = "BurstAcrossFrameNumberWrapK4M2",
     .segments = {Seg(4, 2, 900, Sizes::Medium, End::Cut, Start::Fresh, 1300)},
     .drops = BurstAcrossFrameNumberWrap},

    // The end of a stream: its last blocks must come out without any further datagram.
    {.name = "EndRightAfterRebuiltBlocksK8M4",
     .segments = {Seg(8, 4, 60, Sizes::Medium, End::Flush)},
     .tail = false,
     .drops = LoseInLastProtectedBlocks(2),
     .minRepaired = 2},
    {.name = "EndRightAfterRebuiltBlocksK4M4",
     .segments = {Seg(4, 4, 60, Sizes::Medium, End::Flush)},
     .tail = false,
     .drops = LoseInLastProtectedBlocks(3),
     .minRepaired = 2},
    {.name = "EndRightAfterRebuiltBlocksK2M4",
     .segments = {Seg(2, 4, 60, Sizes::Tiny, End::Flush)},
     .tail = false,
     .drops = LoseInLastProtectedBlocks(3),
     .minRepaired = 2},
    {.name = "EndRightAfterRebuiltBlocksK1M3",
     .segments = {Seg(1, 3, 60, Sizes::Tiny, End::Flush)},
     .tail = false,
     .drops = LoseInLastProtectedBlocks(3),
     .minRepaired = 2},
    {.name = "LastArrivalRebuildsOlderBlockK2M4",
     .segments = {Seg(2, 4, 80, Sizes::Medium, End::Flush)},
     .tail = false,
     .drops = RebuildWithTheLastArrival,
     .minRepaired = 1},
    {.name = "LastArrivalRebuildsOlderBlockK2M3",
     .segments = {Seg(2, 3, 80, Sizes::Medium, End::Flush)},
     .tail = false,
     .drops = RebuildWithTheLastArrival,
     .minRepaired = 1},
    {.name = "LastArrivalRebuildsOlderBlockK1M3",
     .segments = {Seg(1, 3, 80, Sizes::Tiny, End::Flush)},
     .tail = false,
     .drops = RebuildWithTheLastArrival,
     .minRepaired = 1},
    {.name = "LastArrivalRebuildsOlderBlockK3M7",
     .segments = {Seg(3, 7, 80, Sizes::Tiny, End::Flush)},
     .tail = false,
     .drops = RebuildWithTheLastArrival,
     .minRepaired = 1},
    {.name = "EndRightAfterRebuiltBlocksReorderedK8M4",
     .segments = {Seg(8, 4, 60, Sizes::Medium, End::Flush)},
     .channel = {.displace = 3},
     .patience = 3,
     .tail = false,
     .drops = LoseInLastProtectedBlocks(3),
     .minRepaired = 2},
    {.name = "EndRightAfterRebuiltBlocksReorderedK2M3",
     .segments = {Seg(2, 3, 80, Sizes::Mixed, End::Flush)},
     .channel = {.displace = 3},
     .patience = 3,
     .tail = false,
     .drops = LoseInLastProtectedBlocks(4),
     .minRepaired = 1},

    // Sinks that call back into the encoder.
    {.name = "SinkSendsFramesK8M4",
     .segments = {Seg(8, 4, 150)},
     .onDatagram = SendFromSink,
     .whole = Whole::Pieces},
    {.name = "SinkSendsFramesK4M4",
     .segments = {Seg(4, 4, 150)},
     .onDatagram = SendFromSink,
     .whole = Whole::Pieces},
    {.name = "SinkSendsFramesK2M4",
     .segments = {Seg(2, 4, 150)},
     .onDatagram = SendFromSink,
     .whole = Whole::Pieces},
    {.name = "SinkSendsFramesK1M3",
     .segments = {Seg(1, 3, 150)},
     .onDatagram = SendFromSink,
     .whole = Whole::Pieces},
    {.name = "SinkDestroysEncoderK8M4",
     .segments = {Seg(8, 4, 100), Seg(8, 4, 50, Sizes::Mixed, End::Cut, Start::NewEncoder)},
     .onDatagram = DestroyFromSink},
    {.name = "SinkDestroysEncoderK2M4",
     .segments = {Seg(2, 4, 100), Seg(2, 4, 50, Sizes::Mixed, End::Cut, Start::NewEncoder)},
     .onDatagram = DestroyFromSink},

    // Frames with flag 1 send the open unit first, also when they are too long to send.
    {.name = "FlaggedFramesPushTheOpenUnit",
     .segments = {Seg(8, 4, 200)},
     .beforeFrame = FlagEveryTenth,
     .whole = Whole::Together},
    {.name = "RefusedFlaggedFramePushesTheOpenUnitK8M4",
     .segments = {Seg(8, 4, 200)},
     .beforeFrame = RefuseFlaggedFrames},
    {.name = "RefusedFlaggedFramePushesTheOpenUnitK2M3",
     .segments = {Seg(2, 3, 200, Sizes::Tiny)},
     .beforeFrame = RefuseFlaggedFrames},
};

std::uint32_t NameHash(const char* s) {
    std::uint32_t h = 2166136261u;
    for (; *s != 0; ++s) {
        h = (h ^ static_cast<std::uint8_t>(*s)) * 16777619u;
    }
    return h;
}

// Every row runs three times: as an original sender's stream, which the decoder must sort out by
// itself; with the stream header, which says what is what; and with packets cut short as well.
enum class Wire { Original, StreamHeader, CutPackets };

class StreamEvents : public testing::TestWithParam<std::tuple<Row, Wire>> {};

TEST_P(StreamEvents, EveryRecoverableFrameOnceInOrder) {
    const Row& row = std::get<0>(GetParam());
    const std::uint32_t base = TestSeed(20270101);
    std::mt19937 rng(base ^ NameHash(row.name));

    Sender s;
    s.UseStreamHeader(std::get<1>(GetParam()) != Wire::Original);
    s.UseCutPackets(std::get<1>(GetParam()) == Wire::CutPackets);
    s.onDatagram = row.onDatagram;
    for (std::size_t i = 0; i < row.segments.size(); ++i) {
        const Segment& seg = row.segments[i];
        s.Begin(i == 0 ? Start::Fresh : seg.start, seg.k, seg.m);
        for (int f = 0; f < seg.frames && s.HasEncoder(); ++f) {
            if (i == 0 && row.beforeFrame) {
                row.beforeFrame(s, f);
            }
            const std::size_t len = seg.size != 0 ? seg.size : DrawSize(seg.sizes, rng);
            const bool flag = seg.flagEvery > 0 && rng() % seg.flagEvery == 0;
            s.Send(len, flag ? 1 : 0);
        }
        Finish(s, seg.end);
    }
    const std::size_t cleanFrom = s.datagrams().size();
    if (row.tail) {
        s.StartTail();
        const int units = 16 * s.k() + s.m() + row.patience + 16;
        for (int i = 0; i < units; ++i) {
            s.Send(499);
        }
    }

    const Model model(s);
    ChannelPlan plan = row.channel;
    if (row.drops) {
        row.drops(model, s, plan.drops);
    }
    const std::vector<Arrival> arrivals = BuildArrivals(s, model, plan, cleanFrom, rng);
    const std::vector<Delivery> got = RunDecoder(s, arrivals);
    const Outcome o = Judge(s, model, arrivals, got, row.patience, row.tail);
    std::printf("%s: %s\n", row.name, o.Summary().c_str());

    EXPECT_GE(o.repaired, row.minRepaired) << "too few frames needed a rebuild to test it";
    if (row.whole != Whole::Unchecked) {
        std::size_t broken = 0;
        for (std::size_t i = 0; i < s.frames().size(); ++i) {
            const SentFrame& f = s.frames()[i];
            const Model::FrameInfo& fi = model.frames[i];
            const bool apart = fi.interleaved && row.whole == Whole::Together;
            if (!f.data.empty() && !f.tail && (!fi.whole || apart) && broken++ < 5) {
                ADD_FAILURE() << "frame " << i << " of " << f.data.size()
                              << " bytes did not go out "
                              << (fi.whole ? "with its pieces together" : "whole");
            }
        }
        EXPECT_EQ(broken, 0u) << "frames given that did not go out as the row asks";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamEvents,
                         testing::Combine(testing::ValuesIn(kRows),
                                          testing::Values(Wire::Original, Wire::StreamHeader,
                                                          Wire::CutPackets)),
                         [](const testing::TestParamInfo<std::tuple<Row, Wire>>& info) {
                             const Wire w = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) +
                                    (w == Wire::StreamHeader ? "WithStreamHeader"
                                     : w == Wire::CutPackets ? "WithCutPackets"
                                                             : "");
                         });

} // namespace
