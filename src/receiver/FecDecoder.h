#pragma once

#include "fec/PacketBuf.h"
#include "log/LogLimiter.h"
#include "platform/CriticalSection.h"

#include <wyvelle/wyvelle.h>

#include <cstdint>

class CFecDec;

// The receiving half: cuts datagrams into FEC packets for the decoder engine, takes the data
// packets it releases in order, opens their pack units and joins the pieces into frames.
class CFecDecoder : public IFecDecoder {
public:
    CFecDecoder() noexcept;
    virtual int32_t InitFecDec() override;
    virtual void CloseFecDec() override;
    virtual void OnRecvFecData(const unsigned char* pData, uint32_t dwLen) override;
    virtual const unsigned char* GetFrameData(int32_t* pnFrameLen, uint32_t* pdwTimestamp) override;
    virtual ~CFecDecoder();

    CFecDecoder(const CFecDecoder&) = delete;
    CFecDecoder& operator=(const CFecDecoder&) = delete;

    // False when the packet or frame buffers could not be obtained; such an object is never
    // handed out.
    bool IsUsable() const {
        return !m_OutPacket.IsInert() && !m_InPacket.IsInert() && m_pFrameBuf != nullptr;
    }

private:
    int ReadRemainData();
    int ProcessFrameData(const std::uint8_t* pPiece, std::uint32_t dwLen);
    bool ReserveFrameBuf(int nSize);
    void DropFrame();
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
    std::uint8_t m_PackBuf[512];
    int m_nReminPos;
    std::uint8_t* m_pFrameBuf;
    int m_nFrameBufSize;
    int m_nFrameLen;
    std::uint8_t m_byMainNo;
    std::uint8_t m_bySubNo;
    std::uint32_t m_dwFrameTime;
    // The last block shape seen that differs from the engine's, and how many packets in a row
    // have carried it.
    int m_nOtherN;
    int m_nOtherK;
    int m_nOtherRun;
    CLogLimiter m_LogLimiter;
};
