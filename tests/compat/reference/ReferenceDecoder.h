#pragma once

// An original decoder, written from the wire format and the receive rules alone, with none of the
// library's mends: what a peer built to the original design makes of a stream. Its rules, as
// such a peer has them:
// - A datagram is a 5-byte header and slices of 4 + 512 bytes; a shorter tail is ignored. A new
//   parity count in header byte 4 restarts the engine first, dropping everything it held.
// - A packet of a block that is not ahead of the last block delivered is late and dropped,
//   except that every 9th late packet in an unbroken run is admitted like any other.
// - Packets are filed into blocks ordered by number; a block completes when its k data packets
//   are in, or rebuilds them once k of its packets are; parity never leaves.
// - Each accepted packet runs one delivery step on the oldest open block only, whatever its
//   number: its data packets leave in index order up to the first gap, and the force rule
//   (the oldest block complete; 9 or more open blocks; or 3 to 8 whose spread, counted in
//   packets from the oldest's start to the newest's highest index, exceeds n) skips the gap.
// - Released data packets wait in a queue of 128 that drops its oldest; frames are rebuilt
//   from the units' pieces.
// Everything is plain and slow on purpose: it is a judge, kept as close to those rules as the
// language allows, readings of unclear points included (see the public header).

#include "ReferenceCodec.h"

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace refpeer {

// One FEC packet: the 4-byte header word, then len payload bytes.
struct Packet {
    std::vector<std::uint8_t> bytes;
    int len = 0;

    std::uint32_t Word() const;
    std::uint16_t BlockNo() const { return static_cast<std::uint16_t>(Word() & 0xFFFF); }
    int Index() const { return static_cast<int>((Word() >> 16) & 0x3F); }
    int N() const { return static_cast<int>(((Word() >> 22) & 0x1F) + (Word() >> 27) + 2); }
    int K() const { return static_cast<int>((Word() >> 27) + 1); }
    std::uint8_t* Payload() { return bytes.data() + 4; }
    const std::uint8_t* Payload() const { return bytes.data() + 4; }
};

// The header word as the sender writes it: index reduced below the next power of two above n.
void SetFecHeader(Packet& p, int n, int k, std::uint16_t blockNo, int index);
// Header checks: an index below the next power of two above n; 1 <= k <= 32, 1 <= n - k <= 32.
bool IsValidFecPacket(const Packet& p);
bool IsValidFecParam(int n, int k);
// True when block number a is ahead of b in 16-bit serial order.
bool IsAhead(std::uint16_t a, std::uint16_t b);

struct RecvBlock {
    RecvBlock(std::uint16_t blockNo, int n, int k, const RsCodec* codec);
    // True: the block took the packet (stored or discarded); false: refused.
    bool AddPacket(std::unique_ptr<Packet>& packet);

    std::uint16_t blockNo;
    int n;
    int k;
    std::uint64_t recvMask = 0;
    int recvCount = 0;
    std::vector<std::unique_ptr<Packet>> slots;
    bool complete = false;
    int packLen = 0;
    const RsCodec* codec;
    int nextOut = 0;
    std::uint16_t maxIndex = 0;
    int recoveries = 0; // attempts made, for tests

private:
    void Recover();
};

struct SeqTracker {
    bool IsLate(std::uint16_t b);
    std::uint16_t lastBlockNo = 0;
    bool first = true;
    int lateCount = 0;
};

class RecvWindow {
public:
    explicit RecvWindow(int queueLimit);
    bool SetParam(int n, int k);
    // Ownership passes with the call.
    bool AddPacket(std::unique_ptr<Packet> packet);
    bool NeedFlush() const;
    // The delivery step: data packets pushed, or -1 with no block open.
    int OutputPackets();
    void PushPacket(const Packet& p);

    int n = 0;
    int k = 0;
    SeqTracker tracker;
    std::unique_ptr<RsCodec> codec;
    std::list<RecvBlock> blocks; // oldest first
    std::deque<Packet> queue;
    int maxCount;
    std::uint64_t queueDrops = 0; // packets the full queue pushed out, for measurements
};

// The decoder engine.
class Engine {
public:
    explicit Engine(int queueLimit);
    bool AddFecPacket(const Packet& packet);
    // Copies the oldest queued packet out; the number queued before, or 0.
    int GetDataPacket(Packet& dest);
    void Flush();

    RecvWindow window;
    int n = 0;
    int k = 0;
};

// The decoder object: datagrams in, frames out, messages to a log kept for tests.
class Decoder {
public:
    Decoder();
    int InitFecDec();
    void CloseFecDec();
    void OnRecvFecData(const std::uint8_t* data, std::uint32_t len);
    // The next whole frame, or null (with *frameLen 0 once an engine exists).
    const std::uint8_t* GetFrameData(std::int32_t* frameLen, std::uint32_t* timestamp);

    struct Message {
        int level;
        std::string text;
    };
    std::vector<Message> log;
    std::unique_ptr<Engine> engine;
    int parityNum = 0;
    std::uint32_t fecPackSize = 0;
    std::uint64_t restarts = 0;   // engines started by a new parity count after the first
    std::uint64_t queueDrops = 0; // of every engine so far and the current one

private:
    int ReadRemainData();
    int ProcessFrameData(const std::uint8_t* piece, std::uint32_t len);
    void Write(int level, const std::string& text) { log.push_back({level, text}); }

    // The packet cut from a datagram, and the one taken from the engine: 2048 payload bytes each.
    Packet inPacket_;
    Packet outPacket_;
    std::uint8_t packBuf_[512] = {};
    int reminPos_ = 0;
    std::vector<std::uint8_t> frameBuf_;
    int frameLen_ = 0;
    std::uint8_t mainNo_ = 0;
    std::uint8_t subNo_ = 0;
    std::uint32_t frameTime_ = 0;
};

} // namespace refpeer
