// A lossy link that the code always repairs: it loses a seeded share of the FEC datagrams, but
// never one that would take a block of the stream past `most` lost packets. With `most` equal to
// the stream's m, whatever is missing at the far end was lost by the proxies, not by the link, so
// a round trip through it fails only for a real fault, however the machine's load moves the
// points where the encoder closes its blocks. It also clocks every block that lost a packet: how
// long after its first packet its last one passed, which is how late its repair could come.
#pragma once

#include "rng.h"
#include "wire.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace wyvtest {

class BlockLoss {
public:
    BlockLoss(double share, int most, std::uint64_t seed)
        : share_(share), most_(most), rng_(wyv::DeriveSeed(seed, 7)) {}

    // Whether the link loses this datagram, which passes at now_ms on the caller's clock.
    bool Lose(std::span<const std::uint8_t> d, double now_ms) {
        const std::vector<std::uint16_t> blocks = BlocksOf(d);
        for (const std::uint16_t b : blocks) {
            if (blocks_.count(b) == 0) {
                Forget(b);
            }
        }
        const bool room = std::all_of(blocks.begin(), blocks.end(),
                                      [&](std::uint16_t b) { return blocks_[b].lost < most_; });
        // The draw comes first, so that a datagram spared for its block does not shift the
        // pattern of those after it.
        const bool lose = rng_.Chance(share_) && room && !blocks.empty();
        for (const std::uint16_t b : blocks) {
            Block& block = blocks_[b];
            if (lose) {
                ++block.lost;
            } else {
                if (block.passed++ == 0) {
                    block.first_ms = now_ms;
                }
                block.last_ms = now_ms;
            }
        }
        lost_ += lose;
        return lose;
    }

    std::uint64_t Lost() const { return lost_; }
    std::uint64_t BlocksWithLoss() const { return blocks_with_loss_ + Current().size(); }
    // The slowest of the blocks that lost a packet: how long after its first packet its last one
    // passed (0 when no block lost one).
    double SlowestRepairMs() const {
        double slowest = slowest_done_;
        for (const Block& b : Current()) {
            slowest = std::max(slowest, b.last_ms - b.first_ms);
        }
        return slowest;
    }

private:
    struct Block {
        int lost = 0;
        std::uint64_t passed = 0;
        double first_ms = 0;
        double last_ms = 0;
    };

    // The block of every packet the datagram carries: a parity packet riding along, then the
    // data packet (or one parity packet alone); none for what is not a FEC datagram.
    static std::vector<std::uint16_t> BlocksOf(std::span<const std::uint8_t> d) {
        std::vector<std::uint16_t> blocks;
        if (d.size() < wyv::kDatagramHeader + wyv::kFecPacket) {
            return blocks;
        }
        const std::size_t packets = (d.size() - wyv::kDatagramHeader) / wyv::kFecPacket;
        for (std::size_t i = 0; i < packets; ++i) {
            const std::uint32_t word =
                wyv::ReadLe32(d.data() + wyv::kDatagramHeader + i * wyv::kFecPacket);
            blocks.push_back(static_cast<std::uint16_t>(word & 0xFFFF));
        }
        return blocks;
    }

    // Block numbers wrap: a block far behind the one now seen is over, and its number free for a
    // later block.
    void Forget(std::uint16_t now_seen) {
        for (auto it = blocks_.begin(); it != blocks_.end();) {
            const auto behind = static_cast<std::uint16_t>(now_seen - it->first);
            if (behind > kBlocksKept && behind < 0x8000) {
                if (it->second.lost > 0) {
                    ++blocks_with_loss_;
                    slowest_done_ =
                        std::max(slowest_done_, it->second.last_ms - it->second.first_ms);
                }
                it = blocks_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::vector<Block> Current() const {
        std::vector<Block> lossy;
        for (const auto& [number, b] : blocks_) {
            if (b.lost > 0) {
                lossy.push_back(b);
            }
        }
        return lossy;
    }

    // Far more blocks than a decoder keeps open at once.
    static constexpr std::uint16_t kBlocksKept = 1024;

    double share_;
    int most_;
    wyv::Rng rng_;
    std::map<std::uint16_t, Block> blocks_;
    std::uint64_t lost_ = 0;
    std::uint64_t blocks_with_loss_ = 0;
    double slowest_done_ = 0;
};

} // namespace wyvtest
