#pragma once

#include "fec/PacketBuf.h"
#include "platform/CriticalSection.h"

#include <wyvelle/wyvelle.h>

#include <cstdint>

class CFecEnc;

// The sending half: cuts frames into pieces, packs pieces into units, has the block engine number
// and protect the units, and hands every datagram to the application's sink at once.
class CFecEncoder : public IFecEncoder {
public:
    CFecEncoder() noexcept;
    virtual void SetFecSink(IFecSink* pSink) override;
    virtual void SetStreamTag(uint16_t wTag) override;
    virtual void InitFecEnc(int32_t nDataNum, int32_t nParityNum, int32_t nPackSize) override;
    virtual void SendFrameData(unsigned char* pData, int32_t nLen, int32_t nFrameFlag) override;
    virtual void CloseFecEnc() override;
    virtual ~CFecEncoder();

    CFecEncoder(const CFecEncoder&) = delete;
    CFecEncoder& operator=(const CFecEncoder&) = delete;

    // False when the staging buffer could not be obtained; such an object is never handed out.
    bool IsUsable() const { return !m_InPacket.IsInert(); }

private:
    int AddPiece(std::uint8_t* pPiece, int nLen);
    bool SendPackUnit(const std::uint8_t* pUnit, int nLen);
    // Sends the open unit and closes it, whether or not the sending succeeds.
    void SendUnit();
    // How many pieces a frame of nLen bytes becomes when its first piece goes at nPackPos.
    static int CountPieces(int nLen, int nPackPos);
    void WriteDatagramHeader();
    void Emit(int nLen);

    IFecSink* m_pFecSink;
    CFecEnc* m_pFecEnc;
    CPacketBuf* m_pDataPacket;
    CPacketBuf** m_ppParityPacket;
    CPacketBuf m_InPacket;
    CCriticalSection m_csLock;
    std::uint16_t m_wStreamTag;
    std::uint8_t m_PackBuf[512];
    int m_nPackPos;
    std::uint8_t m_SendBuf[1400];
    std::uint8_t m_byFrameNo;
    int m_bFrameFlag;
    int m_nDataNum;
    int m_nParityNum;
    // Counts unit sends and closes, so a send notices when the sink re-entered the encoder.
    std::uint32_t m_dwSendSerial;
};
