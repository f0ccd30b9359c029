#pragma once

#include "api/WireFormat.h"
#include "fec/DatagramTrailer.h"
#include "fec/PacketBuf.h"
#include "fec/RecvCounters.h"
#include "fec/ReplayWindow.h"
#include "fec/StreamHeader.h"
#include "log/LogLimiter.h"
#include "platform/CriticalSection.h"
#include "receiver/LargeFrame.h"
#include "rs/GfRegion.h"

#include <wyvelle/wyvelle.h>

#include <cstdint>

class CFecDec;
class CPacketQueue;

// The receiving half: cuts datagrams into FEC packets for the decoder engine, takes the data
// packets it releases in order, opens their pack units and joins the pieces into frames.
class CFecDecoder : public IFecDecoder {
public:
    // Its engines' codecs run the process's kernel, or eKernel (for tests and benchmarks).
    CFecDecoder() noexcept;
    explicit CFecDecoder(EGfKernel eKernel) noexcept;
    virtual int32_t InitFecDec() override;
    virtual void CloseFecDec() override;
    virtual void OnRecvFecData(const unsigned char* pData, uint32_t dwLen) override;
    virtual const unsigned char* GetFrameData(int32_t* pnFrameLen, uint32_t* pdwTimestamp) override;
    virtual ~CFecDecoder();

    CFecDecoder(const CFecDecoder&) = delete;
    CFecDecoder& operator=(const CFecDecoder&) = delete;

    // False when the packet or frame buffers could not be obtained; such an object is never
    // handed out.
    bool IsUsable() const;

