#pragma once

#include "fec/RecvParams.h"
#include "fec/RecvTime.h"

#include <cstdint>

// The receive gate: decides, for every packet that reaches the decoder, whether it belongs to the
// stream being delivered, is a late copy, or may be the start of another stream. It keeps only
// numbers (where the other stream it waits for stands, where the stream replaced last stood) and
// never calls into the engines: its owner tells it where the stream being delivered stands and
// how a packet's bytes compare with what left under its number, and carries out the verdict.
//
// What it keeps true: no packet that left is ever delivered again, and no packet of another
// stream is mixed into the stream being delivered; a stream is given up for another only when
// several datagrams in a row prove it, and what they brought is held meanwhile, so that a real
// change loses nothing; a stream that was replaced but goes on takes the window back the same
// way, so that a few forged datagrams cost at most the frames of the blocks they name.
//
// Without the stream header (an original sender) the rules are these, in this order; "the
// stream" is the one being delivered, "L" the last block it delivered, a datagram's parity count
// is its byte 4, positions count data packets sent (SRecvParams holds every number named here):
//  1. Nothing taken yet: file it; the first packet fixes the stream's shape and parity count.
//     A parity packet riding in front of a data packet (a datagram is one stream's) goes where
//     the data packet went: filed into the stream with it (a straggler when its block has left
//     or lies beyond m_nReach), held with it, refused with it.
//  2. A packet of the stream's shape and parity count, 1 to m_nReach blocks ahead of L: file it.
//     But a data packet whose bytes are those that left under its number (in an earlier pass of
//     the stream over the numbers, or in the stream replaced last) is a straggler; one under
//     the first kStartBlocks block numbers that meets other bytes under its index in its open
//     block is a restarted sender's, held as a restart's evidence; and in the span of the
//     stream replaced last, while its late packets may still come (kDisplacement * n datagrams),
//     only a data packet with other bytes than that stream delivered there is the stream's, the
//     rest are that stream's stragglers.
//  3. One at or behind L under the first kStartBlocks numbers (a restarted sender begins at block
//     0): a data packet with the bytes that left there is a straggler; one with other bytes than
//     the stream delivered there (and neither stream gave that packet up) is a restart's
//     evidence; any other data packet is held for a restart without proving one. A parity
//     packet is held for a restart only when a restart has shown evidence already or the stream
//     has gone more than m_nReach blocks past the first numbers (its own late parity can then no
//     longer be there); otherwise it is a straggler.
//  4. Any other packet at or behind L is a straggler.
//  5. One more than m_nReach blocks ahead: the candidate's if it fits the one held (below); a
//     late copy of the stream replaced last if it lies in that stream's span (from its first
//     block, less kSlackBlocks, to its newest position); that stream going on if it lies up to
//     m_nReach blocks past its newest position (so too a data packet at or behind L, before
//     rules 3 and 4: the stream was replaced by a jump that was not one); else a jump (an
//     outage longer than the window reaches): held.
//  6. A packet of another shape or parity count: the candidate's if it fits the one held; of the
//     stream replaced last and in its span, a late copy (but a data packet under the first
//     numbers with other bytes than that stream delivered there is a new stream of that shape);
//     that stream going on past its span; else another stream: held.
// One candidate is held at a time, of one shape and parity count, its blocks within kSlackBlocks
// of its span. A held packet that does not fit it is refused when the candidate has
// kTakingShapeRun datagrams agreeing or kRestartEvidence of evidence (unless the packet is a
// restart's evidence and the candidate is no restart), and otherwise replaces it. The candidate
// counts datagrams, not packets (one datagram of many packets proves no more than one): its run
// is the datagrams in a row that brought it a data packet (another than the one that counted
// last: a stray that repeats itself proves nothing), which any datagram with a packet filed into
// the stream ends; it becomes the stream when
//  - a restart: kRestartEvidence datagrams of evidence and a run of kRestartRun, or a run of
//    kJumpRun (its first packets all lost);
//  - another shape or parity count, or the stream replaced last going on: a run of kShapeRun;
//  - a jump: a run of kJumpRun, or of kTimedJumpRun whose first datagram has waited the latency
//    bound.
// It is dropped, and its packets refused, after more than m_nCandidateIdle datagrams in a row
// that brought it nothing, and a jump's at once when a packet is filed into the stream (the stream
// is where it was after all); it holds at most m_nHeldLimit packets. The stream replaced last is
// told apart for kRetiredLife datagrams.
//
// With the stream header (DecideTrusted) the header's identity and sequence number have said that
// the datagram is the stream's own and new: a packet up to m_nReach blocks ahead of L is filed;
// one at or behind L, or from a datagram that is not the newest of the stream, is a straggler;
// one from the newest datagram further off (either way: an outage of any length) moves the
// stream there at once.
class CRecvGate {
public:
    enum EVerdict {
        GATE_FILE,      // into the stream being delivered
        GATE_STRAGGLER, // a late copy, a replay, or parity no longer needed: dropped
        GATE_REFUSE,    // not wanted by any stream: dropped
        GATE_HOLD,      // kept for the candidate
        GATE_TAKE_OVER, // kept for the candidate, which now becomes the stream
    };
    enum EKind {
        KIND_NONE,
        KIND_RESTART, // the same shape from the first block numbers: a new stream
        KIND_JUMP,    // the same stream far ahead
        KIND_SHAPE,   // another shape or parity count: a new stream
        KIND_REVIVE,  // the stream replaced last, going on
    };
    // How a data packet's bytes compare with what left under its block number and index.
    enum EPrint {
        PRINT_UNKNOWN, // nothing left there that was kept
        PRINT_SAME,    // what left there had these bytes
        PRINT_OTHER,   // what left there had other bytes
        PRINT_SKIPPED, // the packet there was given up: nothing tells
    };

