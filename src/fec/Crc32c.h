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

private:
    // Continue a running (not yet inverted) value over nLen bytes.
    static std::uint32_t UpdatePortable(std::uint32_t dwCrc, const std::uint8_t* pData,
                                        std::size_t nLen);
    static std::uint32_t UpdateHardware(std::uint32_t dwCrc, const std::uint8_t* pData,
                                        std::size_t nLen);
};
