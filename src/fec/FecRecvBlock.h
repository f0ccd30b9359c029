#pragma once

#include "fec/ListNode.h"

#include <cstdint>

class CPacketBuf;
class CPacketPool;
class CRsCodec;

// One open block on the receiving side: up to n packets kept by their index (data 0..k-1,
// parity k..n-1). The block completes once all k data packets are present, either received or
// rebuilt from any k of its n packets; missing parity is never rebuilt.
//
// The receive window reads the fields directly and alone advances m_nNextOut. Before a
// successful rebuild, slot i is filled exactly when bit i of m_qwRecvMask is set; a rebuild fills
// data slots without setting their bits, so from then on m_bComplete alone vouches for them.
class CFecRecvBlock : public CListNode {
public:
    // pPool: where the block's packet buffers come from and go back to (the window's, not
    // owned); without one they come from the heap and go back there.
    CFecRecvBlock(std::uint16_t wBlockNo, int nN, int nK, const CRsCodec* pCodec,
                  CPacketPool* pPool = nullptr) noexcept;
    ~CFecRecvBlock() override;

    // The block starts over as block wBlockNo of the same shape, empty, its packets given back:
    // a window reuses the blocks that left instead of obtaining new ones.
    void Reset(std::uint16_t wBlockNo);

    // The mask of packet indices 0 to n - 1 (n up to 64, the width of the masks).
    static constexpr std::uint64_t LowBits(int n) {
        return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    }
    // The indices of the block's data packets.
    std::uint64_t DataMask() const { return LowBits(m_nK); }

    // True when the block took ownership of the packet (stored it, or discarded it because the
    // block is already complete); false when it refused it and left it to the caller.
    // nShortData: the data count that came with a parity packet (see TakeZeroUnits), 0 for
    // none; it is taken before the block decides whether it is complete. With a data packet it
    // counts only when trusted and when it names that packet as the block's last (the sender
    // closed the block right after it): the same zero units, without waiting for the parity.
    // bTrusted: the count comes from a sender known to be this block's (the stream header says
    // so), and is believed at once.
    bool AddPacket(CPacketBuf* pPacket, int nShortData = 0, bool bTrusted = false);
    // The parity packet the block holds under nParityIndex says that the sender closed the
    // block early with nData data packets: the indices from nData on are zero units (payloads
    // of zeros) that never travel, and they count as received. Not believed, and nothing
    // changes, when nData is not 1 to k - 1, when the block holds no data packet below nData or
    // one from nData on, already knows its zero units or all its data, or had a count refuted.
    // A claim that comes before any data packet of the block waits for the first. True when
    // the zero units were taken.
    //
    // A count is only a claim: a stray or a replay of another stream's parity may carry one.
    // Once the block's real data are all in, every parity packet that made the claim must be
    // what those data and the zero units give, or the claim is withdrawn with those packets,
    // which are not this block's, and later parity with the same count is refused; a data
    // packet from the count on refutes the claim as well. Until then the zero units rebuild
    // missing data only from more than k packets, so that the spare one exposes a parity
    // packet that does not belong.
    bool TakeZeroUnits(int nData, int nParityIndex, bool bTrusted = false);
    // The block is about to be given up with a claim that could not yet act: it still waits for
    // a data packet (a block closed early after one unit whose only data packet was lost looks
    // just like that), or it holds exactly k packets and so has none to spare. Nothing of the
    // block's own can refute the claim any more, so its zero units are placed and the block is
    // rebuilt from any k packets. True when the block is complete afterwards.
    bool SettleClaim();
    bool HasUnsettledClaim() const { return m_nClaimData != 0 && !m_bComplete; }

    std::uint16_t m_wBlockNo;
    int m_nN;
    int m_nK;
    std::uint64_t m_qwRecvMask;
    int m_nRecvCount;
    CPacketBuf** m_ppPacket;
    std::uint8_t m_bComplete;
    int m_nPackLen;
    const CRsCodec* m_pCodec; // the window's, not owned
    int m_nNextOut;
    std::uint16_t m_wMaxIndex;
    // The indices held as zero units (their bits are in m_qwRecvMask as well); the parity
    // packets that claimed them and the data count they claimed (0 for none); a count the
    // block's data refuted (0 for none).
    std::uint64_t m_qwZeroMask;
    std::uint64_t m_qwClaimParity;
    int m_nClaimData;
    int m_nRefutedData;
    // The claim came from the block's own sender: its zero units are placed at once and rebuild
    // like received packets.
    std::uint8_t m_bClaimTrusted;
    // Receiver clock when the block's first packet arrived, for the latency bound.
    std::uint32_t m_dwArrival;

private:
    CPacketBuf* NewPacket(int nLen);
    void Release(CPacketBuf* pPacket);

    // With at least k packets held: completes the block, rebuilding what is missing if need be.
    void CheckComplete();
    // Takes note of a claim (see TakeZeroUnits) and places its zero units if it may.
    void NoteClaim(int nData, int nParityIndex);
    // The same for a trusted count that came with the data packet under nDataIndex.
    void NoteDataClaim(int nData, int nDataIndex);
    // Places the zero units of the claim noted once the block's data allow it, or withdraws
    // the claim when they contradict it.
    void PlaceClaim(bool bWithoutData = false);
    // Whether the claiming parity packets are what the data slots (zero units included) give.
    bool ClaimHolds() const;
    // Takes the zero units and the claiming parity packets out again.
    void WithdrawClaim();
    // Rebuilds the missing data packets from the stored ones. Either the block ends up complete
    // with every data slot filled, or nothing at all has changed. Through the codec's row-wise
    // rebuild, whichever kernel the codec has: the same bytes and outcome as decoding column by
    // column, which is what a codec with the reference kernel does.
    void Recover();
    // After a successful recovery: the rebuilt packets (taken from ppRebuilt, n slots) join the
    // block, and every packet gets the block's length and its header word.
    void Complete(CPacketBuf** ppRebuilt);

    CPacketPool* m_pPool;
};
