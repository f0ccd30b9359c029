#pragma once

#include "rs/GfRegion.h"

#include <cstdint>

class CFecRecvWindow;
class CPacketBuf;
class CRecvCounters;

// Receiving engine: takes FEC packets in any order, rebuilds lost data packets and hands the
// data packets back strictly in block and index order. The block shape is fixed by the first
// valid packet; a stream of another shape needs a new engine.
class CFecDec {
public:
    // The codec comes from the process's cache with the process's kernel, or with eKernel.
    explicit CFecDec(int nQueueLimit) noexcept;
    CFecDec(int nQueueLimit, EGfKernel eKernel) noexcept;
    virtual ~CFecDec();
    CFecDec(const CFecDec&) = delete;
    CFecDec& operator=(const CFecDec&) = delete;

    // Works on its own copy; the caller's buffer is neither kept nor changed. True when the
    // packet was taken (stored, or dropped as late or as surplus to a complete block).
    // nShortData: the data count of a block closed early, from the datagram of a parity packet
    // that travelled alone; 0 when there is none.
    bool AddFecPacket(const CPacketBuf* pPacket, int nShortData = 0);
    // The same for a packet the stream header vouches for (see CFecRecvWindow::AddTrusted).
    bool AddTrustedPacket(const CPacketBuf* pPacket, int nShortData, bool bNewest);
    // Copies the oldest ready data packet into pDest: the number of packets ready before the
    // call, or 0 when there is none or pDest is too small (the packet then stays ready). Packets
    // that had to wait for room in the output queue are made ready here. m_bStreamStart then
    // tells whether the packet is the first of a stream: the engine's first, or the first of a
    // stream that took over the window.
    int GetDataPacket(CPacketBuf* pDest);
    // Ends the stream: every open block leaves the window.
    void Flush();
    // The stream has ended but what it holds is still wanted: gaps are no longer waited for, and
    // the data packets keep leaving through GetDataPacket until IsDrained.
    void Finish();
    bool IsDrained() const;

    // The latency bound (0: none) and the receiver's clock it is measured by; the clock must be
    // set before packets are added or delivery is asked for while a bound is set.
    void SetLatency(std::uint32_t dwMs);
    void SetNow(std::uint32_t dwNow);
    // Gives up, at dwNow, what the bound has passed, moves what can leave into the output queue,
    // and returns the milliseconds until the next gap is due (see CFecRecvWindow::NextDeadline).
    int Poll(std::uint32_t dwNow);
    // The newest block the engine has filed a packet of; false when none.
    bool GetHighBlockNo(std::uint16_t* pwBlockNo) const;
    // The packets given from now on until EndDatagram come in one datagram; without, each packet
    // counts as a datagram of its own.
    void BeginDatagram();
    void EndDatagram();
    // Adds this engine's counts to *pTotal.
    void AddCounters(CRecvCounters* pTotal) const;

    CFecRecvWindow* m_pWindow;
    int m_nN;
    int m_nK;
    std::uint8_t m_bStreamStart;

private:
    // The copy the window is given, or null when the packet is refused (counted).
    CPacketBuf* TakeCopy(const CPacketBuf* pPacket);

    // Packets refused before the window saw them.
    std::uint64_t m_qwRefused;
    std::uint8_t m_bPopped;
    std::uint8_t m_bInDatagram;
    EGfKernel m_eKernel;
};
