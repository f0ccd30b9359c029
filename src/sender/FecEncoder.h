#pragma once

#include "api/WireFormat.h"
#include "fec/DatagramTrailer.h"
#include "fec/PacketBuf.h"
#include "fec/StreamHeader.h"
#include "platform/CriticalSection.h"
#include "rs/GfRegion.h"

#include <wyvelle/wyvelle.h>

#include <cstdint>

class CFecEnc;

// The sending half: cuts frames into pieces, packs pieces into units, has the block engine number
// and protect the units, and hands every datagram to the application's sink at once.
class CFecEncoder : public IFecEncoder {
public:
    // Its engines' codecs run the process's kernel, or eKernel (for tests and benchmarks).
    CFecEncoder() noexcept;
    explicit CFecEncoder(EGfKernel eKernel) noexcept;
    virtual void SetFecSink(IFecSink* pSink) override;
    virtual void SetStreamTag(uint16_t wTag) override;
    virtual void InitFecEnc(int32_t nDataNum, int32_t nParityNum, int32_t nPackSize) override;
    virtual void SendFrameData(unsigned char* pData, int32_t nLen, int32_t nFrameFlag) override;
    virtual void CloseFecEnc() override;
    virtual ~CFecEncoder();

    CFecEncoder(const CFecEncoder&) = delete;
    CFecEncoder& operator=(const CFecEncoder&) = delete;

    // False when the staging or escort buffer could not be obtained; such an object is never handed
    // out.
    bool IsUsable() const { return !m_InPacket.IsInert() && !m_Escort.IsInert(); }

    // DestroyFecEncoder's first step: closes the object, and from then on it sends nothing and
    // every public call does nothing. True when the caller is to delete it now; false when the
    // sink called Destroy from inside a call into this object (or called it again), and the
    // object deletes itself once the outermost such call returns.
    bool CloseForDestroy();

    // The extension's calls (see the public header); each takes the lock like the methods above.
    void SetSinkFunction(FecSinkFunction pfnSink, void* pContext);
    void SetClock(FecClockFunction pfnClock, void* pContext);
    void SetLatency(std::uint32_t dwMs);
    void Flush();
    std::int32_t Poll(std::uint32_t dwNowMs);
    std::int32_t GetStats(FecEncoderStats* pStats);
    std::int32_t SetOption(std::int32_t nOption, std::int32_t nValue);
    std::int32_t SetKey(const std::uint8_t* pKey, std::uint32_t dwKeyLen);

private:
    class CCallScope;

