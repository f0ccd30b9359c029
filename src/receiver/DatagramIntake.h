#pragma once

#include "fec/DatagramTrailer.h"
#include "fec/PacketBuf.h"
#include "fec/RecvCounters.h"
#include "fec/RecvParams.h"
#include "fec/RecvTime.h"
#include "fec/ReplayWindow.h"
#include "fec/StreamCandidate.h"
#include "receiver/RecvGate.h"
#include "rs/GfRegion.h"

#include <cstdint>

class CFecDec;
class CLogLimiter;
class CStreamHeader;
struct FecDecoderStats;

// The receiving half up to the data packets: checks each datagram (its length, its trailer, the
// stream header when there is one), cuts it into its packets, asks the receive gate where each
// belongs and carries the verdict out: into the engine of the stream being delivered, into the
// one candidate store, or away. When the gate says another stream takes over, the engine of the
// stream replaced delivers everything it can at once, in front of the new engine's packets. The
// latency bound the application set is kept here, and with the stream header the bound in force
// follows from the sender's announced one and the jitter measured.
//
// Time comes in with every call (dwNow, read by the owner when NeedsClock says so).
class CDatagramIntake {
public:
    CDatagramIntake(EGfKernel eKernel, CLogLimiter* pLog) noexcept;
    virtual ~CDatagramIntake();
    CDatagramIntake(const CDatagramIntake&) = delete;
    CDatagramIntake& operator=(const CDatagramIntake&) = delete;

    bool IsUsable() const;

    // InitFecDec: a fresh engine (everything held is dropped); true when there is one.
    bool Start();
    // CloseFecDec: drains and releases the engines and drops what is held.
    void Close();
    // Whether there is an engine to take frames from.
    bool HasEngine() const { return m_pFecDec != nullptr; }

    // Takes one datagram.
    void Receive(const unsigned char* pData, std::uint32_t dwLen, std::uint32_t dwNow);
    // The next released data packet into pDest; *pbStreamStart tells whether it begins a new
    // stream. False when none is ready. time: TimeAt the call's clock reading.
    bool TakeDataPacket(CPacketBuf* pDest, bool* pbStreamStart, const SRecvTime& time);
    // Gives up what the bound has passed at dwNow: the milliseconds until the next deadline, or
    // -1 when nothing waits or no bound is in force.
    int Poll(std::uint32_t dwNow);

    // Whether calls need the clock: a bound is set, or the stream header measures the path.
    bool NeedsClock() const { return m_bStreamHeader || m_dwLatencyMs != 0; }
    // The time a call runs at, with the bound in force then.
    SRecvTime TimeAt(std::uint32_t dwNow) const;
    // The bound in force: the application's, or with the stream header at least the sender's
    // announced bound plus the jitter measured (0: none).
    std::uint32_t BoundInForce() const;

    // The application's bound (0: none); the blocks open when a bound comes into force count
    // from dwNow.
    void SetLatency(std::uint32_t dwMs, std::uint32_t dwNow);
    void SetShortBlocks(bool bOn) { m_bShortBlocks = bOn ? 1 : 0; }
    void SetChecksum(bool bOn) { m_Trailer.SetChecksum(bOn); }
    void SetStreamHeader(bool bOn, std::uint32_t dwNow);
    // Packets cut short (WYVELLE_DEC_TRIM_PACKETS), read only with the stream header.
    void SetTrimPackets(bool bOn) { m_bTrimPackets = bOn ? 1 : 0; }
    // pKey: CSipHash::kKeySize bytes, or null to remove it.
    void SetKey(const std::uint8_t* pKey);

