#pragma once

#include "fec/PacketBuf.h"
#include "fec/RecvParams.h"

#include <cstdint>

// 16-bit serial order of block numbers: a is ahead of b when (a - b) mod 65536, read as a signed
// 16-bit value, is positive. Equal numbers, and numbers up to 32768 behind, are not ahead.
inline bool IsBlockAhead(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) > 0;
}

// Signed distance from b to a in serial order, -32768 to 32767.
inline int BlockDistance(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
}

// Remembers how far delivery has got: the last block that left the window, and what the data
// packets of the stream's first blocks looked like when they left.
//
// Those prints are what tells a sender that restarted (its block numbers begin again at 0, its
// packets are new) from a replay of the stream's own first datagrams (same numbers, same bytes),
// and late copies of the stream before from the stream that replaced it. They are kept for the
// kStartBlocks blocks from the stream's own first block, written only while the stream is young
// (its delivery has not yet gone past them) and kept afterwards, so that after the block numbers
// wrap they still tell its own first packets; for the stream before, those it had.
class CSeqTracker {
public:
    static constexpr int kStartBlocks = SRecvParams::kStartBlocks;

    enum EPrint {
        PRINT_UNKNOWN, // never delivered: nothing to compare with
        PRINT_SAME,    // the packet that left under this number had these bytes
        PRINT_OTHER,   // a packet that left under this number had other bytes
        PRINT_SKIPPED, // the packet under this number was given up: it cannot be told apart
    };

    CSeqTracker() noexcept;
    // Prints are kept for data packets 0 to nK - 1 of each block (kMaxFecData until set): as many
    // as the stream's blocks have. They are obtained with the first one recorded.
    void SetDataCount(int nK);
    virtual ~CSeqTracker();
    CSeqTracker(const CSeqTracker&) = delete;
    CSeqTracker& operator=(const CSeqTracker&) = delete;

    // Seeds the tracker with the first packet of a stream when it has not been seeded yet.
    // A stream seen first at one of its first few blocks started at block 0, so whatever of it
    // comes later under a lower number is still awaited; one seen first further on was joined
    // midway, and what came before it is not this receiver's.
    void Seed(std::uint16_t wBlockNo);
    // Seeds it with the last block taken as delivered: the stream goes on after it.
    void SeedAfter(std::uint16_t wLastBlockNo);
    // True for a block that is not ahead of the last one delivered: its data has left (or was
    // given up) and must never leave again.
    bool IsLatePacket(std::uint16_t wBlockNo) const;

    // Whether the block is one of the stream's first blocks, whose prints are kept.
    bool IsEarlyBlock(std::uint16_t wBlockNo) const;
    // Records the payload of a data packet as it leaves, or that it was given up.
    void RecordDelivered(std::uint16_t wBlockNo, int nIndex, const std::uint8_t* pPayload,
                         int nLen);
    void RecordSkipped(std::uint16_t wBlockNo, int nIndex);
    // How the bytes compare with what left under the same number in this stream (*peThis) and in
    // the stream before it (*peBefore).
    void Compare(std::uint16_t wBlockNo, int nIndex, const std::uint8_t* pPayload, int nLen,
                 EPrint* peThis, EPrint* peBefore) const;
    // Both in one: the same bytes in either stream, else given up in either, else unknown in
    // this one, else other.
    EPrint Compare(std::uint16_t wBlockNo, int nIndex, const std::uint8_t* pPayload,
                   int nLen) const;
    // Another stream takes over this tracker: what this one delivered becomes the stream before.
    void NewStream();
    // This tracker's stream replaces the one of pFrom (another engine's): pFrom's prints become
    // the stream before; pFrom keeps none.
    void AdoptPrints(CSeqTracker* pFrom);
    // The stream being delivered began at this block (0 for one seen from its start): its prints
    // are those of the blocks from there on.
    void SetFirstBlock(std::uint16_t wBlockNo);
    bool IsYoung() const;

    std::uint16_t m_wLastBlockNo;
    std::uint8_t m_bFirst;
    std::uint16_t m_wFirstBlockNo;
    std::uint8_t m_bOld; // delivery has gone past the first blocks once

private:
    // The prints of one stream: kStartBlocks rows of k, for the blocks from its first on. 0
    // unknown, 1 given up, otherwise the print (never 0 or 1). Sixteen bits tell a replay from a
    // new packet but for one in 65,534, when a new packet is taken for a copy (and rebuilt like
    // a lost one).
    struct SPrints {
        std::uint16_t* m_pRows = nullptr;
        int m_nK = 0;
        std::uint16_t m_wFirstBlockNo = 0;
    };
    static std::uint16_t Print(const std::uint8_t* pPayload, int nLen);
    static EPrint Lookup(const SPrints& prints, std::uint16_t wBlockNo, int nIndex,
                         std::uint16_t wPrint);
    std::uint16_t* Row(std::uint16_t wBlockNo);
    void Record(std::uint16_t wBlockNo, int nIndex, std::uint16_t wPrint);

    int m_nPrintK;
    SPrints m_This;
    SPrints m_Before;
};
