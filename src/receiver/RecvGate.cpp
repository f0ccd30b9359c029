/*
 * Judges each packet in two steps: Classify sorts it by block distance, shape and byte comparison
 * without changing anything, then Decide lets the result open, feed, age or drop the one held
 * candidate. Once the candidate has proved itself, TakeOver makes the delivered stream the retired
 * one, against which later packets are compared. This all lives in one SState, so packets must be
 * given in order of arrival, those of one datagram under the same datagram number. DecideTrusted
 * uses none of that state and goes by distance alone.
 */
#include "receiver/RecvGate.h"

namespace {
// Signed distance from b to a in 16-bit serial order, -32768 to 32767.
int Distance(std::uint16_t a, std::uint16_t b) {
    // Cutting the difference to 16 bits and reading it as signed removes the wrap: a = 2 and b =
    // 65534 give 4, the reverse gives -4. Numbers exactly 32768 apart give -32768 both ways and so
    // have no order.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
}

// Tests the number itself, not the distance from a stream's first block, so the same numbers count
// again after the 16-bit counter wraps.
bool IsStartBlock(std::uint16_t wBlockNo) {
    return wBlockNo < SRecvParams::kStartBlocks;
}

// What the rules make of a packet before the candidate has a say.
struct SClass {
    CRecvGate::EVerdict m_eVerdict;
    CRecvGate::EKind m_eKind; // for GATE_HOLD
    // Set only along with a hold for a restart; Decide counts it in m_nEvidence and lets it
    // displace a candidate of another kind.
    bool m_bEvidence;
};

constexpr SClass Straggler() {
    return {CRecvGate::GATE_STRAGGLER, CRecvGate::KIND_NONE, false};
}

constexpr SClass Hold(CRecvGate::EKind eKind, bool bEvidence = false) {
    return {CRecvGate::GATE_HOLD, eKind, bEvidence};
}

// Positions from the retired stream's newest one to this packet.
int FromRetiredHigh(const CRecvGate::SRetired& retired, const CRecvGate::SPacket& packet) {
    // Blocks are flattened to m_nK positions each: with k = 4 and the newest at block 10, index 2,
    // block 11, index 1 is 4 + 1 - 2 = 3 positions on. Parity indexes start at m_nK, so parity of
    // the newest block can lie past the newest data packet.
    return retired.m_nK * Distance(packet.m_wBlockNo, retired.m_wHighBlockNo) + packet.m_nIndex -
           retired.m_nHighIndex;
}

// The lower end is measured in blocks, with slack, the upper end in single positions: of the
// newest block, only indexes up to the newest one are inside.
bool IsInRetiredSpan(const CRecvGate::SRetired& retired, const CRecvGate::SPacket& packet) {
    return Distance(packet.m_wBlockNo, retired.m_wFirstBlockNo) >= -SRecvParams::kSlackBlocks &&
           FromRetiredHigh(retired, packet) <= 0;
}

// Starts one position after the end of IsInRetiredSpan, so no packet satisfies both.
bool IsRetiredGoingOn(const CRecvGate::SRetired& retired, const CRecvGate::SPacket& packet,
                      int nReach) {
    return FromRetiredHigh(retired, packet) > 0 &&
           Distance(packet.m_wBlockNo, retired.m_wHighBlockNo) <= nReach;
}

// A match with either stream is enough; a print left at PRINT_UNKNOWN never makes a copy.
bool IsCopy(const CRecvGate::SPacket& packet) {
    return packet.m_eThis == CRecvGate::PRINT_SAME || packet.m_eRetired == CRecvGate::PRINT_SAME;
}

// An empty candidate fits nothing. The kind is not compared: a packet that Classify would put
// elsewhere by its position alone can still fit by shape, parity count and place.
bool Fits(const CRecvGate::SCandidate& candidate, const CRecvGate::SPacket& packet) {
    return candidate.m_nHeld > 0 && packet.m_nN == candidate.m_nN &&
           packet.m_nK == candidate.m_nK && packet.m_nParity == candidate.m_nParity &&
           Distance(packet.m_wBlockNo, candidate.m_wFirstBlockNo) >= -SRecvParams::kSlackBlocks &&
           Distance(packet.m_wBlockNo, candidate.m_wLastBlockNo) <= SRecvParams::kSlackBlocks;
}

SClass Classify(const CRecvGate::SState& state, const CRecvGate::SStream& stream,
                const CRecvGate::SPacket& packet) {
    const SRecvParams& params = state.m_Params;
    const CRecvGate::SRetired& retired = state.m_Retired;
    const bool bData = packet.m_nIndex < packet.m_nK;
    // Can be true together with bOwn: after a restart or a jump the retired stream may have the
    // delivered one's shape and parity count, and then only block numbers and prints tell the two
    // apart.
    const bool bRetiredShape = retired.m_nLeft > 0 && packet.m_nN == retired.m_nN &&
                               packet.m_nK == retired.m_nK && packet.m_nParity == retired.m_nParity;
    const bool bOwn = packet.m_nN == stream.m_nN && packet.m_nK == stream.m_nK &&
                      packet.m_nParity == state.m_nParity;
    const CRecvGate::SCandidate& candidate = state.m_Candidate;
    if (packet.m_bWithData && !bData) {
        // Rule 1: where its datagram's data packet went.
        switch (packet.m_eWith) {
        case CRecvGate::GATE_FILE:
        case CRecvGate::GATE_TAKE_OVER: {
            const int nOwnAhead = Distance(packet.m_wBlockNo, stream.m_wLastBlockNo);
            // Riding with a filed data packet is not enough: the shape and parity count must be
            // the stream's as well.
            if (!bOwn) {
                return {CRecvGate::GATE_REFUSE, CRecvGate::KIND_NONE, false};
            }
            return nOwnAhead > 0 && nOwnAhead <= params.m_nReach
                       ? SClass{CRecvGate::GATE_FILE, CRecvGate::KIND_NONE, false}
                       : Straggler();
        }
        case CRecvGate::GATE_HOLD:
            return Fits(candidate, packet)
                       ? Hold(candidate.m_eKind)
                       : SClass{CRecvGate::GATE_REFUSE, CRecvGate::KIND_NONE, false};
        case CRecvGate::GATE_STRAGGLER:
            return Straggler();
        case CRecvGate::GATE_REFUSE:
            break;
        }
        return {CRecvGate::GATE_REFUSE, CRecvGate::KIND_NONE, false};
    }
    if (!bOwn) {
        // Rule 6; what fits the candidate is the candidate's.
        if (Fits(candidate, packet)) {
            // Asked before the retired stream is looked at, so a candidate goes on collecting its
            // packets even when it has the retired stream's shape.
            return Hold(candidate.m_eKind);
        }
        if (bRetiredShape) {
            if (IsInRetiredSpan(retired, packet)) {
                // Only bytes known to differ open a new stream here; an unknown or skipped print
                // leaves the packet a straggler.
                const bool bNewData = bData && IsStartBlock(packet.m_wBlockNo) &&
                                      packet.m_eRetired == CRecvGate::PRINT_OTHER;
                return bNewData ? Hold(CRecvGate::KIND_SHAPE) : Straggler();
            }
            if (IsRetiredGoingOn(retired, packet, params.m_nReach)) {
                return Hold(CRecvGate::KIND_REVIVE);
            }
        }
        return Hold(CRecvGate::KIND_SHAPE);
    }
    // Splits the rest in three: 1 to m_nReach is rule 2, 0 and below leads to rules 3 and 4,
    // anything greater to rule 5. With L = 65535, block 1 is 2 ahead.
    const int nAhead = Distance(packet.m_wBlockNo, stream.m_wLastBlockNo);
    const bool bStart = IsStartBlock(packet.m_wBlockNo);
    if (nAhead > 0 && nAhead <= params.m_nReach) {
        // Rule 2.
        if (bData && IsCopy(packet)) {
            return Straggler();
        }
        // Parity has no print to clear it, so inside the retired span it is a straggler until
        // m_nFresh has run down to 0.
        if (bRetiredShape && retired.m_nFresh > 0 && IsInRetiredSpan(retired, packet) &&
            !(bData && packet.m_eRetired == CRecvGate::PRINT_OTHER)) {
            return Straggler();
        }
        if (bData && bStart && packet.m_bOtherData) {
            return Hold(CRecvGate::KIND_RESTART, true);
        }
        return {CRecvGate::GATE_FILE, CRecvGate::KIND_NONE, false};
    }
    if (nAhead <= 0) {
        // Rule 5 behind: the stream replaced last going on, after a jump that was not one; its
        // data shows it (the stream's own parity alone may lie just past where that one stood).
        if (bData && bRetiredShape && !IsInRetiredSpan(retired, packet) &&
            IsRetiredGoingOn(retired, packet, params.m_nReach)) {
            return Hold(CRecvGate::KIND_REVIVE);
        }
        if (!bStart) {
            return Straggler(); // rule 4
        }
        // Rule 3.
        if (!bData) {
            const bool bEvidenceShown =
                candidate.m_eKind == CRecvGate::KIND_RESTART && candidate.m_nEvidence > 0;
            // Tells whether the stream's own late parity could still carry these numbers. If
            // kStartBlocks were 8 and m_nReach 16, any L from 8 to 24 would count as near.
            const bool bStreamNear =
                Distance(stream.m_wLastBlockNo, SRecvParams::kStartBlocks) <= params.m_nReach;
            return bEvidenceShown || !bStreamNear ? Hold(CRecvGate::KIND_RESTART) : Straggler();
        }
        if (IsCopy(packet)) {
            return Straggler();
        }
        // A packet the retired stream gave up under this number may be that very packet coming
        // late, so it is held but proves nothing.
        const bool bNew = packet.m_eThis == CRecvGate::PRINT_OTHER &&
                          packet.m_eRetired != CRecvGate::PRINT_SKIPPED;
        return Hold(CRecvGate::KIND_RESTART, bNew);
    }
    // Rule 5.
    if (Fits(candidate, packet)) {
        return Hold(candidate.m_eKind);
    }
    if (bRetiredShape) {
        if (IsInRetiredSpan(retired, packet)) {
            return Straggler();
        }
        if (IsRetiredGoingOn(retired, packet, params.m_nReach)) {
            return Hold(CRecvGate::KIND_REVIVE);
        }
    }
    return Hold(CRecvGate::KIND_JUMP);
}

// Decides whether a candidate may be pushed out by a packet that does not fit it. Below both
// counts it may be a mere stray that came first, and it gives way.
bool IsTakingShape(const CRecvGate::SCandidate& candidate) {
    return candidate.m_nRun >= SRecvParams::kTakingShapeRun ||
           candidate.m_nEvidence >= SRecvParams::kRestartEvidence;
}

// The elapsed time is an unsigned difference, so a clock wrap does no harm: a run since 0xFFFFFFF0
// seen at 184 has waited 200 ms and meets a bound of 200. Read as signed, a reading slightly
// before m_dwRunSince is a small negative wait, not a huge one. A bound of 0 turns the timed path
// off.
bool IsTimedJumpDue(const CRecvGate::SCandidate& candidate, const SRecvTime& time) {
    return candidate.m_eKind == CRecvGate::KIND_JUMP && time.m_dwBound != 0 &&
           candidate.m_nRun >= SRecvParams::kTimedJumpRun &&
           static_cast<std::int32_t>(time.m_dwNow - candidate.m_dwRunSince) >=
               static_cast<std::int32_t>(time.m_dwBound);
}

bool IsTakeOverDue(const CRecvGate::SCandidate& candidate, const SRecvTime& time) {
    // The kind was fixed by the packet that opened the candidate and later packets do not change
    // it, so the thresholds stay the same throughout its life.
    switch (candidate.m_eKind) {
    case CRecvGate::KIND_RESTART:
        return (candidate.m_nEvidence >= SRecvParams::kRestartEvidence &&
                candidate.m_nRun >= SRecvParams::kRestartRun) ||
               candidate.m_nRun >= SRecvParams::kJumpRun;
    case CRecvGate::KIND_SHAPE:
    case CRecvGate::KIND_REVIVE:
        return candidate.m_nRun >= SRecvParams::kShapeRun;
    case CRecvGate::KIND_JUMP:
        return candidate.m_nRun >= SRecvParams::kJumpRun || IsTimedJumpDue(candidate, time);
    case CRecvGate::KIND_NONE:
        break;
    }
    return false;
}

// The stream being delivered is replaced by the candidate: it becomes the one told apart. The
// verdict says what the candidate was.
CRecvGate::SVerdict TakeOver(const CRecvGate::SStream& stream, CRecvGate::SState* pState) {
    // The order matters: the old parity count is saved here before the candidate's overwrites it,
    // and the verdict is filled from the candidate before that is cleared.
    CRecvGate::SRetired& retired = pState->m_Retired;
    retired.m_nLeft = SRecvParams::kRetiredLife;
    retired.m_nFresh = SRecvParams::kDisplacement * stream.m_nN;
    retired.m_nParity = pState->m_nParity;
    retired.m_nN = stream.m_nN;
    retired.m_nK = stream.m_nK;
    retired.m_wFirstBlockNo = stream.m_wFirstBlockNo;
    // With no filed position known, the span ends at the last data packet of the last delivered
    // block: index 3 when k = 4.
    retired.m_wHighBlockNo = stream.m_bHigh ? stream.m_wHighBlockNo : stream.m_wLastBlockNo;
    retired.m_nHighIndex = stream.m_bHigh ? stream.m_nHighIndex : stream.m_nK - 1;
    const CRecvGate::SCandidate& candidate = pState->m_Candidate;
    CRecvGate::SVerdict verdict;
    verdict.m_eVerdict = CRecvGate::GATE_TAKE_OVER;
    verdict.m_eKind = candidate.m_eKind;
    verdict.m_wFirstBlockNo = candidate.m_wFirstBlockNo;
    verdict.m_nN = candidate.m_nN;
    verdict.m_nK = candidate.m_nK;
    verdict.m_nParity = candidate.m_nParity;
    pState->m_nParity = candidate.m_nParity;
    pState->m_Params = SRecvParams::ForShape(candidate.m_nN, candidate.m_nK);
    pState->m_Candidate = CRecvGate::SCandidate{};
    return verdict;
}
} // namespace