    // Fills the counters this part keeps.
    void AddStats(FecDecoderStats* pStats) const;

private:
    // Without the stream header: the gate decides for each packet.
    void ReceiveOriginal(const unsigned char* pData, std::uint32_t dwLen, const SRecvTime& time);
    // With it: the identity and sequence number have said what the datagram is.
    void ReceiveWithHeader(const unsigned char* pData, std::uint32_t dwLen, const SRecvTime& time);
    // Whether the datagram is new to its stream (its identity starts a stream at once; a sequence
    // number seen or too old is dropped). pbNewest: it has the highest sequence number of its
    // stream so far.
    bool AdmitByHeader(const CStreamHeader& header, bool* pbNewest, std::uint32_t dwNow);
    // The number of packets of a datagram of dwLen bytes (its header included, its tail not)
    // that may go on, 0 when none may (counted and logged).
    int CountPackets(std::uint32_t dwLen);
    // Whether a datagram of two packets is a parity packet riding in front of a data packet, as
    // every encoder's are.
    static bool IsParityWithData(const unsigned char* pData);
    // The short-block data count of a datagram that carries one parity packet alone, else 0.
    int ShortDataOf(const unsigned char* pData, int nPackets) const;
    // Copies packet i of the datagram into m_InPacket: false, counting it refused, when its
    // header word is no packet's.
    bool Slice(const unsigned char* pData, int i);
    // The same for a packet of nLen payload bytes at pPacket (its header word first), filled
    // with zeros to a whole packet.
    bool SliceAt(const unsigned char* pPacket, int nLen);
    // Where the packets of a datagram lie: all whole, or as the lengths of one that cuts some say
    // (see CCutLayout).
    struct SLayout {
        int m_nCount = 0;
        std::uint32_t m_adwAt[SRecvParams::kMaxDatagramPackets] = {};
        int m_anLen[SRecvParams::kMaxDatagramPackets] = {};
    };
    // The layout of a datagram that cuts packets (dwLen bytes up to its stream header): false,
    // counting it refused, when its lengths do not fit it.
    bool FindCutPackets(const unsigned char* pData, std::uint32_t dwLen, SLayout* pLayout);
    // CountPackets for such a datagram: its packets, 0 (counted) when there is no engine.
    int CountCutPackets(const SLayout& layout);
    CRecvGate::SStream StreamOf() const;
    // Carries out the gate's verdict for the packet in m_InPacket.
    void Carry(const CRecvGate::SVerdict& verdict, int nShortData, const SRecvTime& time,
               bool bTrusted);
    // The candidate becomes the stream: the engine of the one replaced delivers all it can into
    // the new one's output queue, and the new one takes everything held.
    void TakeOver(const CRecvGate::SVerdict& verdict, const SRecvTime& time, bool bTrusted);
    void DropHeld();
    // The engine's stream has ended (a new identity, or a new parity count with nothing to
    // keep); the new stream gets an engine of its own.
    void SwitchStream(int nParity);
    // bRestart: the new engine counts as a restart (one had been started before and the one it
    // replaces, if any, had taken a packet).
    void StartEngine(bool bRestart);
    // pNew replaces the engine (whose packets that can still leave go in front of pNew's, the
    // old engine then gone); bNewStream: pNew's own first packet begins a new stream.
    void Replace(CFecDec* pNew, bool bNewStream);
    void KeepCounters(const CFecDec* pEngine);
    void Log(int nLevel, const char* pFormat, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;

    // Where a stream's delivery left off: its last data packet that left.
    struct SOut {
        bool m_bKnown = false;
        std::uint16_t m_wBlockNo = 0;
        int m_nIndex = 0;
        int m_nK = 0;
    };

    CFecDec* m_pFecDec;
    // Where the stream replaced last left off, should it go on after all.
    SOut m_RetiredOut;
    CPacketBuf m_InPacket;
    // The parity count (byte 4) of the stream of the engine, as the original decoder keeps it.
    int m_nParityNum;
    EGfKernel m_eKernel;
    CLogLimiter* m_pLog;
    CRecvGate m_Gate;
    CStreamCandidate m_Held;
    // The owner's count of datagrams, for evidence that counts datagrams rather than packets.
    std::uint32_t m_dwDatagram;

    std::uint32_t m_dwLatencyMs; // the application's bound
    std::uint8_t m_bShortBlocks;
    std::uint8_t m_bEngineStarted;
    CDatagramTrailer m_Trailer;
    // The stream header (option): the stream taken by its identity, the one it replaced (whose
    // late datagrams are dropped), their sequence numbers, the sender's bound and the jitter of
    // the path (RFC 3550's estimate, in 1/16 ms).
    std::uint8_t m_bStreamHeader;
    std::uint8_t m_bTrimPackets;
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

    // Counts of the engines released, and of what this part decides itself.
    CRecvCounters m_EngineCounts;
    std::uint64_t m_qwDatagrams;
    std::uint64_t m_qwBytes;
    std::uint64_t m_qwRefused;
    std::uint64_t m_qwEngineRestarts;
    std::uint64_t m_qwStreamRestarts;
    std::uint64_t m_qwTrailerMissing;
    std::uint64_t m_qwTrailerBad;
    std::uint64_t m_qwStreamDatagrams;
    std::uint64_t m_qwStreamReplays;
    std::uint64_t m_qwStreamStrays;
    std::uint64_t m_qwPacketsPadded;
};