    // pdwNow: the clock as read just now, for the first piece, or null.
    void SendFrame(unsigned char* pData, int32_t nLen, int32_t nFrameFlag,
                   const std::uint32_t* pdwNow);
    // Cuts one frame (or one chunk of a large frame) into pieces numbered byFrameNo; wMarks goes
    // into the size field of every piece.
    void PackFrame(unsigned char* pData, int nLen, std::uint8_t byFrameNo, std::uint16_t wMarks,
                   const std::uint32_t* pdwNow);
    // A frame too large for 128 pieces, as a run of chunks with consecutive frame numbers.
    void PackChunks(unsigned char* pData, int nLen, std::uint8_t byFrameNo, std::uint16_t wMarks,
                    const std::uint32_t* pdwNow);
    int AddPiece(std::uint8_t* pPiece, int nLen, std::uint16_t wMarks);
    bool SendPackUnit(const std::uint8_t* pUnit, int nLen, std::uint32_t dwTimeMs);
    // Sends the open unit and closes it, whether or not the sending succeeds.
    void SendUnit();
    // Has the engine number the unit and makes its datagrams the ones being sent; sends nothing.
    // dwTimeMs: when the unit got its first piece.
    bool EncodeUnit(const std::uint8_t* pUnit, int nLen, std::uint32_t dwTimeMs);
    // Datagram header bytes 3 and 4 for what is numbered or drained now.
    void TakeUnitHeader();
    // Sends what a call interrupted by the sink still owed; false when the encoder is being
    // destroyed and the call must do nothing more.
    bool FinishPendingSend();
    // Hands the sink every datagram still due, one at a time: the rest of the unit being sent,
    // then, while a tail is under way (a flush or a reconfiguration), the rest of it, and finally,
    // for a reconfiguration, switches to the new configuration. Each datagram is copied out of the
    // engine's packets and counted as sent before the sink sees it, so a sink that calls the
    // encoder again finds the rest still due and has it sent first, and whatever the inner call
    // does to the engine afterwards cannot touch what the sink is holding.
    void FinishSending();
    // Starts sending everything the configuration holds; FinishSending does the steps. eScope
    // says how much of it: see ETailScope.
    enum ETailScope {
        TAIL_ALL,        // the open unit, the block, all parity
        TAIL_KEEP_UNIT,  // the block and all parity; the open unit starts the next block
        TAIL_PARITY_DUE, // only the queued parity of blocks that started by m_dwTailDueMs
    };
    void StartTail(bool bSwitchAfter, ETailScope eScope = TAIL_ALL);
    // One step of a tail: the open unit, then one filler unit at a time up to the end of the
    // block (or, for a short block, none), then closing the block, then one drained parity
    // packet at a time (sent from here, alone), then the end: the switch of a reconfiguration.
    void TailStep();
    // Drops the engine and the open unit and builds the engine of (k, m, P).
    void ApplyConfig(int nDataNum, int nParityNum, int nPackSize);
    // What an original decoder needs of the parity that goes with a data packet: which of the
    // packets the engine handed out go on the wire, and which one rides with the data packet
    // (see the .cpp). Fills m_apUnitParity and returns how many it holds.
    int PlanUnitParity(CPacketBuf** ppParity, int nCount, const CPacketBuf* pData);
    // The same for one packet of a tail's drain, with the size of a block closed short: false
    // when it stays home.
    bool PlanDrainedParity(const CPacketBuf* pParity);
    // How many parity packets a block closed short with nData data packets sends.
    int ShortBlockParity(int nData) const;
    // How long each packet of a datagram travels (see CCutLayout): fills pnWire, the parity
    // packet first, and returns the size of the lengths block, 0 when all go whole.
    int PlanCut(const CPacketBuf* pParity, const CPacketBuf* pData, int* pnWire) const;
    // Whether a decoder without the extension reads the datagram's first packet: false when
    // every packet in it is cut, and that decoder drops it whole.
    bool IsReadByOriginal(const CPacketBuf* pParity, const CPacketBuf* pData) const;
    // Header, then the parity packet if any, then the data packet if any (both cut when
    // PlanCut says so, then their lengths), then the stream header (taking the stream's next
    // sequence number) and the trailer; returns the length. *pnRead: how many of its packets a
    // decoder without the extension reads.
    int BuildDatagram(std::uint8_t* pOut, const CPacketBuf* pParity, const CPacketBuf* pData,
                      int* pnRead = nullptr);
    // The run of parity packets an original decoder may hold late, after a datagram with a data
    // packet or a parity packet alone, which that decoder reads or drops whole.
    void CountLateRun(bool bData, bool bRead);
    // After the open unit of a short tail went into the engine: its datagram names the block's
    // data count when a decoder may take it from there (see the .cpp).
    void NameLastDataPacket();
    // A stream starts: a fresh identity, sequence numbers from 0.
    void StartStreamIdentity();
    // How many pieces a frame of nLen bytes becomes when its first piece goes at nPackPos.
    static int CountPieces(int nLen, int nPackPos);
    void Emit(const std::uint8_t* pDatagram, int nLen, int nDataPackets, int nParityPackets);
    // A configuration the engine took, whose units can leave.
    bool IsRunning() const;
    std::uint32_t ReadClock() const;
    // When the oldest data still unprotected was taken: the open unit's first piece, or the
    // start of the oldest block whose parity has not all been handed out. False when nothing is
    // held or the encoder is not running.
    bool GetOldestHeld(std::uint32_t* pdwMs) const;
    // When the latency bound falls due for what is held; false when nothing is or it is off.
    bool GetDeadline(std::uint32_t* pdwDeadline) const;
    // Flush: starts a tail, without a switch, when something is held.
    void FlushHeld();
    // The latency bound's flush at dwNowMs: only what has reached the bound.
    void FlushDue(std::uint32_t dwNowMs);
    bool IsDue(std::uint32_t dwStartMs, std::uint32_t dwNowMs) const;

