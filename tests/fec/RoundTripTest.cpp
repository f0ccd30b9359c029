// Block encoder -> lossy, reordering, duplicating channel -> decoder engine.
//
// The expected output comes from a model that knows nothing of the decoder's internals: a block
// of which at least k distinct packets arrive yields all its k data packets, any other block
// yields exactly the data packets that arrived, and everything comes out in block and index
// order. The model holds for channels with three properties, which the channel below has by
// construction or is repaired to have (and the checks here verify before anything is fed):
//  - no packet is overtaken by one handed out two or more encoder calls later, so no block is
//    given up on (force rule) before all of its packets are in;
//  - a block's first packet arrives before any later block could have delivered anything (its
//    data packet 0 arrived, or it could be complete), and the very first packet belongs to the
//    lowest block that arrives at all: otherwise the receiver would take the block for one
//    already delivered, or deliver it after part of a later one;
//  - fewer than 9 packets in a row belong to blocks that could already be delivered: a 9th such
//    packet is readmitted on purpose and would deliver an old block a second time.
// Shapes keep m <= 2k, so that the block count of the force rule never outruns the first
// property; m > k is covered.

#include "fec/FecDec.h"
#include "fec/FecEnc.h"
#include "fec/FecRecvWindow.h"
#include "fec/PacketBuf.h"

#include "TestSeed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Packet {
    long call;  // encoder call that handed it out
    long seq;   // position in the sender's order
    long block; // running block number (not wrapped)
    int index;
    Bytes wire; // header word and payload
};

struct Arrival {
    const Packet* packet;
    double key;
    long tie;
};

struct Shape {
    int k, m, len;
    long blocks;   // blocks under test; lossless padding blocks follow
    double jitter; // a copy arrives at (its call + uniform [0, jitter)); below 2 by design
    double dup;    // probability that a packet arrives twice
};

constexpr long kPadBlocks = 16;

unsigned long BaseSeed() {
    return static_cast<unsigned long>(TestSeed(20261222));
}

// All packets the encoder hands out for blocks + padding blocks, in sender order: the parity
// packets of a call first, then its data packet, as a datagram carries them.
std::vector<Packet> EncodeStream(const Shape& s, std::mt19937_64& rng) {
    const int n = s.k + s.m;
    CFecEnc enc(n, s.k, s.len);
    std::vector<Packet> out;
    CPacketBuf in(s.len);
    const long calls = (s.blocks + kPadBlocks) * s.k;
    out.reserve(static_cast<std::size_t>(calls * (1 + (n - 1) / s.k)));
    for (long c = 0; c < calls; ++c) {
        for (int j = 0; j < s.len; ++j) {
            in.GetPayload()[j] = static_cast<std::uint8_t>(rng());
        }
        in.m_nLen = s.len;
        CPacketBuf* data = nullptr;
        CPacketBuf** parity = nullptr;
        int count = 0;
        if (!enc.EncodePacket(&in, &data, &parity, &count)) {
            ADD_FAILURE() << "encoder refused call " << c;
            return {};
        }
        for (int i = 0; i < count; ++i) {
            const CPacketBuf* p = parity[i];
            const int index = p->GetPackNo();
            // Parity of block b with row r leaves in call (b + 1) k + r.
            const long block = (c - (index - s.k)) / s.k - 1;
            out.push_back({c, static_cast<long>(out.size()), block, index,
                           Bytes(p->m_pBuf, p->m_pBuf + p->m_nLen + 4)});
        }
        out.push_back({c, static_cast<long>(out.size()), c / s.k, static_cast<int>(c % s.k),
                       Bytes(data->m_pBuf, data->m_pBuf + data->m_nLen + 4)});
    }
    return out;
}

class Channel {
public:
    Channel(const Shape& s, const std::vector<Packet>& stream, bool heavy, std::mt19937_64& rng)
        : s_(s), n_(s.k + s.m), stream_(stream), rng_(rng) {
        byBlock_.resize(static_cast<std::size_t>(s.blocks + kPadBlocks));
        for (const Packet& p : stream_) {
            byBlock_[p.block].push_back(&p);
        }
        for (long b = 0; b < s.blocks; ++b) {
            DropSome(b, heavy);
        }
        std::sort(lost_.begin(), lost_.end());
        for (const Packet& p : stream_) {
            if (!std::binary_search(lost_.begin(), lost_.end(), &p)) {
                AddCopy(&p, false);
                if (Uniform() < s_.dup) {
                    AddCopy(&p, true);
                }
            }
        }
    }