CRecvGate::SVerdict CRecvGate::Decide(const SState& state, const SStream& stream,
                                      const SPacket& packet, const SRecvTime& time, SState* pNext) {
    // Makes the counters below step once per datagram, however many packets it carries. The flag
    // covers the first call, when any number, 0 included, is new.
    const bool bNewDatagram =
        !state.m_bAnyDatagram || packet.m_dwDatagram != state.m_dwLastDatagram;
    // Decided in place when the next state is the same object (the gate's own, every packet):
    // nothing below reads state once next has changed, and an ordinary packet then costs no copy
    // of the candidate and the retired stream.
    if (pNext != &state) {
        *pNext = state;
    }
    SState& next = *pNext;
    SVerdict verdict;
    next.m_bAnyDatagram = true;
    next.m_dwLastDatagram = packet.m_dwDatagram;
    // Ageing comes before Classify, so the datagram that takes m_nLeft from 1 to 0 is already
    // judged without the retired stream.
    if (bNewDatagram && next.m_Retired.m_nLeft > 0) {
        --next.m_Retired.m_nLeft;
    }
    if (bNewDatagram && next.m_Retired.m_nFresh > 0) {
        --next.m_Retired.m_nFresh;
    }
    if (!stream.m_bStarted) {
        // Rule 1: nothing would be lost.
        next.m_nParity = packet.m_nParity;
        next.m_Params = SRecvParams::ForShape(packet.m_nN, packet.m_nK);
        verdict.m_eVerdict = GATE_FILE;
        return verdict;
    }
    // Classify takes m_nReach from these parameters, so they are rebuilt when the stream handed in
    // has another shape than they were made for.
    if (next.m_Params.m_nN != stream.m_nN || next.m_Params.m_nK != stream.m_nK) {
        next.m_Params = SRecvParams::ForShape(stream.m_nN, stream.m_nK);
    }
    const SClass cls = Classify(next, stream, packet);
    SCandidate& candidate = next.m_Candidate;
    const bool bData = packet.m_nIndex < packet.m_nK;
    if (cls.m_eVerdict != GATE_HOLD || !Fits(candidate, packet)) {
        // Nothing for the candidate from this packet: it ages by datagrams, and a packet of the
        // stream ends its run (a jump's at once: the stream is where it was).
        if (candidate.m_nHeld > 0 && bNewDatagram &&
            packet.m_dwDatagram != candidate.m_dwHeldDatagram) {
            ++candidate.m_nIdle;
        }
        if (cls.m_eVerdict == GATE_FILE && candidate.m_nHeld > 0) {
            candidate.m_nRun = 0;
            if (candidate.m_eKind == KIND_JUMP) {
                // Puts the count just past the limit, so that the test below drops the jump on
                // this same packet.
                candidate.m_nIdle = candidate.m_nCandidateIdle + 1;
            }
        }
        if (candidate.m_nHeld > 0 && candidate.m_nIdle > candidate.m_nCandidateIdle) {
            // The gate keeps only numbers, so the owner has to be told to discard the packets
            // whenever their candidate is cleared here.
            verdict.m_bDropHeld = true;
            candidate = SCandidate{};
        }
    }
    if (cls.m_eVerdict != GATE_HOLD) {
        verdict.m_eVerdict = cls.m_eVerdict;
        return verdict;
    }
    if (candidate.m_nHeld > 0 && !Fits(candidate, packet)) {
        const bool bRestartSign = cls.m_eKind == KIND_RESTART && cls.m_bEvidence;
        // Evidence of a restart outranks a jump, a new shape or a revival even when that has taken
        // shape, but not another restart.
        if (IsTakingShape(candidate) && !(bRestartSign && candidate.m_eKind != KIND_RESTART)) {
            verdict.m_eVerdict = GATE_REFUSE;
            return verdict;
        }
        verdict.m_bDropHeld = true;
        candidate = SCandidate{};
    }
    if (candidate.m_nHeld == 0) {
        // The limits follow the candidate's own shape, which may differ from that of the stream in
        // next.m_Params.
        const SRecvParams own = SRecvParams::ForShape(packet.m_nN, packet.m_nK);
        candidate.m_eKind = cls.m_eKind;
        candidate.m_nParity = packet.m_nParity;
        candidate.m_nN = packet.m_nN;
        candidate.m_nK = packet.m_nK;
        candidate.m_wFirstBlockNo = packet.m_wBlockNo;
        candidate.m_wLastBlockNo = packet.m_wBlockNo;
        candidate.m_nHeldLimit = own.m_nHeldLimit;
        candidate.m_nCandidateIdle = own.m_nCandidateIdle;
    } else if (candidate.m_nHeld >= candidate.m_nHeldLimit) {
        // At the limit the candidate stays as it is: further fitting packets neither lengthen its
        // run nor add evidence nor reset its idle count. It can still end by ageing, by being
        // displaced or by a timed take-over.
        verdict.m_eVerdict = GATE_REFUSE;
        return verdict;
    } else if (Distance(candidate.m_wFirstBlockNo, packet.m_wBlockNo) > 0) {
        candidate.m_wFirstBlockNo = packet.m_wBlockNo;
    } else if (Distance(packet.m_wBlockNo, candidate.m_wLastBlockNo) > 0) {
        candidate.m_wLastBlockNo = packet.m_wBlockNo;
    }
    ++candidate.m_nHeld;
    candidate.m_nIdle = 0;
    candidate.m_dwHeldDatagram = packet.m_dwDatagram;
    // A stream sends data, each packet once; parity alone proves nothing (a replaced stream's last
    // parity may come late, all of it in a row), and neither does a packet that repeats itself.
    const bool bRepeat = candidate.m_nRun > 0 && packet.m_wBlockNo == candidate.m_wRunBlockNo &&
                         packet.m_nIndex == candidate.m_nRunIndex;
    // The zero test comes first because m_dwEvidenceDatagram holds no real number until something
    // has counted. Unlike the run, evidence survives a packet filed into the stream and goes only
    // with the candidate.
    if (cls.m_bEvidence && !bRepeat &&
        (candidate.m_nEvidence == 0 || packet.m_dwDatagram != candidate.m_dwEvidenceDatagram)) {
        ++candidate.m_nEvidence;
        candidate.m_dwEvidenceDatagram = packet.m_dwDatagram;
    }
    // Different data packets from datagrams 40, 40 and 41 make a run of 2, since the second brings
    // no new datagram.
    if (bData && !bRepeat &&
        (candidate.m_nRun == 0 || packet.m_dwDatagram != candidate.m_dwRunDatagram)) {
        if (candidate.m_nRun == 0) {
            candidate.m_dwRunSince = time.m_dwNow;
        }
        ++candidate.m_nRun;
        candidate.m_dwRunDatagram = packet.m_dwDatagram;
        candidate.m_wRunBlockNo = packet.m_wBlockNo;
        candidate.m_nRunIndex = packet.m_nIndex;
    }
    verdict.m_eVerdict = GATE_HOLD;
    if (IsTakeOverDue(candidate, time)) {
        // TakeOver returns a fresh verdict, so a drop decided earlier in this call has to be
        // carried over, or the displaced candidate's packets would pass for the new stream's.
        const bool bDropHeld = verdict.m_bDropHeld;
        verdict = TakeOver(stream, &next);
        verdict.m_bDropHeld = bDropHeld;
    }
    return verdict;
}

