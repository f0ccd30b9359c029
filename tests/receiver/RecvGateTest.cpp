// The receive gate's decision, driven directly: every rule and every threshold of the policy its
// header states, as rows of (state, where the stream stands, the packet, the time) and the
// verdict; then a few sequences for what counts datagrams. The stream of most rows is k = 8,
// m = 4 (n = 12, reach 14 blocks), parity count 4, its last block delivered 200, its newest
// position filed block 201 index 3.

#include "receiver/RecvGate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Gate = CRecvGate;

constexpr int kN = 12;
constexpr int kK = 8;
constexpr int kM = 4;
constexpr std::uint16_t kLast = 200;
// Taken from the policy instead of written out, so the rows at the edge of the reach move with it.
// With a reach of 14 and last block 200, block 214 is the furthest still filed and 215 the first
// jump.
const int kReach = SRecvParams::ForShape(kN, kK).m_nReach;

// Datagram 99 is the last one seen here, while Packet() stamps 100 and Candidate() stamps 98. The
// three must stay different, or a row's packet would count as part of a datagram already counted
// and its run would not advance.
Gate::SState State() {
    Gate::SState s;
    s.m_nParity = kM;
    s.m_Params = SRecvParams::ForShape(kN, kK);
    s.m_bAnyDatagram = true;
    s.m_dwLastDatagram = 99;
    return s;
}

// The high position follows from wLast and wraps at 16 bits: Stream(0xFFFF) has its newest
// position in block 0, index 3, which is a stream that has yet to deliver its block 0. A row that
// moves wLast therefore moves the reach and the newest position together.
Gate::SStream Stream(std::uint16_t wLast = kLast, std::uint16_t wFirst = 0) {
    Gate::SStream st;
    st.m_bStarted = true;
    st.m_nN = kN;
    st.m_nK = kK;
    st.m_wLastBlockNo = wLast;
    st.m_wFirstBlockNo = wFirst;
    st.m_bHigh = true;
    st.m_wHighBlockNo = static_cast<std::uint16_t>(wLast + 1);
    st.m_nHighIndex = 3;
    return st;
}

// A packet of datagram 100 (a new one), of the stream's shape unless told.
Gate::SPacket Packet(int block, int index, int n = kN, int k = kK, int parity = kM) {
    Gate::SPacket p;
    p.m_wBlockNo = static_cast<std::uint16_t>(block);
    p.m_nIndex = index;
    p.m_nN = n;
    p.m_nK = k;
    p.m_nParity = parity;
    p.m_dwDatagram = 100;
    return p;
}

// eThis is the result of comparing the packet's bytes with what the current stream had at that
// position, eRetired the same for the stream replaced last. The two are set separately because a
// row may need them to disagree.
Gate::SPacket Print(Gate::SPacket p, Gate::EPrint eThis,
                    Gate::EPrint eRetired = Gate::PRINT_UNKNOWN) {
    p.m_eThis = eThis;
    p.m_eRetired = eRetired;
    return p;
}

// Marks a parity packet that came in one datagram with a data packet, eWith being the verdict that
// data packet got. Rows must pass an index of at least k, such as 9 for k = 8 or 6 for k = 5.
Gate::SPacket Riding(Gate::SPacket p, Gate::EVerdict eWith) {
    p.m_bWithData = true;
    p.m_eWith = eWith;
    return p;
}

// The candidate covers blocks first and first + 1. Unless told, it holds as many packets as its
// run, but at least one, because a candidate with a run of 0 still has to hold something. Its run
// began at time 1000, which the timed rows count from.
Gate::SCandidate Candidate(Gate::EKind eKind, int first, int run, int evidence = 0, int held = -1,
                           int n = kN, int k = kK, int parity = kM) {
    Gate::SCandidate c;
    c.m_eKind = eKind;
    c.m_nParity = parity;
    c.m_nN = n;
    c.m_nK = k;
    c.m_wFirstBlockNo = static_cast<std::uint16_t>(first);
    c.m_wLastBlockNo = static_cast<std::uint16_t>(first + 1);
    c.m_nHeld = held >= 0 ? held : (run > 0 ? run : 1);
    // The limits come from the candidate's own shape, not from that of the running stream, so a
    // 7:5 candidate is measured by 7:5 limits.
    const SRecvParams own = SRecvParams::ForShape(n, k);
    c.m_nHeldLimit = own.m_nHeldLimit;
    c.m_nCandidateIdle = own.m_nCandidateIdle;
    c.m_nRun = run;
    c.m_nEvidence = evidence;
    c.m_dwRunSince = 1000;
    c.m_dwRunDatagram = 98;
    c.m_dwEvidenceDatagram = 98;
    c.m_dwHeldDatagram = 98;
    c.m_wRunBlockNo = static_cast<std::uint16_t>(first);
    return c;
}

// The stream replaced last stays at its default here, so these rows test the candidate with
// nothing retired beside it.
Gate::SState WithCandidate(Gate::SCandidate c) {
    Gate::SState s = State();
    s.m_Candidate = c;
    return s;
}

// The stream replaced last: 8:4 from block 0 up to (high, 5), `fresh` datagrams of late copies
// still to come.
Gate::SState WithRetired(int high, int fresh = 0, int n = kN, int k = kK, int parity = kM) {
    Gate::SState s = State();
    // Counts down by one per datagram. At 0 the replaced stream is no longer told apart, so the
    // value only has to be well above 0 for the rows that use it.
    s.m_Retired.m_nLeft = 500;
    s.m_Retired.m_nFresh = fresh;
    s.m_Retired.m_nParity = parity;
    s.m_Retired.m_nN = n;
    s.m_Retired.m_nK = k;
    s.m_Retired.m_wFirstBlockNo = 0;
    s.m_Retired.m_wHighBlockNo = static_cast<std::uint16_t>(high);
    s.m_Retired.m_nHighIndex = 5;
    return s;
}

