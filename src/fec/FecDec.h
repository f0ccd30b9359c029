#pragma once

class CFecRecvWindow;
class CPacketBuf;

// Receiving engine: takes FEC packets in any order, rebuilds lost data packets and hands the
// data packets back strictly in block and index order. The block shape is fixed by the first
// valid packet; a stream of another shape needs a new engine.
class CFecDec {
public:
    explicit CFecDec(int nQueueLimit) noexcept;
    virtual ~CFecDec();
    CFecDec(const CFecDec&) = delete;
    CFecDec& operator=(const CFecDec&) = delete;

    // Works on its own copy; the caller's buffer is neither kept nor changed. True when the
    // packet was taken (stored, or dropped as late or as surplus to a complete block).
    bool AddFecPacket(const CPacketBuf* pPacket);
    // Copies the oldest ready data packet into pDest: the number of packets ready before the
    // call, or 0 when there is none or pDest is too small (the packet then stays ready). Packets
    // that had to wait for room in the output queue are made ready here.
    int GetDataPacket(CPacketBuf* pDest);
    // Ends the stream: every open block leaves the window.
    void Flush();
    // The stream has ended but what it holds is still wanted: gaps are no longer waited for, and
    // the data packets keep leaving through GetDataPacket until IsDrained.
    void Finish();
    bool IsDrained() const;

    CFecRecvWindow* m_pWindow;
    int m_nN;
    int m_nK;
};
