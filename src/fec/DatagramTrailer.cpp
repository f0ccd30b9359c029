/*
 * Appends an integrity trailer to outgoing datagrams and verifies it on incoming ones. A key
 * selects an 8-byte keyed tag; without one, either of two flags selects a 4-byte CRC, and
 * otherwise there is no trailer. Size makes that choice for Check, and Append follows the same
 * precedence. Check also changes state, since it retires the previous key.
 */
#include "fec/DatagramTrailer.h"

#include "api/WireFormat.h"
#include "fec/Crc32c.h"

namespace {

// Compared without an early exit, so that the time taken says nothing of where a forged tag
// first differs.
bool SameTag(std::uint64_t qwTag, const std::uint8_t* p) {
    std::uint8_t byDiff = 0;
    for (int i = 0; i < 8; ++i) {
        byDiff = static_cast<std::uint8_t>(byDiff |
                                           (p[i] ^ static_cast<std::uint8_t>(qwTag >> (8 * i))));
    }
    return byDiff == 0;
}

} // namespace

CDatagramTrailer::CDatagramTrailer() noexcept
    : m_bChecksum(false), m_bHeaderTag(false), m_bKey(false), m_bPrevious(false) {}

void CDatagramTrailer::SetKey(const std::uint8_t* pKey, bool bKeepPrevious) {
    if (pKey == nullptr) {
        m_Key.Wipe();
        m_PreviousKey.Wipe();
        m_bKey = false;
        m_bPrevious = false;
        return;
    }
    // Only one older key is held, so another change replaces it even if it was still accepted. It
    // has to be taken before SetKey overwrites m_Key.
    m_bPrevious = bKeepPrevious && m_bKey;
    if (m_bPrevious) {
        m_PreviousKey.TakeKey(&m_Key);
    } else {
        m_PreviousKey.Wipe();
    }
    m_Key.SetKey(pKey);
    m_bKey = true;
}

int CDatagramTrailer::Size() const {
    if (m_bKey) {
        return wire::kMacTrailer;
    }
    return m_bChecksum || m_bHeaderTag ? wire::kCrcTrailer : 0;
}

// The buffer needs Size() writable bytes beyond nLen.
void CDatagramTrailer::Append(std::uint8_t* pDatagram, int nLen) const {
    const std::size_t nBody = static_cast<std::size_t>(nLen);
    if (m_bKey) {
        wire::WriteLe64(pDatagram + nBody, m_Key.Compute(pDatagram, nBody));
    } else if (m_bChecksum || m_bHeaderTag) {
        wire::WriteLe32(pDatagram + nBody, CCrc32c::Compute(pDatagram, nBody));
    }
}

CDatagramTrailer::ECheck CDatagramTrailer::Check(const std::uint8_t* pDatagram, std::uint32_t dwLen,
                                                 std::uint32_t dwHeader, std::uint32_t dwSlice,
                                                 std::uint32_t dwBetween) {
    const std::uint32_t dwTrailer = static_cast<std::uint32_t>(Size());
    if (dwTrailer == 0) {
        return CHECK_OK;
    }
    const std::uint32_t dwTail = dwBetween + dwTrailer;
    // The minimum length is tested first so that the subtraction cannot wrap. With header 5, slice
    // 516 and tail 20, lengths 541 and 1057 pass, while 600 leaves a remainder of 59 and counts as
    // missing.
    if (dwLen < dwHeader + dwSlice + dwTail || (dwLen - dwHeader - dwTail) % dwSlice != 0) {
        return CHECK_MISSING;
    }
    const std::size_t nBody = dwLen - dwTrailer;
    const std::uint8_t* pTrailer = pDatagram + nBody;
    if (!m_bKey) {
        return CCrc32c::Compute(pDatagram, nBody) == wire::ReadLe32(pTrailer) ? CHECK_OK
                                                                              : CHECK_BAD;
    }
    if (SameTag(m_Key.Compute(pDatagram, nBody), pTrailer)) {
        // The sender has the new key: the one it replaced is of no further use.
        if (m_bPrevious) {
            m_PreviousKey.Wipe();
            m_bPrevious = false;
        }
        return CHECK_OK;
    }
    // The old key is accepted until a datagram verifies under the new one; later arrivals tagged
    // with the old key give CHECK_BAD.
    if (m_bPrevious && SameTag(m_PreviousKey.Compute(pDatagram, nBody), pTrailer)) {
        return CHECK_OK;
    }
    return CHECK_BAD;
}
