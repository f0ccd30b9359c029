#pragma once

#include "fec/PacketBuf.h"
#include "log/LogLimiter.h"
#include "platform/CriticalSection.h"
#include "receiver/DatagramIntake.h"
#include "receiver/FrameAssembler.h"
#include "receiver/LinkReporter.h"
#include "rs/GfRegion.h"

#include <wyvelle/wyvelle.h>

#include <cstdint>

// The receiving half behind IFecDecoder: takes the object's lock for every call, reads the clock
// once per call (only when a latency bound or the stream header needs it) and hands the time
// down. Datagrams go to the intake (checks, slicing, the receive gate, the engines); the data
// packets it releases in order go to the frame assembler, which makes the frames.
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
    std::int32_t GetReport(FecLinkReport* pReport);
    std::int32_t SetOption(std::int32_t nOption, std::int32_t nValue);
    std::int32_t SetKey(const std::uint8_t* pKey, std::uint32_t dwKeyLen);
    const unsigned char* GetFrameInfo(FecFrameInfo* pInfo);

private:
    std::uint32_t ReadClock();
    // Every counter of the statistics, from the intake and the assembler; under the lock.
    FecDecoderStats Counts() const;
    // The clock for this call when time acts in it, else 0 (never read).
    std::uint32_t Now();
    // GetFrameData and GetFrameInfo: the next frame, described in *pInfo (all of it; only
    // nFrameLen, 0, when there is none).
    const unsigned char* TakeFrame(FecFrameInfo* pInfo);

    CCriticalSection m_csLock;
    CLogLimiter m_LogLimiter;
    FecClockFunction m_pfnClock;
    void* m_pClockContext;
    // Receives each data packet the intake releases.
    CPacketBuf m_OutPacket;
    CDatagramIntake m_Intake;
    CFrameAssembler m_Assembler;
    CLinkReporter m_Reporter;
};