    // The extension's calls (see the public header); each takes the lock like the methods above.
    void SetClock(FecClockFunction pfnClock, void* pContext);
    void SetLatency(std::uint32_t dwMs);
    std::int32_t Poll(std::uint32_t dwNowMs);
    std::int32_t GetStats(FecDecoderStats* pStats);
    std::int32_t SetOption(std::int32_t nOption, std::int32_t nValue);
    std::int32_t SetKey(const std::uint8_t* pKey, std::uint32_t dwKeyLen);
    const unsigned char* GetFrameInfo(FecFrameInfo* pInfo);

private:
    int ReadRemainData();
    // wMarks: the bits of the piece's size field above its length.
    int ProcessFrameData(const std::uint8_t* pPiece, std::uint32_t dwLen, std::uint16_t wMarks);
    bool ReserveFrameBuf(int nSize);
    void DropFrame();
    // The frame being gathered is lost: counted, and a run of chunks it belongs to is broken.
    void LoseOpenFrame();
    // The stream-change rules: see OnRecvFecData.
    void HoldForNewStream(const unsigned char* pData, std::uint32_t dwLen, int nParity, int nN,
                          int nK, bool bFirstPacket, int nShortData);
    void SwitchStream(int nParity);
    // bRestart: the new engine counts as a restart (one had been started before and the one it
    // replaces, if any, had taken a packet).
    void StartEngine(bool bRestart);
    void ForgetNewStream();
    // Whether a datagram of dwLen bytes (its header included, its tail not) has a packet for an
    // engine that is there; counts and logs it when not.
    bool CanTakePackets(std::uint32_t dwLen);
    // Each whole packet of the datagram to the engine, or to the packets held for a new stream.
    void FeedSlices(const unsigned char* pData, std::uint32_t dwLen, bool bHold, int nShortData);
    // The packets of a datagram that cuts some (WYVELLE_DEC_TRIM_PACKETS), as CCutLayout::Read
    // found them, each filled with zeros to a whole packet, to the engine.
    void FeedCutPackets(const unsigned char* pData, int nWhole, const int* pnCut, int nCut,
                        bool bNewest);
    // Takes the next released data packet into m_OutPacket, the retired stream's first.
    bool TakeDataPacket();
    // GetFrameData and GetFrameInfo: the next frame, described in *pInfo (all of it; only
    // nFrameLen, 0, when there is none).
    const unsigned char* TakeFrame(FecFrameInfo* pInfo);
    // A frame of the wire is complete in m_pFrameBuf: the frame to hand out (described in
    // *pInfo), or null when it went into a large frame instead.
    const unsigned char* FinishFrame(FecFrameInfo* pInfo);
    // The clock of the latency bound.
    std::uint32_t ReadClock();
    // With the stream header: whether the datagram is new to its stream (its identity starts a
    // stream at once; a sequence number seen or too old is dropped). pbNewest: it has the highest
    // sequence number of its stream so far.
    bool AdmitByHeader(const CStreamHeader& header, bool* pbNewest);
    // The give-up bound in force: the application's, or with the stream header at least the
    // sender's announced bound plus the jitter measured (0: none).
    std::uint32_t Latency() const;
    // Gives the engine the bound in force when it has changed.
    void ApplyLatency();
    // Drops a run of chunks whose next chunk is later than the bound in force.
    void ReleaseStaleRun();
    // Adds a released engine's counts to those kept.
    void KeepCounters(const CFecDec* pEngine);
    // WriteLog through the object's limiter: at most kLogPerSecond messages a second, and a line
    // with the count of those held back before the first message of a later second.
    void Log(int nLevel, const char* pFormat, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;

    CFecDec* m_pFecDec;
    CPacketBuf m_OutPacket;
    CPacketBuf m_InPacket;
    int m_nParityNum;
    std::uint32_t m_dwFecPackSize;
    CCriticalSection m_csLock;
    std::uint8_t m_PackBuf[wire::kUnitSize];
    int m_nReminPos;
    std::uint8_t* m_pFrameBuf;
    int m_nFrameBufSize;
    int m_nFrameLen;
    std::uint8_t m_byMainNo;
    std::uint8_t m_bySubNo;
    std::uint32_t m_dwFrameTime;
    // Whether a frame is being gathered: a finished frame is never extended.
    std::uint8_t m_bFrameOpen;
    // Where the unit being read came from, and whether it directly follows the one before: a
    // frame goes on in the same unit or in the first piece of the very next data packet.
    std::uint16_t m_wUnitBlockNo;
    int m_nUnitIndex;
    int m_nUnitK;
    std::uint8_t m_bUnitKnown;
    std::uint8_t m_bUnitLinked;
    std::uint8_t m_bUnitStart;
    // The frame being gathered has a piece in the unit being read.
    std::uint8_t m_bFrameInUnit;
    // The engine of the stream that was replaced, drained into frames before the new one.
    CFecDec* m_pOldFecDec;
    // Datagrams of another stream (parity count or block shape) than the engine's, held until
    // enough of them agree.
    CPacketQueue* m_pPending;
    int m_nNewParity;
    int m_nNewN;
    int m_nNewK;
    int m_nNewRun;
    int m_nNewIdle;
    std::uint16_t m_wNewBlockNo;
    int m_nNewIndex;
    // The stream that was replaced: its late datagrams are not a new stream.
    int m_nOldParity;
    int m_nOldN;
    int m_nOldK;
    int m_nOldQuiet;
    std::uint16_t m_wOldHighBlockNo;
    std::uint8_t m_bOldHighKnown;
    CLogLimiter m_LogLimiter;

    // The extension: the clock and the latency bound, the options.
    FecClockFunction m_pfnClock;
    void* m_pClockContext;
    std::uint32_t m_dwLatencyMs;
    std::uint32_t m_dwNow; // the clock as last read for the bound
    std::uint8_t m_bShortBlocks;
    std::uint8_t m_bLargeFrames;
    std::uint8_t m_bTrimPackets;
    std::uint64_t m_qwPacketsPadded;
    // Counts of the engines released, and of what the object itself decides.
    CRecvCounters m_EngineCounts;
    std::uint64_t m_qwDatagrams;
    std::uint64_t m_qwBytes;
    std::uint64_t m_qwRefused;
    std::uint64_t m_qwLate;
    std::uint64_t m_qwFramesDelivered;
    std::uint64_t m_qwFramesDropped;
    std::uint64_t m_qwFramesDamaged;
    std::uint64_t m_qwEngineRestarts;
    std::uint8_t m_bEngineStarted;
    // The marks of the first piece of the frame being gathered, and of the last piece of the
    // frame completed last (frame flag, chunk marks).
    std::uint16_t m_wOpenMarks;
    std::uint16_t m_wFrameMarks;
    // Nothing was lost since the frame completed last (no packet, piece or frame), and that
    // frame's number: a chunk only continues the chunk right before it.
    std::uint8_t m_bChainIntact;
    std::uint8_t m_bLastDoneKnown;
    std::uint8_t m_byLastDoneNo;
    // The next frame handed out is the first of a stream; else the wire number and the counted
    // number of the frame handed out last.
    std::uint8_t m_bNewStream;
    std::uint8_t m_byLastOutNo;
    std::uint32_t m_dwLastOutFrameNo;
    CLargeFrame m_LargeFrame;
    EGfKernel m_eKernel;
    // The trailer every datagram must carry (none by default), and what failed its check.
    CDatagramTrailer m_Trailer;
    std::uint64_t m_qwTrailerMissing;
    std::uint64_t m_qwTrailerBad;
    // The stream header (option): the stream taken by its identity, the one it replaced (whose
    // late datagrams are dropped), their sequence numbers, the sender's bound and the jitter of
    // the path (RFC 3550's estimate, in 1/16 ms).
    std::uint8_t m_bStreamHeader;
    std::uint8_t m_bStreamKnown;
    std::uint8_t m_bRetiredKnown;
    std::uint8_t m_bTransitKnown;
    std::uint32_t m_dwStreamId;
    std::uint32_t m_dwRetiredId;
    std::uint64_t m_qwRetiredHighest;
    CReplayWindow m_Replay;
    std::int32_t m_nLastTransit;
    std::uint32_t m_dwJitterQ4;
    std::uint32_t m_dwAnnouncedMs;
    std::uint32_t m_dwAppliedMs; // the bound the engine has
    std::uint64_t m_qwStreamDatagrams;
    std::uint64_t m_qwStreamReplays;
    std::uint64_t m_qwStreamStrays;
    std::uint64_t m_qwHeaderRestarts;
};