    IFecSink* m_pFecSink;
    // The C sink, used when m_pFecSink is null; only one of the two is ever set.
    FecSinkFunction m_pfnSink;
    void* m_pSinkContext;
    // The clock of the piece timestamps and the latency bound; null: PlatformTickCount.
    FecClockFunction m_pfnClock;
    void* m_pClockContext;
    CFecEnc* m_pFecEnc;
    // The unit being sent: the packets the engine handed out for it, valid until its next call.
    // Null when every datagram of the last unit has gone to the sink.
    CPacketBuf* m_pDataPacket;
    CPacketBuf** m_ppParityPacket;
    int m_nParityCount;
    // Next parity packet to go alone in a datagram (1 to m_nParityCount - 1); once it reaches
    // m_nParityCount the datagram of the data packet, with parity packet 0 if any, is next.
    int m_nNextParity;
    // The parity packets of the unit being sent as PlanUnitParity arranged them: entry 0 rides
    // with the data packet, the others go alone before it.
    CPacketBuf* m_apUnitParity[kMaxFecParity];
    // Parity packets sent since the last data packet that an original decoder may hold late
    // (their block could be complete there), for the drain's limit.
    int m_nLateRun;
    // After a flush whose parity all went alone: a copy of the flushed block's last parity
    // packet, to ride with the next block's first data packet (m_bEscortDue).
    CPacketBuf m_Escort;
    bool m_bEscortDue;
    // Datagram header bytes 3 and 4 of the unit being sent, taken when the engine numbered it.
    std::uint8_t m_byUnitFlags;
    std::uint8_t m_byUnitParity;
    CPacketBuf m_InPacket;
    CCriticalSection m_csLock;
    std::uint16_t m_wStreamTag;
    std::uint8_t m_PackBuf[wire::kUnitSize];
    int m_nPackPos;
    std::uint8_t m_byFrameNo;
    int m_bFrameFlag;
    int m_nDataNum;
    int m_nParityNum;
    // Public calls that can reach the sink and are running now, on the thread that holds the
    // lock: above 1 when the sink has called the encoder again.
    int m_nCallDepth;
    // DestroyFecEncoder was called while m_nCallDepth was above 0.
    bool m_bDestroyPending;
    // Tail under way (a flush, or InitFecEnc on a working engine): what is still to be sent,
    // kTailNone when none; whether a switch to the configuration asked for ends it.
    int m_nTailStep;
    bool m_bSwitchAfterTail;
    int m_nNewDataNum;
    int m_nNewParityNum;
    int m_nNewPackSize;
    ETailScope m_eTailScope;
    std::uint32_t m_dwTailDueMs;
    // The tail leaves the missing data packets of its block home; once it has closed that block
    // early, its number and how many data packets it really has (0: no such block).
    bool m_bShortTail;
    std::uint16_t m_wShortBlockNo;
    int m_nShortData;
    // Latency bound in ms, 0 when off; when the open unit got its first piece.
    std::uint32_t m_dwLatencyMs;
    std::uint32_t m_dwUnitStartMs;
    // Options, kept across InitFecEnc and CloseFecEnc.
    bool m_bShortBlocks;
    bool m_bFrameMarks;
    bool m_bLargeFrames;
    bool m_bOriginalDecoders;
    bool m_bAllParity;
    // Packets cut short (needs the stream header, whose flags say so).
    bool m_bTrimPackets;
    // The trailer every datagram gets (none by default), and the key of its MAC.
    CDatagramTrailer m_Trailer;
    // The stream header (option, off by default): its fields for the next datagram.
    bool m_bStreamHeader;
    CStreamHeader m_StreamHeader;
    // Zero bytes that the datagram built last cut off its packets, for Emit to count.
    int m_nLeftOut;
    FecEncoderStats m_Stats;
    EGfKernel m_eKernel;
};
