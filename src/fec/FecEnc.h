#pragma once

#include "rs/GfRegion.h"

#include <cstdint>

class CFecParityQueue;
class CPacketBuf;
class CRsCodec;

// Block encoder: numbers data packets into blocks of k, writes their FEC header words, and once
// a block is full (at the first packet of the next) computes its m parity packets. Parity
// trickles out: every call hands out, next to its data packet, one parity packet from each block
// whose parity is still being sent, oldest first.
//
// An engine whose shape or packet size is invalid, or whose memory could not all be obtained, is
// inert (m_nN = m_nK = 0) and refuses every packet.
class CFecEnc {
public:
    // The codec comes from the process's cache with the process's kernel, or with eKernel.
    CFecEnc(int nN, int nK, int nPackSize) noexcept;
    CFecEnc(int nN, int nK, int nPackSize, EGfKernel eKernel) noexcept;
    virtual ~CFecEnc();
    CFecEnc(const CFecEnc&) = delete;
    CFecEnc& operator=(const CFecEnc&) = delete;

    // Starts over at block 0 with shape (n, k) and payload capacity P (1 to wire::kPacketSize),
    // dropping everything held so far. False leaves the engine inert.
    bool Init(int nN, int nK, int nPackSize);

    // pIn: one data packet (payload m_nLen bytes after its header word; the header word is
    // ignored). The first packet may be at most P bytes long and fixes the length of all later
    // ones; its m_nUsedLen goes with it, and the block's parity packets get the longest of its
    // packets'. On true, *ppDataPacket is the stored packet with its header word, and the first
    // *pnParityCount entries of *pppParityPacket are the parity packets to send with it; all stay
    // valid until the next call. On false the outputs are null, null, 0, and nothing advanced.
    // dwTimeMs is when the packet's oldest data was taken, in the owner's clock: the first packet
    // of a block gives the block its start time, which its parity group keeps.
    bool EncodePacket(const CPacketBuf* pIn, CPacketBuf** ppDataPacket,
                      CPacketBuf*** pppParityPacket, int* pnParityCount,
                      std::uint32_t dwTimeMs = 0);

    // Ends the block being filled where it stands and queues its parity at once, instead of at
    // the next block's first packet; the next packet opens the following block at index 0.
    // Indices the block has not reached count as packets of zeros of the stream's payload
    // length, which is what filler packets of zeros would be: the parity is the same whether or
    // not such fillers are sent. When the block being filled is empty, the block before it is
    // closed instead if its parity is still due (it is, from its last packet until the next
    // packet arrives). True when a block was closed; false when there was nothing to close, the
    // engine is inert, or the memory for the group could not be obtained (nothing changes).
    //
    // The group is queued like any other: the following calls hand out one packet of it each,
    // or DrainParity hands out everything at once. Note that a call hands out nothing while
    // more groups are queued than it may serve (m / k rounded up), as blocks closed early can
    // make happen: drain first in that case.
    bool CloseBlock();

    // Hands out the next parity packet still queued, whatever the schedule: oldest block first,
    // row by row within it, each with its header word. Null once none is left (and for an inert
    // engine). The packet stays valid until the next call into the engine. For sending all
    // parity at once when a stream ends or a block is closed early.
    CPacketBuf* DrainParity();

    // The start time of the oldest block whose data is not yet all protected: the oldest block
    // with parity packets still to hand out, else the block being filled (or the full one whose
    // parity waits for the next packet). False when the engine holds no such block.
    bool GetOldestStart(std::uint32_t* pdwStartMs) const;
    // Its two parts: the oldest block with parity packets still queued, and the block being
    // filled (or the full one whose parity waits for the next packet). False when there is none.
    bool GetQueuedStart(std::uint32_t* pdwStartMs) const;
    bool GetFillingStart(std::uint32_t* pdwStartMs) const;

    int m_nN;
    int m_nK;
    int m_nM;
    const CRsCodec* m_pCodec; // the shared codec for m, not owned
    CPacketBuf** m_ppPacket;
    std::uint32_t m_nBlockNo;
    int m_nPackNo;
    CFecParityQueue* m_pParityQueue;
    // The block before the current one had its parity computed by CloseBlock, so the next packet
    // (index 0) must not compute it again.
    bool m_bPrevClosed;
    // Start time of the block being filled, or of the full block whose parity is still due.
    std::uint32_t m_dwBlockStartMs;
    // The longest m_nUsedLen of that block's data packets, which its parity packets take.
    int m_nBlockUsedLen;
    // The region kernel of every codec the engine takes, kept across Init.
    EGfKernel m_eKernel;

private:
    void Release();
    // Queues a group for the block and computes its parity from the data buffers; false, with
    // nothing queued, when that fails.
    bool QueueParity(std::uint16_t wBlockNo);
    void NextBlock();
};
