#pragma once

#include "fec/PacketBuf.h"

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
// packets of the first block numbers of a stream looked like when they left.
//
// Those prints are what tells a sender that restarted (its block numbers begin again at 0, its
// packets are new) from a replay of the stream's own first datagrams (same numbers, same bytes).
class CSeqTracker {
public:
    // Block numbers below this are where a restarted sender shows up first.
    static constexpr int kStartBlocks = 4;
    // Prints are kept for the block numbers below this: a new stream soon reaches the numbers a
    // young old stream had, and late copies of the old stream's packets must not join it.
    static constexpr int kPrintBlocks = 64;

    enum EPrint {
        PRINT_UNKNOWN, // never delivered: nothing to compare with
        PRINT_SAME,    // the packet that left under this number had these bytes
        PRINT_OTHER,   // a packet that left under this number had other bytes
        PRINT_SKIPPED, // the packet under this number was given up: it cannot be told apart
    };

    CSeqTracker() noexcept;
    // Prints are kept for data packets 0 to nK - 1 of each printed block (kMaxFecData until set):
    // as many as the stream's blocks have. They are obtained with the first one recorded.
    void SetDataCount(int nK);
    virtual ~CSeqTracker();
    CSeqTracker(const CSeqTracker&) = delete;
    CSeqTracker& operator=(const CSeqTracker&) = delete;

    // Seeds the tracker with the first packet of a stream when it has not been seeded yet.
    // A stream seen first at one of its first few blocks started at block 0, so whatever of it
    // comes later under a lower number is still awaited; one seen first further on was joined
    // midway, and what came before it is not this receiver's.
    void Seed(std::uint16_t wBlockNo);
    // True for a block that is not ahead of the last one delivered: its data has left (or was
    // given up) and must never leave again.
    bool IsLatePacket(std::uint16_t wBlockNo) const;

    static bool IsStartBlock(std::uint16_t wBlockNo) { return wBlockNo < kStartBlocks; }
    static bool IsPrintedBlock(std::uint16_t wBlockNo) { return wBlockNo < kPrintBlocks; }
    // Records the payload of a data packet as it leaves, or that it was given up.
    void RecordDelivered(std::uint16_t wBlockNo, int nIndex, const std::uint8_t* pPayload,
                         int nLen);
    void RecordSkipped(std::uint16_t wBlockNo, int nIndex);
    EPrint Compare(std::uint16_t wBlockNo, int nIndex, const std::uint8_t* pPayload,
                   int nLen) const;
    // Another stream takes over: what the old one delivered stays recognisable as its own.
    void NewStream();
    // The stream being delivered began at this block (0 for one seen from its start). Prints
    // are kept only while it is young: until its delivery has gone kPrintBlocks past that
    // block, so that after the block numbers wrap they still tell its own first packets.
    void SetFirstBlock(std::uint16_t wBlockNo);
    bool IsYoung() const;

    std::uint16_t m_wLastBlockNo;
    std::uint8_t m_bFirst;
    std::uint16_t m_wFirstBlockNo;
    std::uint8_t m_bOld; // delivery has gone past the printed numbers once

private:
    static std::uint16_t Print(const std::uint8_t* pPayload, int nLen);
    std::uint16_t* PrintsOf(std::uint16_t wBlockNo);

    // Streams taken over so far, and the stream in which each block's prints were written.
    std::uint16_t m_wPass;
    std::uint16_t m_wPrintPass[kPrintBlocks];
    // 0 unknown, 1 given up, otherwise the print (never 0 or 1), m_nPrintK to a block; of this
    // stream, then of the stream before; null until the first print. Sixteen bits tell a
    // replay from a new packet but for one in 65,534, when a new packet is taken for a copy
    // (and rebuilt like a lost one).
    int m_nPrintK;
    std::uint16_t* m_pPrints;
    std::uint16_t* PrintRow(std::uint16_t wBlockNo, bool bOld) const {
        return m_pPrints + (static_cast<std::size_t>(bOld ? kPrintBlocks : 0) + wBlockNo) *
                               static_cast<std::size_t>(m_nPrintK);
    }
};
