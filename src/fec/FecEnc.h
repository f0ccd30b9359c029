#pragma once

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
    CFecEnc(int nN, int nK, int nPackSize) noexcept;
    virtual ~CFecEnc();
    CFecEnc(const CFecEnc&) = delete;
    CFecEnc& operator=(const CFecEnc&) = delete;

    // Starts over at block 0 with shape (n, k) and payload capacity P (1 to 512), dropping
    // everything held so far. False leaves the engine inert.
    bool Init(int nN, int nK, int nPackSize);

    // pIn: one data packet (payload m_nLen bytes after its header word; the header word is
    // ignored). The first packet may be at most P bytes long and fixes the length of all later
    // ones. On true, *ppDataPacket is the stored packet with its header word, and the first
    // *pnParityCount entries of *pppParityPacket are the parity packets to send with it; all stay
    // valid until the next call. On false the outputs are null, null, 0, and nothing advanced.
    bool EncodePacket(const CPacketBuf* pIn, CPacketBuf** ppDataPacket,
                      CPacketBuf*** pppParityPacket, int* pnParityCount);

    int m_nN;
    int m_nK;
    int m_nM;
    const CRsCodec* m_pCodec; // the shared codec for m, not owned
    CPacketBuf** m_ppPacket;
    std::uint32_t m_nBlockNo;
    int m_nPackNo;
    CFecParityQueue* m_pParityQueue;

private:
    void Release();
};
