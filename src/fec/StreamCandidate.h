#pragma once

#include "fec/NodeList.h"

#include <cstdint>

class CPacketBuf;

// The packets of a stream that may take over from the one being delivered (a sender that
// restarted or jumped far ahead, another block shape, the stream replaced last going on), held
// while the receive gate decides: once enough agree they become that stream and none of them is
// lost; otherwise they are dropped. The store holds; the gate (CRecvGate) decides.
class CStreamCandidate : public CNodeList {
public:
    CStreamCandidate() noexcept;
    ~CStreamCandidate() override;

    bool IsEmpty() const { return m_nCount == 0; }
    // Keeps a copy of the packet with the short-block data count its datagram gave it; false
    // when the copy cannot be obtained.
    bool Hold(const CPacketBuf& packet, int nShortData);
    // The oldest held packet, now the caller's, and its data count; null when none is left.
    CPacketBuf* TakeFirst(int* pnShortData = nullptr);
    // Drops everything held.
    void Reset();

    int m_nCount;
};
