#pragma once

#include <cstdint>

// Joins the chunks of a large frame: ordinary frames of the wire whose pieces are marked "more
// follows" (every chunk but the last) and "continues" (every chunk but the first). A large frame
// is handed on whole or not at all: a run that misses a chunk, or has another frame in it, is
// dropped and counted once.
class CLargeFrame {
public:
    enum EResult {
        LARGE_PASS, // not a chunk: an ordinary frame
        LARGE_HELD, // a chunk taken into the run, or of a run being dropped
        LARGE_DONE, // the run is whole: m_pBuf holds the large frame
    };

    CLargeFrame() noexcept;
    virtual ~CLargeFrame();
    CLargeFrame(const CLargeFrame&) = delete;
    CLargeFrame& operator=(const CLargeFrame&) = delete;

    // One whole frame of the wire: nLen bytes at pData, the marks of its pieces' size fields, its
    // number, and whether it directly follows the frame completed before it (the next number,
    // with nothing lost between).
    EResult Take(const std::uint8_t* pData, int nLen, std::uint16_t wMarks, std::uint8_t byMainNo,
                 bool bFollows, std::uint32_t dwNow = 0);
    // A frame of the wire with these marks was begun and lost: a run it belongs to is broken.
    void Lose(std::uint16_t wMarks);
    // Forgets a run in progress without counting it, and releases the buffer.
    void Reset();
    // The largest frame joined (WYVELLE_LARGE_FRAME_MAX by default): a run that would grow past
    // it is dropped and counted.
    void SetLimit(int nLimit) { m_nLimit = nLimit; }
    // Whether a run is being joined, and when its last chunk came (the owner's clock, as given to
    // Take).
    bool IsJoining() const { return m_nState == STATE_RUN; }
    std::uint32_t LastChunkTime() const { return m_dwLastChunk; }
    // The run being joined will not be finished: dropped and counted, its buffer released.
    void Abandon();
    // Nothing is being joined and the frame handed out last is no longer the caller's: the buffer
    // goes, so that a decoder holds a large frame's memory only while it joins or hands one out.
    void ReleaseIdle();

    // The frame being joined, or the one just completed; its buffer only grows, and is kept.
    std::uint8_t* m_pBuf;
    int m_nBufSize;
    int m_nLen;
    // Number of the run's first chunk, and the chunks taken so far.
    std::uint8_t m_byFirstNo;
    int m_nChunks;
    // Large frames dropped because a chunk was missing (or would not fit).
    std::uint64_t m_qwDropped;

private:
    enum EState {
        STATE_IDLE, // no run
        STATE_RUN,  // joining a run
        STATE_SKIP, // the rest of a dropped run
    };

    bool Append(const std::uint8_t* pData, int nLen);
    void FreeBuffer();

    int m_nState;
    int m_nLimit;
    std::uint32_t m_dwLastChunk;
};
