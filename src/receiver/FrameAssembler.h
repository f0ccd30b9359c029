#pragma once

#include "api/WireFormat.h"
#include "fec/RecvTime.h"
#include "receiver/LargeFrame.h"

#include <cstdint>

class CLogLimiter;
class CPacketBuf;
struct FecFrameInfo;
struct FecDecoderStats;

// The receiving half from the data packets on: opens the pack unit in each data packet released
// in order, joins the pieces into frames, reads their marks, joins the chunks of large frames and
// numbers the frames it hands out. A frame goes on only in the same unit or in the first piece of
// the very next data packet; a packet that begins a new stream continues nothing.
class CFrameAssembler {
public:
    explicit CFrameAssembler(CLogLimiter* pLog) noexcept;
    virtual ~CFrameAssembler();
    CFrameAssembler(const CFrameAssembler&) = delete;
    CFrameAssembler& operator=(const CFrameAssembler&) = delete;

    // False when the frame buffer could not be obtained.
    bool IsUsable() const { return m_pFrameBuf != nullptr; }

    // Before frames are taken: the large frame handed out last is the caller's no longer, and a
    // run of chunks whose next chunk is later than twice the bound is dropped.
    void BeginTake(const SRecvTime& time);
    // The next frame of the unit being read (all of *pInfo filled), or null when the unit holds
    // no further one.
    const unsigned char* NextFrame(FecFrameInfo* pInfo, const SRecvTime& time);
    // A data packet released in order becomes the unit being read; bStreamStart: it is the
    // first of a new stream.
    void TakeUnit(const CPacketBuf& packet, bool bStreamStart);
    // The engines were closed: the next unit continues nothing.
    void ForgetUnit() { m_bUnitKnown = 0; }
    // Drops a run of chunks whose next chunk is later than twice the bound in force.
    void ReleaseStaleRun(const SRecvTime& time);

    void SetLargeFrames(bool bOn);
    // False for a limit outside 1 to WYVELLE_LARGE_FRAME_MAX.
    bool SetLargeFrameLimit(int nLimit);
    // Fills the counters this part keeps.
    void AddStats(FecDecoderStats* pStats) const;

private:
    int ReadRemainData();
    // wMarks: the bits of the piece's size field above its length.
    int ProcessFrameData(const std::uint8_t* pPiece, std::uint32_t dwLen, std::uint16_t wMarks);
    bool ReserveFrameBuf(int nSize);
    void DropFrame();
    // The frame being gathered is lost: counted, and a run of chunks it belongs to is broken.
    void LoseOpenFrame();
    // A frame of the wire is complete in m_pFrameBuf: the frame to hand out (described in
    // *pInfo), or null when it went into a large frame instead.
    const unsigned char* FinishFrame(FecFrameInfo* pInfo, const SRecvTime& time);
    void Log(int nLevel, const char* pFormat, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;

    CLogLimiter* m_pLog;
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
    std::uint8_t m_bLargeFrames;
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
    std::uint64_t m_qwFramesDelivered;
    std::uint64_t m_qwFramesDropped;
    std::uint64_t m_qwFramesDamaged;
};
