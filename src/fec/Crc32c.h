#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32C (the Castagnoli polynomial, reflected, initial value and final xor all ones), the
// checksum of a datagram's integrity trailer. The processor's CRC32 instruction computes it
// where it has one (SSE4.2, chosen once at run time); elsewhere eight 1 KiB tables take eight
// bytes a step. Both give the same value for every input.
class CCrc32c {
public:
    // The checksum of nLen bytes at pData; "123456789" gives 0xE3069283.
    static std::uint32_t Compute(const std::uint8_t* pData, std::size_t nLen);
    // The same through the tables alone, whatever the processor: tests hold the two side by side.
    static std::uint32_t ComputePortable(const std::uint8_t* pData, std::size_t nLen);
    // Whether Compute uses the processor's instruction.
    static bool HasHardware();

    // The instruction's three-way split: the datagram is taken as three runs of this many bytes
    // at once (the longer for two packets, the shorter for one), each run's value computed on
    // its own, and the three joined by shifting the earlier ones over the later runs' length.
    static constexpr std::size_t kLongRun = 336;
    static constexpr std::size_t kShortRun = 168;

private:
    // A running value advanced over nRun zero bytes (nRun one of the run lengths above): what
    // joining a run's value to the run after it takes. Linear in dwCrc, so four tables of 256.
    static std::uint32_t ShiftOverRun(std::uint32_t dwCrc, std::size_t nRun);
    // Continue a running (not yet inverted) value over nLen bytes.
    static std::uint32_t UpdatePortable(std::uint32_t dwCrc, const std::uint8_t* pData,
                                        std::size_t nLen);
    static std::uint32_t UpdateHardware(std::uint32_t dwCrc, const std::uint8_t* pData,
                                        std::size_t nLen);
};