bool CRecvGate::NeedsPrint(const SState& state, const SStream& stream, const SPacket& packet) {
    if (!stream.m_bStarted || packet.m_nIndex >= packet.m_nK) {
        return false;
    }
    // Prints are kept for the first blocks of each stream, counted from its own first block, and
    // a restarted sender shows up under the first block numbers; elsewhere block numbers alone
    // tell a late packet.
    const auto IsEarly = [&](std::uint16_t wFirstBlockNo) {
        const int nFromFirst = Distance(packet.m_wBlockNo, wFirstBlockNo);
        return nFromFirst >= 0 && nFromFirst < SRecvParams::kStartBlocks;
    };
    // For example, with kStartBlocks at 8 and a stream begun at block 500, prints matter for
    // blocks 0 to 7 and 500 to 507, and for the retired stream's first 8 while it is remembered.
    return IsStartBlock(packet.m_wBlockNo) || IsEarly(stream.m_wFirstBlockNo) ||
           (state.m_Retired.m_nLeft > 0 && IsEarly(state.m_Retired.m_wFirstBlockNo));
}

CRecvGate::SVerdict CRecvGate::DecideTrusted(const SRecvParams& params, const SStream& stream,
                                             std::uint16_t wBlockNo, bool bNewest) {
    // Neither the candidate nor the retired stream is consulted or changed here, and m_nParity in
    // the verdict stays 0, as no parity count is given.
    SVerdict verdict;
    if (!stream.m_bStarted) {
        verdict.m_eVerdict = GATE_FILE;
        return verdict;
    }
    const int nAhead = Distance(wBlockNo, stream.m_wLastBlockNo);
    if (nAhead > 0 && nAhead <= params.m_nReach) {
        verdict.m_eVerdict = GATE_FILE;
    } else if (!bNewest || (nAhead <= 0 && nAhead >= -params.m_nReach)) {
        // Behind delivery but near it: parity riding with the newest datagram for a block that
        // has left already, or a straggler.
        verdict.m_eVerdict = GATE_STRAGGLER;
    } else {
        // With L = 100 and a reach of 16, the newest datagram gets here with block 117 or 83,
        // while blocks 84 to 100 are stragglers.
        verdict.m_eVerdict = GATE_TAKE_OVER;
        verdict.m_eKind = KIND_JUMP;
        verdict.m_wFirstBlockNo = wBlockNo;
        verdict.m_nN = stream.m_nN;
        verdict.m_nK = stream.m_nK;
    }
    return verdict;
}

int CRecvGate::TimedTakeOverLeft(const SState& state, const SRecvTime& time) {
    const SCandidate& candidate = state.m_Candidate;
    if (candidate.m_eKind != KIND_JUMP || time.m_dwBound == 0 ||
        candidate.m_nRun < SRecvParams::kTimedJumpRun) {
        return -1;
    }
    const std::int32_t nLeft = static_cast<std::int32_t>(time.m_dwBound) -
                               static_cast<std::int32_t>(time.m_dwNow - candidate.m_dwRunSince);
    // An overdue wait is cut to 0 because a negative result means that no jump is waiting: a bound
    // of 200 with 230 ms gone would otherwise give -30.
    return nLeft > 0 ? nLeft : 0;
}

CRecvGate::SVerdict CRecvGate::TakeOverTimed(const SStream& stream) {
    // Does not check that a jump is held and due; that is the caller's part. With an empty
    // candidate the stream would be replaced by one of shape 0, 0.
    return TakeOver(stream, &m_State);
}

void CRecvGate::Reset() {
    // No verdict comes out of this, so packets the owner still holds for a candidate are its own
    // to drop.
    m_State = SState{};
}