    // A packet of a datagram without the stream header.
    struct SPacket {
        std::uint16_t m_wBlockNo = 0;
        int m_nIndex = 0;
        int m_nN = 0;
        int m_nK = 0;
        int m_nParity = 0;              // of its datagram
        std::uint32_t m_dwDatagram = 0; // the owner's count of datagrams
        // For a data packet under the first block numbers (NeedsPrint): its bytes against those
        // the stream delivered there, and those the stream replaced last did; and whether its
        // open block holds other bytes under its index.
        EPrint m_eThis = PRINT_UNKNOWN;
        EPrint m_eRetired = PRINT_UNKNOWN;
        bool m_bOtherData = false;
        // For a parity packet riding in front of a data packet: the verdict that packet had.
        bool m_bWithData = false;
        EVerdict m_eWith = GATE_REFUSE;
    };
    // Where the stream being delivered stands, as its engine says.
    struct SStream {
        bool m_bStarted = false; // it has taken a packet: its shape is fixed
        int m_nN = 0;
        int m_nK = 0;
        std::uint16_t m_wLastBlockNo = 0;  // L
        std::uint16_t m_wFirstBlockNo = 0; // where it began
        // The newest position filed (block, index), when there is one.
        bool m_bHigh = false;
        std::uint16_t m_wHighBlockNo = 0;
        int m_nHighIndex = 0;
    };
    struct SCandidate {
        EKind m_eKind = KIND_NONE;
        int m_nParity = 0;
        int m_nN = 0;
        int m_nK = 0;
        std::uint16_t m_wFirstBlockNo = 0;
        std::uint16_t m_wLastBlockNo = 0;
        int m_nHeld = 0;
        int m_nHeldLimit = 0;
        int m_nCandidateIdle = 0;
        int m_nRun = 0;
        int m_nEvidence = 0;
        int m_nIdle = 0;
        std::uint32_t m_dwRunSince = 0;
        std::uint32_t m_dwRunDatagram = 0;
        // The data packet that counted for the run last: the same again proves nothing.
        std::uint16_t m_wRunBlockNo = 0;
        int m_nRunIndex = 0;
        std::uint32_t m_dwEvidenceDatagram = 0;
        std::uint32_t m_dwHeldDatagram = 0;
    };
    // The stream replaced last: its shape, parity count and span.
    struct SRetired {
        int m_nLeft = 0;  // datagrams it is still told apart (0: none)
        int m_nFresh = 0; // datagrams its own late packets may still come in
        int m_nParity = 0;
        int m_nN = 0;
        int m_nK = 0;
        std::uint16_t m_wFirstBlockNo = 0;
        std::uint16_t m_wHighBlockNo = 0;
        int m_nHighIndex = 0;
    };
    struct SState {
        int m_nParity = 0;    // the stream's parity count
        SRecvParams m_Params; // of the stream's shape
        SCandidate m_Candidate;
        SRetired m_Retired;
        bool m_bAnyDatagram = false;
        std::uint32_t m_dwLastDatagram = 0;
    };
    struct SVerdict {
        EVerdict m_eVerdict = GATE_REFUSE;
        // The candidate's packets held so far are to be dropped (before this one is dealt with).
        bool m_bDropHeld = false;
        // For GATE_TAKE_OVER: what the candidate was, its first block, shape and parity count.
        EKind m_eKind = KIND_NONE;
        std::uint16_t m_wFirstBlockNo = 0;
        int m_nN = 0;
        int m_nK = 0;
        int m_nParity = 0;
    };

    CRecvGate() noexcept = default;

    // The decision for one packet of a datagram without the stream header: pure; *pNext gets the
    // state after it (it may be the same object as state).
    static SVerdict Decide(const SState& state, const SStream& stream, const SPacket& packet,
                           const SRecvTime& time, SState* pNext);
    // Whether the decision for this packet depends on its bytes: a data packet under the first
    // block numbers, or one that a print could show to be a copy.
    static bool NeedsPrint(const SState& state, const SStream& stream, const SPacket& packet);
    // The decision for one packet of a datagram the stream header has found new to its stream
    // (bNewest: with the highest sequence number so far).
    static SVerdict DecideTrusted(const SRecvParams& params, const SStream& stream,
                                  std::uint16_t wBlockNo, bool bNewest);
    // Milliseconds until the jump held would be taken up by the latency bound (0: due now); -1
    // when none waits for it.
    static int TimedTakeOverLeft(const SState& state, const SRecvTime& time);

    // The same, on the gate's own state.
    SVerdict Admit(const SStream& stream, const SPacket& packet, const SRecvTime& time) {
        return Decide(m_State, stream, packet, time, &m_State);
    }
    bool NeedsPrint(const SStream& stream, const SPacket& packet) const {
        return NeedsPrint(m_State, stream, packet);
    }
    int TimedTakeOverLeft(const SRecvTime& time) const { return TimedTakeOverLeft(m_State, time); }
    // The held jump, due by the bound (TimedTakeOverLeft 0), becomes the stream, replacing the
    // one given; the caller takes it over as for Decide's GATE_TAKE_OVER.
    SVerdict TakeOverTimed(const SStream& stream);
    // A new stream began without a candidate (a fresh engine, a new identity): nothing held,
    // nothing replaced.
    void Reset();
    // Whether a candidate holds packets.
    bool IsHolding() const { return m_State.m_Candidate.m_nHeld > 0; }

    SState m_State;
};
