#pragma once

#include <cstdint>

// What one receiving engine has counted of the packets given to it. Each packet is counted once,
// where its fate is decided; the decoder object adds up the counts of every engine it had.
class CRecvCounters {
public:
    CRecvCounters() noexcept;

    void Add(const CRecvCounters& other);

    std::uint64_t m_qwAccepted;     // first copies taken into a block
    std::uint64_t m_qwLate;         // of blocks already delivered or given up
    std::uint64_t m_qwDuplicated;   // copies of a packet the block holds
    std::uint64_t m_qwRefused;      // not taken for any other reason
    std::uint64_t m_qwRebuilt;      // data packets rebuilt from parity
    std::uint64_t m_qwGivenUp;      // data packets skipped for good
    std::uint64_t m_qwOverflows;    // data packets pushed out of the full output queue
    std::uint64_t m_qwGapsTimedOut; // runs of missing data packets given up by the latency bound
    std::uint64_t m_qwNearFailure;  // blocks whole with exactly k of their packets
};