    // Sorts the copies into arrival order and repairs what would break the model; false if a
    // repair failed (reported by the caller together with the seed).
    bool Arrange(std::string* why) {
        for (int attempt = 0; attempt < 5000; ++attempt) {
            Sort();
            long at = -1;
            const int problem = FindProblem(&at);
            if (problem == 0) {
                return true;
            }
            const long call = order_[at].packet->call;
            if (problem == 1 && !Calm(call)) {
                // Even in sender order the block first shows up after a later block may have
                // begun delivery: the receiver cannot place it, so this channel loses it whole
                // (only with heavier loss; the test within the code's power allows none).
                const long block = order_[at].packet->block;
                if (block >= s_.blocks) {
                    *why = "padding block hidden";
                    return false;
                }
                for (Arrival& a : order_) {
                    if (a.packet->block == block) {
                        a.key = -1; // marked, removed below
                    }
                }
                order_.erase(std::remove_if(order_.begin(), order_.end(),
                                            [](const Arrival& a) { return a.key < 0; }),
                             order_.end());
                arrivals_ = order_;
                ++hidden_;
            } else if (problem == 2) {
                // The 9th packet in a row that may be late is redundant: its block already had
                // k packets (a block given up on gets no packet afterwards, see above). Losing
                // it changes nothing the model predicts, and keeps the readmission rule out.
                order_.erase(order_.begin() + at);
                arrivals_ = order_;
            }
        }
        *why = "no arrangement found";
        return false;
    }

    const std::vector<Arrival>& Order() const { return order_; }
    int Hidden() const { return hidden_; }

    // The model: what the decoder must deliver, as (block, index) in order.
    std::vector<const Packet*> Expected() const {
        std::vector<std::vector<bool>> got(byBlock_.size(), std::vector<bool>(n_, false));
        for (const Arrival& a : order_) {
            got[a.packet->block][a.packet->index] = true;
        }
        std::vector<const Packet*> out;
        for (long b = 0; b < static_cast<long>(byBlock_.size()); ++b) {
            const int have = static_cast<int>(std::count(got[b].begin(), got[b].end(), true));
            for (const Packet* p : byBlock_[b]) {
                if (p->index < s_.k && (have >= s_.k || got[b][p->index])) {
                    out.push_back(p);
                }
            }
        }
        return out;
    }

private:
    double Uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

    void DropSome(long b, bool heavy) {
        const auto& pk = byBlock_[b];
        for (int attempt = 0;; ++attempt) {
            std::vector<const Packet*> shuffled(pk.begin(), pk.end());
            std::shuffle(shuffled.begin(), shuffled.end(), rng_);
            const int most = heavy ? n_ : s_.m;
            const int count = std::uniform_int_distribution<int>(0, most)(rng_);
            std::vector<const Packet*> gone(shuffled.begin(), shuffled.begin() + count);
            // Within the code's power a block stays visible in sender order when it keeps one
            // packet sent before the next block's first: a data packet or parity row 0.
            bool visible = count == 0;
            for (const Packet* p : pk) {
                if (std::find(gone.begin(), gone.end(), p) == gone.end() && p->index <= s_.k) {
                    visible = true;
                }
            }
            if (heavy || visible || attempt > 100) {
                lost_.insert(lost_.end(), gone.begin(), gone.end());
                return;
            }
        }
    }

    // Without jitter a duplicate follows its original directly.
    void AddCopy(const Packet* p, bool duplicate) {
        const double jitter = s_.jitter > 0 ? Uniform() * s_.jitter : 0.0;
        arrivals_.push_back(
            {p, static_cast<double>(p->call) + jitter, p->seq * 2 + (duplicate ? 1 : 0)});
    }

    void Sort() {
        order_ = arrivals_;
        std::stable_sort(order_.begin(), order_.end(), [](const Arrival& a, const Arrival& b) {
            return a.key != b.key ? a.key < b.key : a.tie < b.tie;
        });
    }

    // Puts every copy from calls near the given one back to its call's slot, in sender order.
    // False when there was nothing left to calm.
    bool Calm(long call) {
        bool changed = false;
        for (Arrival& a : arrivals_) {
            if (a.packet->call >= call - 3 && a.packet->call <= call + 3 &&
                a.key != static_cast<double>(a.packet->call)) {
                a.key = static_cast<double>(a.packet->call);
                changed = true;
            }
        }
        return changed;
    }

    // 0: fine; 1: a block's first arrival comes too late (at = that arrival); 2: a run of 9
    // packets that may all be late ends at `at`.
    int FindProblem(long* at) {
        const long blocks = static_cast<long>(byBlock_.size());
        std::vector<std::vector<bool>> seen(blocks, std::vector<bool>(n_, false));
        std::vector<int> distinct(blocks, 0);
        long lowest = blocks;
        for (const Arrival& a : order_) {
            lowest = std::min(lowest, a.packet->block);
        }
        long maxBlock = -1;
        long maxCall = -1;
        int run = 0;
        for (long i = 0; i < static_cast<long>(order_.size()); ++i) {
            const Packet* p = order_[i].packet;
            const long b = p->block;
            if (i == 0 && b != lowest) {
                // The lowest block is the one the receiver would take for delivered.
                for (*at = 0; order_[*at].packet->block != lowest; ++*at) {
                }
                return 1;
            }
            if (distinct[b] == 0) {
                for (long later = b + 1; later <= maxBlock; ++later) {
                    // A later block that may have started delivery: its first data packet
                    // arrived, or it may be complete.
                    if (seen[later][0] || distinct[later] >= s_.k) {
                        *at = i;
                        return 1;
                    }
                }
            }
            const bool maybeLate = distinct[b] >= s_.k || maxCall >= b * s_.k + n_ + 1;
            run = maybeLate ? run + 1 : 0;
            if (run >= 9) {
                *at = i;
                return 2;
            }
            if (!seen[b][p->index]) {
                seen[b][p->index] = true;
                ++distinct[b];
            }
            maxBlock = std::max(maxBlock, b);
            maxCall = std::max(maxCall, p->call);
        }
        return 0;
    }

