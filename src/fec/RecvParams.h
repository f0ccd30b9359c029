#pragma once

// Every number the receive path decides by, in one place: what follows from the block shape,
// derived by ForShape, and the fixed thresholds of the admission rules (see CRecvGate, which
// states the rules they serve, and CFecRecvWindow, which waits for gaps by them).
//
// A position is one data packet sent; packets may arrive up to kDisplacement * n positions away
// from where they were sent.
struct SRecvParams {
    // Derives the shape's numbers for blocks of n packets, k of them data, sent interleaved over
    // nDepth blocks (1: one block after the other, as every sender does now).
    static SRecvParams ForShape(int nN, int nK, int nDepth = 1);

    static constexpr int kDisplacement = 2;
    // No encoder puts more than this many packets in a datagram (one data packet, and at most
    // one parity packet of an earlier block in front of it).
    static constexpr int kMaxDatagramPackets = 2;

    int m_nN = 0;
    int m_nK = 0;
    int m_nDepth = 1;

    // Shape-dependent (ForShape).
    // A block's last parity packet goes out (n - 1) positions after its first data packet (times
    // the depth), and may come kDisplacement * n late: past that, a gap is given up.
    int m_nWaitPositions = 0;
    // Blocks ahead of the last one delivered that a packet of the stream may open: twice the
    // blocks a gap is waited for, and a few more; at least kMinReach.
    int m_nReach = 16;
    // Blocks kept after they left whole, until their last parity can no longer come.
    int m_nLeftKept = 0;
    // Packets the candidate store holds: the datagrams a jump needs, two packets each, and the
    // displacement's worth besides.
    int m_nHeldLimit = 0;
    // Datagrams without anything for it after which a candidate is dropped: stragglers of the
    // stream being delivered come within the displacement.
    int m_nCandidateIdle = 0;

    // Fixed.
    static constexpr int kMinReach = 16;
    // The first block numbers of a stream: a sender begins every stream at block 0, so a stream
    // seen first under one of the first kSeedBlocks began there, and a restarted sender shows up
    // under the first kStartBlocks. Prints of the data packets that left are kept for a stream's
    // first kStartBlocks blocks, counted from its own first block.
    static constexpr int kSeedBlocks = 4;
    static constexpr int kStartBlocks = 64;
    // Datagrams in a row with a data packet for a candidate, and nothing new of the stream being
    // delivered between them, after which the candidate becomes the stream: a restart (with
    // kRestartEvidence of them new data under the first block numbers), another shape or parity
    // count, the stream replaced last going on; a jump far ahead needs kJumpRun, or kTimedJumpRun
    // whose first has waited the latency bound.
    static constexpr int kRestartEvidence = 2;
    static constexpr int kRestartRun = 4;
    static constexpr int kShapeRun = 4;
    static constexpr int kJumpRun = 64;
    static constexpr int kTimedJumpRun = 4;
    // A candidate with this many datagrams agreeing is not dropped for one packet that does not
    // fit it (but for a restart's sign).
    static constexpr int kTakingShapeRun = 2;
    // Blocks around a candidate's, or a replaced stream's, span that still count as its own.
    static constexpr int kSlackBlocks = 4;
    // Datagrams of any kind during which the stream replaced last still has its late copies and
    // replays told apart from a new stream of its shape.
    static constexpr int kRetiredLife = 1024;
    // Blocks that left whole can be kept for the near-failure count (the size of their array).
    static constexpr int kMaxLeftBlocks = 36;
};
