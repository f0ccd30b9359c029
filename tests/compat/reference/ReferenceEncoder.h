#pragma once

// An original encoder, written from the wire format and the sending rules alone: frames cut into
// pieces of at most 505 bytes with their headers, up to three pieces to a unit that leaves at
// three pieces or 492 bytes used (or when a frame with a nonzero flag opens a fresh one), units
// numbered into blocks of k, and each block's m parity packets handed out one per following data
// packet, one from every block still being sent. A datagram carries the parity packet only when
// exactly one is handed out with its data packet; when several are, all of them are dropped.
// There is no timer and no flush: a unit waits for what fills it.

#include "ReferenceCodec.h"
#include "ReferenceDecoder.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

namespace refpeer {

// The parity of one finished block, handed out row by row.
struct ParityGroup {
    std::uint16_t blockNo = 0;
    std::vector<Packet> rows;
    int nextOut = 0;
};

// The block encoder: numbering, parity, and the hand-out schedule.
class BlockEncoder {
public:
    BlockEncoder(int n, int k, int packSize);
    bool IsValid() const { return n_ != 0; }
    // On true: the stored data packet and the parity packets handed out with it (valid until the
    // next call). On false nothing advanced.
    bool EncodePacket(const Packet& in, const Packet** data, std::vector<const Packet*>* parity);

    int maxOut() const { return maxOut_; }

private:
    std::vector<const Packet*> GetParityPackets();

    int n_ = 0;
    int k_ = 0;
    int m_ = 0;
    int packSize_ = 0;
    std::unique_ptr<RsCodec> codec_;
    std::vector<Packet> data_;
    std::uint32_t blockNo_ = 0;
    int packNo_ = 0;
    std::list<ParityGroup> groups_;
    std::vector<Packet> out_;
    int maxOut_ = 0;
};

class Encoder {
public:
    using Sink = std::function<void(const std::uint8_t*, int)>;
    using Clock = std::function<std::uint32_t()>;

    Encoder(Sink sink, Clock clock);
    void SetStreamTag(std::uint16_t tag) { streamTag_ = tag; }
    void InitFecEnc(int k, int m, int packSize);
    // data has 6 writable bytes in front of it; the buffer is overwritten with piece headers.
    void SendFrameData(std::uint8_t* data, int len, int frameFlag);
    void CloseFecEnc();

private:
    int AddPiece(std::uint8_t* piece, int len);
    bool SendPackUnit(const std::uint8_t* unit, int len);

    Sink sink_;
    Clock clock_;
    std::unique_ptr<BlockEncoder> engine_;
    Packet inPacket_;
    std::uint16_t streamTag_ = 0;
    std::uint8_t packBuf_[512] = {};
    int packPos_ = 0;
    std::uint8_t sendBuf_[1400] = {};
    std::uint8_t frameNo_ = 0;
    int frameFlag_ = 0;
    int dataNum_ = 0;
    int parityNum_ = 0;
};

} // namespace refpeer
