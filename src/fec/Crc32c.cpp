/*
 * Computes a CRC-32C over a byte range. Compute asks HasHardware, runs UpdateHardware or the table
 * loop of UpdatePortable from an all-ones value, and inverts the result. The byte tables are built
 * at compile time; ShiftTables derives a second set from them at run time, with which ShiftOverRun
 * moves a value across a run of zero bytes so that runs computed apart can be joined.
 */
#include "fec/Crc32c.h"

#include "api/WireFormat.h"
#include "platform/CpuFeatures.h"

#include <cstring>

namespace {

constexpr std::uint32_t kPolyReflected = 0x82F63B78;

struct SCrcTables {
    std::uint32_t m_dwTable[8][256];
};

// Table 0 is the byte-wise table; table t gives the effect of a byte followed by t zero bytes,
// so eight bytes are folded in with eight look-ups and no dependency between them.
constexpr SCrcTables BuildTables() {
    SCrcTables t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t dwCrc = b;
        for (int i = 0; i < 8; ++i) {
            // One step per bit, lowest first, as the polynomial is reflected. For b = 0x80 seven
            // plain shifts leave 1, and the eighth step gives 0x82F63B78 itself.
            dwCrc = (dwCrc & 1) != 0 ? (dwCrc >> 1) ^ kPolyReflected : dwCrc >> 1;
        }
        t.m_dwTable[0][b] = dwCrc;
    }
    for (int s = 1; s < 8; ++s) {
        for (std::uint32_t b = 0; b < 256; ++b) {
            const std::uint32_t dwPrev = t.m_dwTable[s - 1][b];
            // Appends one more zero byte to the previous table's value, so table s - 1 must be
            // complete before table s is started.
            t.m_dwTable[s][b] = (dwPrev >> 8) ^ t.m_dwTable[0][dwPrev & 0xFF];
        }
    }
    return t;
}

constexpr SCrcTables s_Tables = BuildTables();

struct SShiftTables {
    std::uint32_t m_dwLong[4][256];
    std::uint32_t m_dwShort[4][256];
};

// Each entry: the value b << 8i advanced byte by byte over the run's zeros.
void BuildShift(std::uint32_t (*pTable)[256], std::size_t nRun) {
    for (int i = 0; i < 4; ++i) {
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t dwCrc = b << (8 * i);
            for (std::size_t n = 0; n < nRun; ++n) {
                dwCrc = (dwCrc >> 8) ^ s_Tables.m_dwTable[0][dwCrc & 0xFF];
            }
            pTable[i][b] = dwCrc;
        }
    }
}

const SShiftTables& ShiftTables() {
    // Initialised by the first call, with concurrent callers waiting for it; later calls just
    // return the reference.
    static const SShiftTables s_Shift = [] {
        SShiftTables t{};
        BuildShift(t.m_dwLong, CCrc32c::kLongRun);
        BuildShift(t.m_dwShort, CCrc32c::kShortRun);
        return t;
    }();
    return s_Shift;
}

} // namespace

std::uint32_t CCrc32c::ShiftOverRun(std::uint32_t dwCrc, std::size_t nRun) {
    // Any nRun other than kLongRun selects the short tables, so a third run length would need
    // tables of its own.
    const auto& t = nRun == kLongRun ? ShiftTables().m_dwLong : ShiftTables().m_dwShort;
    return t[0][dwCrc & 0xFF] ^ t[1][(dwCrc >> 8) & 0xFF] ^ t[2][(dwCrc >> 16) & 0xFF] ^
           t[3][dwCrc >> 24];
}

bool CCrc32c::HasHardware() {
#if defined(WYVELLE_CRC_X86)
    return PlatformCpuFeatures().m_bSse42;
#else
    return false;
#endif
}

std::uint32_t CCrc32c::UpdatePortable(std::uint32_t dwCrc, const std::uint8_t* pData,
                                      std::size_t nLen) {
    const auto& t = s_Tables.m_dwTable;
    while (nLen >= 8) {
        // The 32-bit running value overlaps just the first four bytes. The first byte has seven
        // after it in this step, hence t[7]; the eighth has none, hence t[0].
        const std::uint32_t dwLo = wire::ReadLe32(pData) ^ dwCrc;
        const std::uint32_t dwHi = wire::ReadLe32(pData + 4);
        dwCrc = t[7][dwLo & 0xFF] ^ t[6][(dwLo >> 8) & 0xFF] ^ t[5][(dwLo >> 16) & 0xFF] ^
                t[4][dwLo >> 24] ^ t[3][dwHi & 0xFF] ^ t[2][(dwHi >> 8) & 0xFF] ^
                t[1][(dwHi >> 16) & 0xFF] ^ t[0][dwHi >> 24];
        pData += 8;
        nLen -= 8;
    }
    while (nLen > 0) {
        dwCrc = (dwCrc >> 8) ^ t[0][(dwCrc ^ *pData) & 0xFF];
        ++pData;
        --nLen;
    }
    return dwCrc;
}

std::uint32_t CCrc32c::ComputePortable(const std::uint8_t* pData, std::size_t nLen) {
    return ~UpdatePortable(0xFFFFFFFFu, pData, nLen);
}

std::uint32_t CCrc32c::Compute(const std::uint8_t* pData, std::size_t nLen) {
#if defined(WYVELLE_CRC_X86)
    if (HasHardware()) {
        ShiftTables(); // built once, before the first use, outside the instruction's loop
        return ~UpdateHardware(0xFFFFFFFFu, pData, nLen);
    }
#endif
    return ComputePortable(pData, nLen);
}

#if !defined(WYVELLE_CRC_X86)
// Crc32cSse42.cpp defines this member too, so a build without WYVELLE_CRC_X86 must not link that
// file as well.
std::uint32_t CCrc32c::UpdateHardware(std::uint32_t dwCrc, const std::uint8_t* pData,
                                      std::size_t nLen) {
    return UpdatePortable(dwCrc, pData, nLen);
}
#endif