// The trailing members have defaults, so a row that names no kind also claims that no candidate is
// left after the decision, and one that leaves out dropHeld claims that nothing held was thrown
// away.
struct Row {
    std::string name;
    Gate::SState state;
    Gate::SStream stream;
    Gate::SPacket packet;
    Gate::EVerdict verdict;
    Gate::EKind kind = Gate::KIND_NONE; // of the candidate after HOLD, of the verdict on TAKE_OVER
    bool dropHeld = false;
    // The time now, then the bound a timed jump must wait. A bound of 0 turns the timed take-over
    // off.
    SRecvTime time{};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Each row is independent, with its own copy of state and stream, so order does not matter. The
// names become test names: they must be unique and hold only letters, digits and underscores.
std::vector<Row> Rows() {
    const Gate::SState s = State();
    const Gate::SStream st = Stream();
    std::vector<Row> rows;
    auto add = [&](Row r) { rows.push_back(std::move(r)); };

    // Rule 1.
    Gate::SStream fresh;
    // The packet disagrees with the state in n, k and parity count, and its block is far from 0.
    // It is filed all the same, because a stream that has not started gives nothing to compare
    // with.
    add({"NothingTakenYetFilesAnyShape", s, fresh, Packet(7000, 2, 5, 3, 2), Gate::GATE_FILE});
    add({"RidingParityFiledWithItsData", s, st, Riding(Packet(201, 9), Gate::GATE_FILE),
         Gate::GATE_FILE});
    // Block 200 is already delivered, so the parity is late even though the data beside it was
    // filed. The data's verdict does not replace the parity's own position check.
    add({"RidingParityOfALeftBlockIsAStraggler", s, st, Riding(Packet(200, 9), Gate::GATE_FILE),
         Gate::GATE_STRAGGLER});
    // Block 3 lies 17 behind the last block of 20. As the data in the same datagram belongs to the
    // stream, the low number is no sign of a restart, and the default kind checks that no
    // candidate is opened.
    add({"RidingParityUnderTheFirstNumbersIsNoEvidence", s, Stream(20),
         Riding(Packet(3, 9), Gate::GATE_FILE), Gate::GATE_STRAGGLER});
    add({"RidingParityOfAnotherShapeWithFiledData", s, st,
         Riding(Packet(201, 6, 7, 5, 2), Gate::GATE_FILE), Gate::GATE_REFUSE});
    // The state and stream passed in are still those from before the take-over; the verdict on the
    // data beside it is enough to file the parity.
    add({"RidingParityAfterATakeOverGoesWithTheNewStream", s, st,
         Riding(Packet(201, 9), Gate::GATE_TAKE_OVER), Gate::GATE_FILE});
    add({"RidingParityHeldWithItsData", WithCandidate(Candidate(Gate::KIND_JUMP, 5000, 2)), st,
         Riding(Packet(5000, 9), Gate::GATE_HOLD), Gate::GATE_HOLD, Gate::KIND_JUMP});
    // Block 9000 is far from the candidate's 5000 and 5001. The packet is refused and the
    // candidate stays as it was, since parity riding along must not push out what its own data was
    // held for.
    add({"RidingParityThatFitsNoCandidate", WithCandidate(Candidate(Gate::KIND_JUMP, 5000, 2)), st,
         Riding(Packet(9000, 9), Gate::GATE_HOLD), Gate::GATE_REFUSE, Gate::KIND_JUMP});
    add({"RidingParityOfAStragglerDatagram", s, st, Riding(Packet(201, 9), Gate::GATE_STRAGGLER),
         Gate::GATE_STRAGGLER});
    add({"RidingParityOfARefusedDatagram", s, st, Riding(Packet(201, 9), Gate::GATE_REFUSE),
         Gate::GATE_REFUSE});

    // Rule 2, and m_nReach.
    add({"NextBlockFiled", s, st, Packet(201, 4), Gate::GATE_FILE});
    add({"ParityWithinReachFiled", s, st, Packet(205, 10), Gate::GATE_FILE});
    add({"LastBlockOfTheReachFiled", s, st, Packet(kLast + kReach, 0), Gate::GATE_FILE});
    add({"OneBlockBeyondTheReachIsAJump", s, st, Packet(kLast + kReach + 1, 0), Gate::GATE_HOLD,
         Gate::KIND_JUMP});
    // Block 5 is only two ahead of the last block 3, so by position alone it would be filed.
    // Matching bytes show it to be a late copy from before the numbers came round, and filing it
    // would put old data into the stream.
    add({"DataWithTheBytesOfAnEarlierPass", s, Stream(3), Print(Packet(5, 1), Gate::PRINT_SAME),
         Gate::GATE_STRAGGLER});
    add({"DataWithTheBytesOfTheStreamReplaced", s, Stream(3),
         Print(Packet(5, 1), Gate::PRINT_UNKNOWN, Gate::PRINT_SAME), Gate::GATE_STRAGGLER});
    {
        // Block 5 is still open and close to the stream's first block 0. There, different data for
        // the same position points to a sender that began again, so the packet is held.
        Gate::SPacket p = Print(Packet(5, 1), Gate::PRINT_UNKNOWN);
        p.m_bOtherData = true;
        add({"OtherBytesUnderAnOpenFirstBlockAreARestart", s, Stream(3), p, Gate::GATE_HOLD,
             Gate::KIND_RESTART});
        // The same lead of five blocks, but 300 is far from the first block 0, so conflicting data
        // is no sign of a restart and the packet is filed.
        Gate::SPacket q = Packet(300, 1);
        q.m_bOtherData = true;
        add({"OtherBytesBeyondTheFirstBlocksAreTheWindowsToSort", s, Stream(295), q,
             Gate::GATE_FILE});
    }
    // The span of the stream replaced last (blocks 0 to 6, index 5), late copies still coming.
    add({"FreshSpanGivenUpPacketIsAStraggler", WithRetired(6, 5), Stream(0xFFFF),
         Print(Packet(4, 2), Gate::PRINT_UNKNOWN, Gate::PRINT_SKIPPED), Gate::GATE_STRAGGLER});
    // With last block 0xFFFF, block 4 is five ahead after the wrap. It also lies in the replaced
    // stream's span of (0, 0) to (6, 5), so position cannot tell the two streams apart and the
    // print has to.
    add({"FreshSpanNewBytesAreTheStreams", WithRetired(6, 5), Stream(0xFFFF),
         Print(Packet(4, 2), Gate::PRINT_UNKNOWN, Gate::PRINT_OTHER), Gate::GATE_FILE});
    // Prints are read for data packets alone, so index 9 has nothing to show which stream it came
    // from. While late copies are expected, it is taken for one of them.
    add({"FreshSpanParityIsAStraggler", WithRetired(6, 5), Stream(0xFFFF), Packet(4, 9),
         Gate::GATE_STRAGGLER});
    // Index 6 is one past the replaced stream's newest position (6, 5), so that stream is not
    // known to have sent it.
    add({"FreshSpanEndsAtItsNewestPosition", WithRetired(6, 5), Stream(0xFFFF), Packet(6, 6),
         Gate::GATE_FILE});
    // The same packet and print as in the first row of this group, but with no late copies due any
    // more. Only the fresh count differs, and it turns the verdict from straggler to filed.
    add({"SpanNoLongerFreshIsTheStreams", WithRetired(6, 0), Stream(0xFFFF),
         Print(Packet(4, 2), Gate::PRINT_UNKNOWN, Gate::PRINT_SKIPPED), Gate::GATE_FILE});

    // Rule 3: at or behind L under the first numbers.
    add({"CopyOfAFirstBlockPacket", s, Stream(30), Print(Packet(0, 0), Gate::PRINT_SAME),
         Gate::GATE_STRAGGLER});
    // The bytes differ from the current stream's, which alone would be evidence of a restart. The
    // match with the replaced stream must win, or its late copies would build up a false restart.
    add({"CopyOfTheReplacedStreamsFirstBlockPacket", s, Stream(30),
         Print(Packet(0, 0), Gate::PRINT_OTHER, Gate::PRINT_SAME), Gate::GATE_STRAGGLER});
    add({"NewBytesUnderAFirstBlockAreEvidence", s, Stream(30),
         Print(Packet(0, 0), Gate::PRINT_OTHER), Gate::GATE_HOLD, Gate::KIND_RESTART});
    add({"NewBytesWhereTheReplacedStreamGaveUp", s, Stream(30),
         Print(Packet(0, 0), Gate::PRINT_OTHER, Gate::PRINT_SKIPPED), Gate::GATE_HOLD,
         Gate::KIND_RESTART});
    add({"UnknownUnderAFirstBlockIsHeldForARestart", s, Stream(30), Packet(2, 3), Gate::GATE_HOLD,
         Gate::KIND_RESTART});
    // The last block is exactly kStartBlocks + kReach, the highest at which parity under a first
    // number still counts as late. One block further, in the next row, the same packet is held for
    // a restart.
    add({"ParityUnderTheFirstNumbersOfAStreamNearThem", s,
         Stream(static_cast<std::uint16_t>(SRecvParams::kStartBlocks + kReach)), Packet(3, 9),
         Gate::GATE_STRAGGLER});
    add({"ParityUnderTheFirstNumbersOfAStreamPastThem", s,
         Stream(static_cast<std::uint16_t>(SRecvParams::kStartBlocks + kReach + 1)), Packet(3, 9),
         Gate::GATE_HOLD, Gate::KIND_RESTART});
    // A last block of 30 is near the first numbers, where lone parity is a straggler. A restart
    // candidate that already has evidence changes that, so the new stream's parity is kept for
    // when it takes over.
    add({"ParityUnderTheFirstNumbersOnceARestartShowedEvidence",
         WithCandidate(Candidate(Gate::KIND_RESTART, 0, 1, 1)), Stream(30), Packet(1, 9),
         Gate::GATE_HOLD, Gate::KIND_RESTART});
    add({"TheLastFirstBlockNumber", s, Stream(100),
         Print(Packet(SRecvParams::kStartBlocks - 1, 0), Gate::PRINT_OTHER), Gate::GATE_HOLD,
         Gate::KIND_RESTART});

    // Rule 4.
    add({"BehindPastTheFirstNumbers", s, st, Packet(SRecvParams::kStartBlocks, 0),
         Gate::GATE_STRAGGLER});
    add({"TheLastBlockDelivered", s, st, Packet(kLast, 5), Gate::GATE_STRAGGLER});
    // 32968 is exactly half of the 65536 numbers away from 200, so it is as far ahead as behind.
    // The tie counts as behind.
    add({"HalfTheNumbersBehind", s, st, Packet(kLast + 32768, 5), Gate::GATE_STRAGGLER});

    // Rule 5: far ahead, the stream replaced last (span up to block 1000 index 5).
    add({"FarAheadInTheReplacedStreamsSpan", WithRetired(1000), Stream(5), Packet(990, 2),
         Gate::GATE_STRAGGLER});
    // The span includes its newest position: (1000, 5) is still a late copy, while (1000, 6) in
    // the next row is the replaced stream going on.
    add({"FarAheadAtTheReplacedStreamsNewest", WithRetired(1000), Stream(5), Packet(1000, 5),
         Gate::GATE_STRAGGLER});
    add({"FarAheadJustPastTheReplacedStreamsNewest", WithRetired(1000), Stream(5), Packet(1000, 6),
         Gate::GATE_HOLD, Gate::KIND_REVIVE});
    // Block 1014 is the furthest that still counts as the replaced stream going on. Block 1015, in
    // the next row, is an ordinary jump.
    add({"TheReplacedStreamGoingOnWithinReachOfIt", WithRetired(1000), Stream(5),
         Packet(1000 + kReach, 0), Gate::GATE_HOLD, Gate::KIND_REVIVE});
    add({"BeyondTheReplacedStreamsReach", WithRetired(1000), Stream(5),
         Packet(1000 + kReach + 1, 0), Gate::GATE_HOLD, Gate::KIND_JUMP});
    // Block 1001 is 19499 behind the current stream, which would normally make it a straggler. It
    // is held because it comes right after the replaced stream's newest position.
    add({"BehindTheReplacedStreamGoingOnAfterAJump", WithRetired(1000), Stream(20500),
         Packet(1001, 0), Gate::GATE_HOLD, Gate::KIND_REVIVE});
    add({"BehindTheReplacedStreamsParityAloneProvesNothing", WithRetired(1000), Stream(20500),
         Packet(1001, 9), Gate::GATE_STRAGGLER});
    add({"BehindInTheReplacedStreamsSpan", WithRetired(1000), Stream(20500), Packet(999, 0),
         Gate::GATE_STRAGGLER});
    {
        // The same packet as in the first row of this group. Once the retired count has run out,
        // its span is ignored and block 990 is just a jump.
        Gate::SState gone = WithRetired(1000);
        gone.m_Retired.m_nLeft = 0;
        add({"TheReplacedStreamNoLongerToldApart", gone, Stream(5), Packet(990, 2), Gate::GATE_HOLD,
             Gate::KIND_JUMP});
    }
    // The candidate ends at block 5001, so this block is kSlackBlocks past its end and still fits.
    // If it did not, a candidate with a run of 1 would be replaced and dropHeld would be true.
    add({"FarAheadFitsTheJumpHeld", WithCandidate(Candidate(Gate::KIND_JUMP, 5000, 1)), st,
         Packet(5000 + SRecvParams::kSlackBlocks + 1, 0), Gate::GATE_HOLD, Gate::KIND_JUMP});

    // Rule 6: another shape or parity count; the replaced stream of 4:2 (n 6) up to (1000, 5).
    add({"AnotherShape", s, st, Packet(100, 0, 7, 5, 2), Gate::GATE_HOLD, Gate::KIND_SHAPE});
    // Block 201 is the very next one and n and k agree, yet a parity count of 5 against 4 is
    // enough to make it another stream.
    add({"TheSameShapeWithAnotherParityCount", s, st, Packet(201, 0, kN, kK, 5), Gate::GATE_HOLD,
         Gate::KIND_SHAPE});
    add({"TheReplacedShapesLateCopy", WithRetired(1000, 0, 6, 4, 2), st, Packet(990, 1, 6, 4, 2),
         Gate::GATE_STRAGGLER});
    // Position (0, 1) lies inside the replaced stream's span, so without a print it could be a
    // late copy. Different bytes prove a new stream that happens to have the old shape.
    add({"TheReplacedShapesNewStream", WithRetired(1000, 0, 6, 4, 2), st,
         Print(Packet(0, 1, 6, 4, 2), Gate::PRINT_UNKNOWN, Gate::PRINT_OTHER), Gate::GATE_HOLD,
         Gate::KIND_SHAPE});
    // Its newest, parity 5 of block 1000, rode with data packet 1 of block 1001.
    add({"TheReplacedShapesPacketSentBeforeItsNewest", WithRetired(1000, 0, 6, 4, 2), st,
         Packet(1001, 0, 6, 4, 2), Gate::GATE_STRAGGLER});
    // Data packet 1 of block 1001 went out with the newest parity, so packet 2 is the first that
    // must have been sent later. That makes it proof that the replaced stream is still running.
    add({"TheReplacedShapeGoingOn", WithRetired(1000, 0, 6, 4, 2), st, Packet(1001, 2, 6, 4, 2),
         Gate::GATE_HOLD, Gate::KIND_REVIVE});
    add({"TheReplacedShapeFarBeyondItsNewest", WithRetired(1000, 0, 6, 4, 2), st,
         Packet(3000, 0, 6, 4, 2), Gate::GATE_HOLD, Gate::KIND_SHAPE});
    add({"TheReplacedShapesParityBehindItsNewest", WithRetired(1000, 0, 6, 4, 2), st,
         Packet(999, 5, 6, 4, 2), Gate::GATE_STRAGGLER});

    // The candidate: one at a time; kTakingShapeRun, kRestartEvidence, m_nHeldLimit.
    add({"FitsTheCandidateOfAnotherShape",
         WithCandidate(Candidate(Gate::KIND_SHAPE, 100, 1, 0, -1, 7, 5, 2)), st,
         Packet(100 + SRecvParams::kSlackBlocks + 1, 0, 7, 5, 2), Gate::GATE_HOLD,
         Gate::KIND_SHAPE});
    // A candidate one short of taking shape gives way: what it held is dropped and the newcomer
    // becomes the candidate. At the full run, in the next row, the newcomer is refused instead.
    add({"OneDatagramDoesNotHoldOffAnother",
         WithCandidate(
             Candidate(Gate::KIND_SHAPE, 100, SRecvParams::kTakingShapeRun - 1, 0, -1, 7, 5, 2)),
         st, Packet(300, 0, 6, 4, 2), Gate::GATE_HOLD, Gate::KIND_SHAPE, true});
    add({"ACandidateTakingShapeRefusesWhatDoesNotFit",
         WithCandidate(
             Candidate(Gate::KIND_SHAPE, 100, SRecvParams::kTakingShapeRun, 0, -1, 7, 5, 2)),
         st, Packet(300, 0, 6, 4, 2), Gate::GATE_REFUSE, Gate::KIND_SHAPE});
    // The run is 0, so the evidence alone protects this candidate. The held count is given as 2
    // because the default would be 1.
    add({"EvidenceMakesARestartTakeShape",
         WithCandidate(Candidate(Gate::KIND_RESTART, 0, 0, SRecvParams::kRestartEvidence, 2)), st,
         Packet(9000, 0), Gate::GATE_REFUSE, Gate::KIND_RESTART});
    // A jump with a run of 3 refuses packets that do not fit, but a sign of a restart outranks it.
    // In the next row the candidate is itself a restart, so the same sign is refused.
    add({"ARestartsSignReplacesAJumpTakingShape",
         WithCandidate(Candidate(Gate::KIND_JUMP, 5000, 3)), Stream(30),
         Print(Packet(0, 0), Gate::PRINT_OTHER), Gate::GATE_HOLD, Gate::KIND_RESTART, true});
    add({"ARestartsSignDoesNotReplaceARestart",
         WithCandidate(Candidate(Gate::KIND_RESTART, 40, 3, 0)), Stream(50),
         Print(Packet(0, 0), Gate::PRINT_OTHER), Gate::GATE_REFUSE, Gate::KIND_RESTART});
    {
        // The packet fits the candidate, so only the full store can be the reason for refusing it.
        // The kind stays, because a full store does not end the candidate.
        Gate::SCandidate full = Candidate(Gate::KIND_JUMP, 5000, 1);
        full.m_nHeld = full.m_nHeldLimit;
        add({"TheStoreFull", WithCandidate(full), st, Packet(5000, 1), Gate::GATE_REFUSE,
             Gate::KIND_JUMP});
        full.m_nHeld = full.m_nHeldLimit - 1;
        add({"TheStoreAlmostFull", WithCandidate(full), st, Packet(5000, 1), Gate::GATE_HOLD,
             Gate::KIND_JUMP});
    }
    // m_nCandidateIdle, and a jump dropped by the stream's packet.
    {
        Gate::SCandidate idle = Candidate(Gate::KIND_SHAPE, 100, 1, 0, -1, 7, 5, 2);
        idle.m_nIdle = idle.m_nCandidateIdle;
        add({"IdleTooLongIsDropped", WithCandidate(idle), st, Packet(201, 4), Gate::GATE_FILE,
             Gate::KIND_NONE, true});
        idle.m_nIdle = idle.m_nCandidateIdle - 1;
        add({"IdleNotYetTooLong", WithCandidate(idle), st, Packet(201, 4), Gate::GATE_FILE,
             Gate::KIND_SHAPE});
        // A packet of the running stream ends a jump at once, even with a run of 3, whereas the
        // candidate of another shape in the row above outlives the same packet.
        add({"TheStreamsPacketDropsAJump", WithCandidate(Candidate(Gate::KIND_JUMP, 5000, 3)), st,
             Packet(201, 4), Gate::GATE_FILE, Gate::KIND_NONE, true});
    }

    // Take-over thresholds: kRestartRun with kRestartEvidence, kShapeRun, kJumpRun,
    // kTimedJumpRun with the bound.
    const int restart = SRecvParams::kRestartRun;
    const int evidence = SRecvParams::kRestartEvidence;
    // Both counts stand one short and this one packet completes both, so the thresholds are met by
    // reaching them, not by passing them. The next two rows each leave one of the two short.
    add({"RestartWithEvidenceAndItsRun",
         WithCandidate(Candidate(Gate::KIND_RESTART, 0, restart - 1, evidence - 1)), Stream(30),
         Print(Packet(1, 1), Gate::PRINT_OTHER), Gate::GATE_TAKE_OVER, Gate::KIND_RESTART});
    add({"RestartWithoutEnoughEvidence",
         WithCandidate(Candidate(Gate::KIND_RESTART, 0, restart - 1, evidence - 2)), Stream(30),
         Print(Packet(1, 1), Gate::PRINT_OTHER), Gate::GATE_HOLD, Gate::KIND_RESTART});
    add({"RestartShortOfItsRun",
         WithCandidate(Candidate(Gate::KIND_RESTART, 0, restart - 2, evidence)), Stream(30),
         Packet(1, 1), Gate::GATE_HOLD, Gate::KIND_RESTART});
    // With no evidence at all a restart can still win, but it needs the longer run of a jump. This
    // covers a restart whose packets cannot be told from late copies by their bytes.
    add({"RestartWithoutEvidenceAfterAJumpsRun",
         WithCandidate(Candidate(Gate::KIND_RESTART, 0, SRecvParams::kJumpRun - 1, 0)), Stream(30),
         Packet(1, 1), Gate::GATE_TAKE_OVER, Gate::KIND_RESTART});
    add({"ShapeAfterItsRun",
         WithCandidate(
             Candidate(Gate::KIND_SHAPE, 100, SRecvParams::kShapeRun - 1, 0, -1, 7, 5, 2)),
         st, Packet(101, 0, 7, 5, 2), Gate::GATE_TAKE_OVER, Gate::KIND_SHAPE});
    add({"ShapeShortOfItsRun",
         WithCandidate(
             Candidate(Gate::KIND_SHAPE, 100, SRecvParams::kShapeRun - 2, 0, -1, 7, 5, 2)),
         st, Packet(101, 0, 7, 5, 2), Gate::GATE_HOLD, Gate::KIND_SHAPE});
    {
        Gate::SState revive = WithRetired(1000, 0, 6, 4, 2);
        revive.m_Candidate =
            Candidate(Gate::KIND_REVIVE, 1001, SRecvParams::kShapeRun - 1, 0, -1, 6, 4, 2);
        add({"TheReplacedStreamBackAfterItsRun", revive, st, Packet(1002, 0, 6, 4, 2),
             Gate::GATE_TAKE_OVER, Gate::KIND_REVIVE});
    }
    // Index 6 of a 7:5 shape is parity. One data packet here would complete the run, so the row
    // would turn into a take-over if parity were counted.
    add({"ParityDoesNotAddToARun",
         WithCandidate(
             Candidate(Gate::KIND_SHAPE, 100, SRecvParams::kShapeRun - 1, 0, -1, 7, 5, 2)),
         st, Packet(101, 6, 7, 5, 2), Gate::GATE_HOLD, Gate::KIND_SHAPE});
    add({"JumpAfterItsRun",
         WithCandidate(Candidate(Gate::KIND_JUMP, 5000, SRecvParams::kJumpRun - 1)), st,
         Packet(5001, 0), Gate::GATE_TAKE_OVER, Gate::KIND_JUMP});
    add({"JumpShortOfItsRun",
         WithCandidate(Candidate(Gate::KIND_JUMP, 5000, SRecvParams::kJumpRun - 2)), st,
         Packet(5001, 0), Gate::GATE_HOLD, Gate::KIND_JUMP});
    const int timed = SRecvParams::kTimedJumpRun;
    // The run began at 1000, so at 1020 it has waited exactly the bound of 20 and is taken. At
    // 1019, in the next row, it is still held.
    add({"JumpWhoseRunHasWaitedTheBound",
         WithCandidate(Candidate(Gate::KIND_JUMP, 5000, timed - 1)), st, Packet(5001, 0),
         Gate::GATE_TAKE_OVER, Gate::KIND_JUMP, false, SRecvTime{1020, 20}});
    add({"JumpWhoseRunHasNotYetWaitedTheBound",
         WithCandidate(Candidate(Gate::KIND_JUMP, 5000, timed - 1)), st, Packet(5001, 0),
         Gate::GATE_HOLD, Gate::KIND_JUMP, false, SRecvTime{1019, 20}});
    // The wait of 4000 is far past the bound, so only the run, still one short after this packet,
    // keeps the jump from being taken.
    add({"JumpShortOfItsTimedRun", WithCandidate(Candidate(Gate::KIND_JUMP, 5000, timed - 2)), st,
         Packet(5001, 0), Gate::GATE_HOLD, Gate::KIND_JUMP, false, SRecvTime{5000, 20}});
    add({"JumpWithoutABound", WithCandidate(Candidate(Gate::KIND_JUMP, 5000, timed - 1)), st,
         Packet(5001, 0), Gate::GATE_HOLD, Gate::KIND_JUMP, false, SRecvTime{5000, 0}});
    // Run and wait would both be enough for a jump. A restart is left out of the timed rule, so it
    // stays held.
    add({"RestartsAreNotTakenByTime", WithCandidate(Candidate(Gate::KIND_RESTART, 0, timed - 1)),
         Stream(30), Packet(1, 1), Gate::GATE_HOLD, Gate::KIND_RESTART, false,
         SRecvTime{5000, 20}});
    return rows;
}

class GateRules : public testing::TestWithParam<Row> {};

// The kind is read from two places: on a take-over from the verdict, because the candidate is used
// up by then, and otherwise from the candidate in the next state. A refused or filed row therefore
// also checks what became of an existing candidate.
TEST_P(GateRules, Verdict) {
    const Row& row = GetParam();
    Gate::SState next;
    const Gate::SVerdict v = Gate::Decide(row.state, row.stream, row.packet, row.time, &next);
    EXPECT_EQ(v.m_eVerdict, row.verdict);
    EXPECT_EQ(v.m_bDropHeld, row.dropHeld);
    if (row.verdict == Gate::GATE_TAKE_OVER) {
        EXPECT_EQ(v.m_eKind, row.kind);
        EXPECT_EQ(next.m_Candidate.m_nHeld, 0) << "the candidate became the stream";
    } else {
        EXPECT_EQ(next.m_Candidate.m_eKind, row.kind);
    }
    if (row.verdict == Gate::GATE_HOLD) {
        EXPECT_GT(next.m_Candidate.m_nHeld, 0);
    }
    // Pure: the same inputs, the same answer.
    Gate::SState again;
    EXPECT_EQ(Gate::Decide(row.state, row.stream, row.packet, row.time, &again).m_eVerdict,
              v.m_eVerdict);
}

// Takes the row's name as the test's name, so one rule can be run alone with a filter.
INSTANTIATE_TEST_SUITE_P(Rows, GateRules, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// A take-over makes the stream replaced the one told apart, with its shape, parity count and
// span, for kRetiredLife datagrams, its late packets coming for 2n of them; the candidate's
// shape and parity count become the stream's.
TEST(Gate, TakeOverRetiresTheStream) {
    Gate::SState s =
        WithCandidate(Candidate(Gate::KIND_SHAPE, 100, SRecvParams::kShapeRun - 1, 0, -1, 7, 5, 2));
    Gate::SState next;
    const Gate::SVerdict v = Gate::Decide(s, Stream(), Packet(101, 0, 7, 5, 2), {}, &next);
    ASSERT_EQ(v.m_eVerdict, Gate::GATE_TAKE_OVER);
    // The new stream begins at the first block held, 100, not at block 101 of the packet that
    // completed the run. Otherwise the held packets of block 100 would be lost.
    EXPECT_EQ(v.m_wFirstBlockNo, 100);
    EXPECT_EQ(v.m_nN, 7);
    EXPECT_EQ(v.m_nK, 5);
    EXPECT_EQ(v.m_nParity, 2);
    EXPECT_EQ(next.m_nParity, 2);
    EXPECT_EQ(next.m_Params.m_nN, 7);
    EXPECT_EQ(next.m_Retired.m_nLeft, SRecvParams::kRetiredLife);
    // Counted with the replaced stream's n of 12, not the new stream's 7, because the late packets
    // still to come are the old stream's.
    EXPECT_EQ(next.m_Retired.m_nFresh, SRecvParams::kDisplacement * kN);
    EXPECT_EQ(next.m_Retired.m_nN, kN);
    EXPECT_EQ(next.m_Retired.m_nParity, kM);
    EXPECT_EQ(next.m_Retired.m_wFirstBlockNo, 0);
    // The span ends at the newest position filed, (201, 3), not at the last block delivered, 200,
    // so late copies from the open block are recognised too.
    EXPECT_EQ(next.m_Retired.m_wHighBlockNo, kLast + 1);
    EXPECT_EQ(next.m_Retired.m_nHighIndex, 3);
}

// Everything that counts, counts datagrams: a second packet of the same datagram adds nothing
// to a run or to the evidence, the same packet again adds nothing, and a datagram with a packet
// of the stream ends the run. Idle time and the retired stream's life age by datagrams too.
TEST(Gate, CountsDatagramsNotPackets) {
    Gate gate;
    gate.m_State = WithRetired(1000, 3);
    const Gate::SStream st = Stream(30);
    // Overrides the datagram number that Packet() set. The state starts with 99 as the last
    // datagram and the test begins at 1, so a datagram counts as new because its number differs,
    // not because it is higher.
    auto admit = [&](Gate::SPacket p, std::uint32_t datagram) {
        p.m_dwDatagram = datagram;
        return gate.Admit(st, p, {}).m_eVerdict;
    };
    EXPECT_EQ(admit(Print(Packet(0, 0), Gate::PRINT_OTHER), 1), Gate::GATE_HOLD);
    EXPECT_EQ(admit(Print(Packet(0, 1), Gate::PRINT_OTHER), 1), Gate::GATE_HOLD);
    EXPECT_EQ(gate.m_State.m_Candidate.m_nRun, 1);
    EXPECT_EQ(gate.m_State.m_Candidate.m_nEvidence, 1);
    EXPECT_EQ(gate.m_State.m_Candidate.m_nHeld, 2);
    // Two packets have been admitted, but the count went from 500 to 499 and the fresh count from
    // 3 to 2, one step for the one datagram.
    EXPECT_EQ(gate.m_State.m_Retired.m_nLeft, 499);
    EXPECT_EQ(gate.m_State.m_Retired.m_nFresh, 2);
    // The packet that counted, again in another datagram: held, proves nothing.
    EXPECT_EQ(admit(Print(Packet(0, 0), Gate::PRINT_OTHER), 2), Gate::GATE_HOLD);
    EXPECT_EQ(gate.m_State.m_Candidate.m_nRun, 1);
    EXPECT_EQ(gate.m_State.m_Candidate.m_nEvidence, 1);
    EXPECT_EQ(admit(Print(Packet(0, 2), Gate::PRINT_OTHER), 3), Gate::GATE_HOLD);
    EXPECT_EQ(gate.m_State.m_Candidate.m_nRun, 2);
    EXPECT_EQ(gate.m_State.m_Candidate.m_nEvidence, 2);
    // The stream's own packet: the run starts over, the candidate ages.
    EXPECT_EQ(admit(Packet(31, 0), 4), Gate::GATE_FILE);
    // Only the run is broken by the stream's packet. The restart candidate stays, unlike a jump,
    // and has to build its run again from 0.
    EXPECT_EQ(gate.m_State.m_Candidate.m_nRun, 0);
    EXPECT_EQ(gate.m_State.m_Candidate.m_nIdle, 1);
    EXPECT_EQ(admit(Packet(31, 1), 4), Gate::GATE_FILE);
    EXPECT_EQ(gate.m_State.m_Candidate.m_nIdle, 1);
    // Datagrams 1 to 3 used up the fresh count of 3, and datagram 4 leaves it at 0 instead of
    // taking it below.
    EXPECT_EQ(gate.m_State.m_Retired.m_nFresh, 0);
    // Four in a row with two of evidence: the restart is taken.
    for (std::uint32_t d = 5; d < 8; ++d) {
        // The datagram number doubles as the index, giving 5, 6 and 7. They are distinct positions
        // and all below k = 8, as both a repeated packet and a parity packet would fail to add to
        // the run.
        EXPECT_EQ(admit(Print(Packet(1, static_cast<int>(d)), Gate::PRINT_OTHER), d),
                  Gate::GATE_HOLD);
    }
    // Index 8 would be parity, so the fourth packet moves on to block 2.
    EXPECT_EQ(admit(Print(Packet(2, 0), Gate::PRINT_OTHER), 8), Gate::GATE_TAKE_OVER);
    EXPECT_FALSE(gate.IsHolding());
}

// The timed jump's deadline, and its taking up when due.
TEST(Gate, TimedJumpDeadline) {
    Gate gate;
    gate.m_State = WithCandidate(Candidate(Gate::KIND_JUMP, 5000, SRecvParams::kTimedJumpRun));
    // The run began at 1000 with a bound of 20, so it is due at 1020 and 15 are left at 1005. Past
    // the deadline the answer is 0, while -1 means that no timed take-over is pending.
    EXPECT_EQ(gate.TimedTakeOverLeft(SRecvTime{1005, 20}), 15);
    EXPECT_EQ(gate.TimedTakeOverLeft(SRecvTime{1025, 20}), 0);
    EXPECT_EQ(gate.TimedTakeOverLeft(SRecvTime{1005, 0}), -1);
    gate.m_State.m_Candidate.m_nRun = SRecvParams::kTimedJumpRun - 1;
    EXPECT_EQ(gate.TimedTakeOverLeft(SRecvTime{1025, 20}), -1);
    gate.m_State.m_Candidate.m_nRun = SRecvParams::kTimedJumpRun;
    // Takes no packet and no time, so the caller learns from TimedTakeOverLeft when it is due. The
    // first block comes from the candidate.
    const Gate::SVerdict v = gate.TakeOverTimed(Stream());
    EXPECT_EQ(v.m_eVerdict, Gate::GATE_TAKE_OVER);
    EXPECT_EQ(v.m_eKind, Gate::KIND_JUMP);
    EXPECT_EQ(v.m_wFirstBlockNo, 5000);
    EXPECT_FALSE(gate.IsHolding());
}

// With the stream header: numbers alone.
TEST(Gate, TrustedPacketsByPositionAlone) {
    const SRecvParams params = SRecvParams::ForShape(kN, kK);
    const Gate::SStream st = Stream();
    struct Case {
        int block;
        bool newest;
        Gate::EVerdict verdict;
    };
    // The reach of 14 works both ways from block 200. Up to 214 is filed; 215 is taken over only
    // if newest, else late. Behind, 186 is late even if newest, and 185 is the first that moves
    // the stream.
    const Case cases[] = {
        {kLast + 1, false, Gate::GATE_FILE},
        {kLast + kReach, false, Gate::GATE_FILE},
        {kLast + kReach + 1, false, Gate::GATE_STRAGGLER},
        {kLast + kReach + 1, true, Gate::GATE_TAKE_OVER},
        {kLast, true, Gate::GATE_STRAGGLER},
        {kLast - kReach, true, Gate::GATE_STRAGGLER},
        {kLast - kReach - 1, true, Gate::GATE_TAKE_OVER},
        {kLast + 30000, true, Gate::GATE_TAKE_OVER},
    };
    for (const Case& c : cases) {
        const Gate::SVerdict v =
            Gate::DecideTrusted(params, st, static_cast<std::uint16_t>(c.block), c.newest);
        EXPECT_EQ(v.m_eVerdict, c.verdict) << c.block << (c.newest ? " newest" : "");
        if (v.m_eVerdict == Gate::GATE_TAKE_OVER) {
            EXPECT_EQ(v.m_eKind, Gate::KIND_JUMP);
            // No candidate is gathered on this path, so the new stream starts at the packet's own
            // block.
            EXPECT_EQ(v.m_wFirstBlockNo, static_cast<std::uint16_t>(c.block));
        }
    }
    EXPECT_EQ(Gate::DecideTrusted(params, Gate::SStream{}, 7, false).m_eVerdict, Gate::GATE_FILE);
}

// Prints are read only where a decision needs them: data packets under the first block numbers,
// or among the first blocks of the stream or of the one replaced last.
TEST(Gate, PrintsOnlyWhereTheyDecide) {
    const Gate::SState s = WithRetired(1000);
    EXPECT_TRUE(Gate::NeedsPrint(s, Stream(), Packet(SRecvParams::kStartBlocks - 1, 0)));
    EXPECT_FALSE(Gate::NeedsPrint(s, Stream(), Packet(SRecvParams::kStartBlocks, 0)));
    EXPECT_FALSE(Gate::NeedsPrint(s, Stream(), Packet(3, kK)));
    // The window is 64 blocks from the stream's first block: with 190 that is 190 to 253, and 254
    // is outside. The replaced stream is left at its default so that it cannot ask for the print.
    EXPECT_TRUE(Gate::NeedsPrint(State(), Stream(kLast, 190), Packet(190 + 63, 0)));
    EXPECT_FALSE(Gate::NeedsPrint(State(), Stream(kLast, 190), Packet(190 + 64, 0)));
    Gate::SState moved = State();
    moved.m_Retired = s.m_Retired;
    // Moves the replaced stream's first block away from 0, so that block 4010 is near neither the
    // lowest numbers nor the current stream's first block and only the replaced stream can call
    // for the print.
    moved.m_Retired.m_wFirstBlockNo = 4000;
    EXPECT_TRUE(Gate::NeedsPrint(moved, Stream(), Packet(4010, 1)));
    // Block 3 is among the first numbers, but a stream that has not started files whatever comes,
    // so a print would decide nothing.
    EXPECT_FALSE(Gate::NeedsPrint(State(), Gate::SStream{}, Packet(3, 0)));
}

} // namespace
