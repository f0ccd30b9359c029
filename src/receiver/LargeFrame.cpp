/*
 * Joins consecutive chunks into one large frame, steered by the two marks each chunk carries. A
 * first chunk starts a run, each following chunk is appended, and the one without the more mark
 * completes it. A broken run is counted once in m_qwDropped, and the skip state swallows its
 * remaining chunks. A finished frame stays in m_pBuf, with its length, chunk count and first
 * number, until the next call that releases or resets it.
 */
#include "receiver/LargeFrame.h"

#include "api/WireFormat.h"
#include "platform/Alloc.h"

#include <wyvelle/wyvelle.h>

#include <cstring>

namespace {
constexpr int kMaxLen = WYVELLE_LARGE_FRAME_MAX;
} // namespace

CLargeFrame::CLargeFrame() noexcept
    : m_pBuf(nullptr), m_nBufSize(0), m_nLen(0), m_byFirstNo(0), m_nChunks(0), m_qwDropped(0),
      m_nState(STATE_IDLE), m_nLimit(kMaxLen), m_dwLastChunk(0) {}

CLargeFrame::~CLargeFrame() {
    delete[] m_pBuf;
}

void CLargeFrame::Reset() {
    m_nState = STATE_IDLE;
    m_nLen = 0;
    m_nChunks = 0;
    FreeBuffer();
}

void CLargeFrame::FreeBuffer() {
    delete[] m_pBuf;
    m_pBuf = nullptr;
    m_nBufSize = 0;
}

void CLargeFrame::ReleaseIdle() {
    if (m_nState != STATE_RUN && m_pBuf != nullptr) {
        m_nLen = 0;
        m_nChunks = 0;
        FreeBuffer();
    }
}

void CLargeFrame::Abandon() {
    if (m_nState == STATE_RUN) {
        ++m_qwDropped;
        // The rest of the run, should it come after all, is no frame of its own.
        m_nState = STATE_SKIP;
    }
    m_nLen = 0;
    m_nChunks = 0;
    FreeBuffer();
}

void CLargeFrame::Lose(std::uint16_t wMarks) {
    const bool bMore = (wMarks & wire::kPieceMarkMore) != 0;
    if (!bMore && (wMarks & wire::kPieceMarkContinues) == 0) {
        return;
    }
    if (m_nState != STATE_SKIP) {
        ++m_qwDropped;
    }
    // A lost last chunk has nothing after it to skip, so the next run starts from idle.
    m_nState = bMore ? STATE_SKIP : STATE_IDLE;
    m_nLen = 0;
    m_nChunks = 0;
    FreeBuffer();
}

bool CLargeFrame::Append(const std::uint8_t* pData, int nLen) {
    // Comparing with the room left avoids adding first, so a huge nLen cannot overflow the sum.
    if (nLen < 0 || nLen > m_nLimit - m_nLen) {
        return false;
    }
    const int nNeed = m_nLen + nLen;
    if (nNeed > m_nBufSize) {
        // Room for half as much again, so that a run seldom makes the buffer grow twice.
        const long long llWant = static_cast<long long>(nNeed) * 3 / 2;
        // With a limit of 1000, a need of 800 asks for 1200 and gets 1000. The check above keeps
        // nNeed within the limit, so the capped size still suffices.
        const int nNew = llWant > m_nLimit ? m_nLimit : static_cast<int>(llWant);
        std::uint8_t* pNew = NewArray<std::uint8_t>(static_cast<std::size_t>(nNew));
        if (pNew == nullptr) {
            return false;
        }
        if (m_nLen > 0) {
            std::memcpy(pNew, m_pBuf, static_cast<std::size_t>(m_nLen));
        }
        delete[] m_pBuf;
        m_pBuf = pNew;
        m_nBufSize = nNew;
    }
    if (nLen > 0) {
        std::memcpy(m_pBuf + m_nLen, pData, static_cast<std::size_t>(nLen));
    }
    m_nLen = nNeed;
    ++m_nChunks;
    return true;
}

CLargeFrame::EResult CLargeFrame::Take(const std::uint8_t* pData, int nLen, std::uint16_t wMarks,
                                       std::uint8_t byMainNo, bool bFollows, std::uint32_t dwNow) {
    m_dwLastChunk = dwNow;
    const bool bMore = (wMarks & wire::kPieceMarkMore) != 0;
    const bool bContinues = (wMarks & wire::kPieceMarkContinues) != 0;
    if (!bMore && !bContinues) {
        // An ordinary frame inside a run: the run cannot be whole.
        if (m_nState == STATE_RUN) {
            ++m_qwDropped;
        }
        Reset();
        return LARGE_PASS;
    }
    if (!bContinues) {
        if (m_nState == STATE_RUN) {
            ++m_qwDropped;
        }
        Reset();
        m_byFirstNo = byMainNo;
        if (!Append(pData, nLen)) {
            ++m_qwDropped;
            // This chunk has the more mark, so others are due and must be skipped too.
            m_nState = STATE_SKIP;
            FreeBuffer();
            return LARGE_HELD;
        }
        m_nState = STATE_RUN;
        return LARGE_HELD;
    }
    // Append runs only for a chunk that directly follows; if it fails, the run is treated as
    // broken below.
    if (m_nState == STATE_RUN && bFollows && Append(pData, nLen)) {
        if (bMore) {
            return LARGE_HELD;
        }
        // Length and buffer are kept for the caller to read; idle lets ReleaseIdle free them
        // later.
        m_nState = STATE_IDLE;
        return LARGE_DONE;
    }
    // The run this chunk belongs to is broken: counted once, when that is found out, however
    // many of its chunks still come.
    if (m_nState != STATE_SKIP) {
        ++m_qwDropped;
    }
    // If chunk 6 of 5 to 8 goes missing, 7 does not follow: one drop is counted and skipping
    // starts. Chunk 8 adds no count and returns the state to idle.
    m_nState = bMore ? STATE_SKIP : STATE_IDLE;
    m_nLen = 0;
    m_nChunks = 0;
    FreeBuffer();
    return LARGE_HELD;
}
