/*
 * Converts the stream header between its fields and little-endian bytes at the offsets the wire
 * constants give. Neither direction takes a length, so the caller must provide the whole header at
 * p.
 */
#include "fec/StreamHeader.h"

#include "api/WireFormat.h"

CStreamHeader::CStreamHeader() noexcept
    : m_dwStreamId(0), m_qwSeq(0), m_wSendTime(0), m_wBoundMs(0), m_byFlags(0) {}

void CStreamHeader::Write(std::uint8_t* p) const {
    wire::WriteLe32(p + wire::kStreamIdAt, m_dwStreamId);
    // Only the low 48 bits go out: a count of 2^48 is written as 0.
    wire::WriteLe(p + wire::kStreamSeqAt, m_qwSeq & wire::kStreamSeqMask, wire::kStreamSeqBytes);
    wire::WriteLe16(p + wire::kStreamSendTimeAt, m_wSendTime);
    wire::WriteLe16(p + wire::kStreamBoundAt, m_wBoundMs);
    p[wire::kStreamFlagsAt] = m_byFlags;
    p[wire::kStreamVersionAt] = wire::kStreamHeaderVersion;
}

bool CStreamHeader::Read(const std::uint8_t* p, std::uint8_t byKnownFlags) {
    // Checked before any field is assigned. With byKnownFlags 1, flags of 3 leave bit 2 over and
    // are refused.
    if (p[wire::kStreamVersionAt] != wire::kStreamHeaderVersion ||
        (p[wire::kStreamFlagsAt] & ~byKnownFlags) != 0) {
        return false;
    }
    m_dwStreamId = wire::ReadLe32(p + wire::kStreamIdAt);
    m_qwSeq = wire::ReadLe(p + wire::kStreamSeqAt, wire::kStreamSeqBytes);
    m_wSendTime = wire::ReadLe16(p + wire::kStreamSendTimeAt);
    m_wBoundMs = wire::ReadLe16(p + wire::kStreamBoundAt);
    m_byFlags = p[wire::kStreamFlagsAt];
    return true;
}