    const Shape& s_;
    const int n_;
    const std::vector<Packet>& stream_;
    std::mt19937_64& rng_;
    std::vector<std::vector<const Packet*>> byBlock_;
    std::vector<const Packet*> lost_;
    std::vector<Arrival> arrivals_;
    std::vector<Arrival> order_;
    int hidden_ = 0;
};

struct Outcome {
    std::vector<Bytes> out;
};

Outcome Feed(const std::vector<Arrival>& order) {
    Outcome o;
    CFecDec dec(128);
    CPacketBuf in(2048);
    CPacketBuf dest(2048);
    for (const Arrival& a : order) {
        std::memcpy(in.m_pBuf, a.packet->wire.data(), a.packet->wire.size());
        in.m_nLen = static_cast<int>(a.packet->wire.size()) - 4;
        dec.AddFecPacket(&in);
        while (dec.GetDataPacket(&dest) > 0) {
            o.out.emplace_back(dest.m_pBuf, dest.m_pBuf + dest.m_nLen + 4);
        }
    }
    return o;
}

void RunRow(const Shape& s, bool heavy, unsigned long seed) {
    SCOPED_TRACE(testing::Message() << "k=" << s.k << " m=" << s.m << " blocks=" << s.blocks
                                    << (heavy ? " heavy loss" : " loss <= m") << " seed " << seed);
    std::mt19937_64 rng(seed);
    const std::vector<Packet> stream = EncodeStream(s, rng);
    ASSERT_FALSE(stream.empty());
    Channel ch(s, stream, heavy, rng);
    std::string why;
    ASSERT_TRUE(ch.Arrange(&why)) << why;
    if (!heavy) {
        ASSERT_EQ(ch.Hidden(), 0) << "within the code's power no block may be hidden";
    }
    const std::vector<const Packet*> expected = ch.Expected();
    if (std::getenv("WYVELLE_VERBOSE") != nullptr) {
        std::printf("k=%d m=%d %s: %zu arrivals, %zu data packets expected, %d blocks hidden\n",
                    s.k, s.m, heavy ? "heavy" : "light", ch.Order().size(), expected.size(),
                    ch.Hidden());
    }
    const Outcome o = Feed(ch.Order());

    // Everything of the blocks under test, then padding in order for as far as it got.
    std::size_t testCount = 0;
    while (testCount < expected.size() && expected[testCount]->block < s.blocks) {
        ++testCount;
    }
    if (!heavy) {
        ASSERT_EQ(testCount, static_cast<std::size_t>(s.blocks * s.k));
    }
    ASSERT_GE(o.out.size(), testCount) << "blocks under test were not all delivered";
    ASSERT_LE(o.out.size(), expected.size());
    for (std::size_t i = 0; i < o.out.size(); ++i) {
        ASSERT_EQ(o.out[i], expected[i]->wire)
            << "output " << i << " should be block " << expected[i]->block << " index "
            << expected[i]->index << "; got block " << (o.out[i][0] | (o.out[i][1] << 8))
            << " index " << (o.out[i][2] & 0x3F);
    }
}

const Shape kShapes[] = {
    {4, 2, 512, 60, 1.9, 0.1}, {8, 4, 64, 40, 1.9, 0.1},  {1, 1, 16, 300, 1.9, 0.1},
    {2, 3, 32, 100, 1.9, 0.1}, {3, 5, 24, 80, 1.9, 0.1},  {4, 8, 16, 60, 1.9, 0.05},
    {1, 2, 8, 200, 1.9, 0.1},  {32, 32, 8, 10, 1.9, 0.1}, {16, 1, 8, 30, 1.9, 0.1},
    {5, 5, 40, 50, 0.0, 0.0},  {6, 3, 20, 60, 1.0, 0.3},
};

TEST(EngineRoundTrip, LossWithinTheCodesPowerDeliversEveryPacketOnceInOrder) {
    const unsigned long base = BaseSeed();
    for (std::size_t row = 0; row < std::size(kShapes); ++row) {
        for (int trial = 0; trial < 3; ++trial) {
            RunRow(kShapes[row], false, base + row * 131 + static_cast<unsigned long>(trial));
        }
    }
}

TEST(EngineRoundTrip, HeavierLossDeliversExactlyTheRecoverablePackets) {
    const unsigned long base = BaseSeed();
    for (std::size_t row = 0; row < std::size(kShapes); ++row) {
        for (int trial = 0; trial < 3; ++trial) {
            RunRow(kShapes[row], true, base + 7 + row * 131 + static_cast<unsigned long>(trial));
        }
    }
}

TEST(EngineRoundTrip, StreamAcrossTheBlockNumberWrap) {
    const unsigned long base = BaseSeed();
    RunRow({1, 1, 4, 65600, 0.0, 0.02}, false, base + 99);
}

} // namespace
