#pragma once

#include <cstdint>

// The sequence numbers of one stream's datagrams that have arrived, as datagram security
// protocols keep them: the highest so far and a bitmap of the kBits numbers up to it. A number
// inside the bitmap that is marked, or one behind it, has had its datagram already (a copy, a
// replay) or comes too late to matter; anything else is new. Numbers that leave the bitmap
// unmarked are the stream's losses, counted exactly, with the length of every run of them.
class CReplayWindow {
public:
    static constexpr int kBits = 512;
    // Run lengths 1, 2, 3-4, 5-8, 9-16, 17-32, 33-64, 65 and more.
    static constexpr int kBurstClasses = 8;

    enum EVerdict {
        SEQ_NEW,     // not seen: take it
        SEQ_SEEN,    // in the bitmap, marked: a copy or replay
        SEQ_TOO_OLD, // behind the bitmap
    };

    CReplayWindow() noexcept;

    // Forgets the stream (its losses so far stay counted; a run still open is closed).
    void Reset();
    bool IsEmpty() const { return !m_bAny; }
    // The full number of a 48-bit number from the wire: the one nearest the highest so far.
    std::uint64_t Extend(std::uint64_t qwWireSeq) const;
    EVerdict Check(std::uint64_t qwSeq) const;
    // Marks a number that Check found new; true when it is the highest so far.
    bool Accept(std::uint64_t qwSeq);
    // The stream has ended: every number not seen below the highest is lost.
    void Finish();
    std::uint64_t Highest() const { return m_qwHighest; }

    std::uint64_t m_qwLost;
    std::uint64_t m_qwBursts[kBurstClasses];

private:
    bool IsMarked(std::uint64_t qwSeq) const;
    void SetMark(std::uint64_t qwSeq, bool bOn);
    // The number qwSeq leaves the bitmap: counted lost unless it arrived.
    void Leave(std::uint64_t qwSeq);
    void LoseRun(std::uint64_t qwCount);
    void EndRun();

    bool m_bAny;
    std::uint64_t m_qwFirst; // the first number seen: those before it were never this receiver's
    std::uint64_t m_qwHighest;
    std::uint64_t m_qwRun; // numbers lost in a row so far, in number order
    std::uint64_t m_qwBits[kBits / 64];
};
