#pragma once

#include <cstdint>

class CPacketBuf;

// Packet buffers of one receive window kept for its next packets instead of going back to the
// heap: a stream in its steady state then files, rebuilds and delivers its packets without an
// allocation (which costs far more than the packet's work on some platforms' heaps). It keeps
// at most as many spare buffers as its capacity, which the window sets once from the block
// shape; a buffer that comes back beyond that, or of another size than the wire's packets (a
// caller's own), is destroyed.
class CPacketPool {
public:
    CPacketPool() noexcept;
    ~CPacketPool();
    CPacketPool(const CPacketPool&) = delete;
    CPacketPool& operator=(const CPacketPool&) = delete;

    // Spare buffers that may be kept from now on; those kept so far are destroyed. Without room
    // for them the pool keeps none: every buffer then comes from the heap, as it would anyway.
    void SetCapacity(int nCapacity);
    // A buffer with nLen payload bytes (contents undefined, room for a wire packet at least), or
    // null when none can be obtained.
    CPacketBuf* Get(int nLen);
    // Takes a buffer back; null is ignored.
    void Put(CPacketBuf* pPacket);

private:
    CPacketBuf** m_ppSpare;
    int m_nSpare;
    int m_nCapacity;
};
