#include "fec/Crc32c.h"

#include <cstring>
#include <initializer_list>
#include <nmmintrin.h>

// The CRC32 instruction of SSE4.2, built with -msse4.2 in this translation unit only and called
// only after the run-time check. It computes exactly CRC-32C, eight bytes a step on 64-bit
// targets and four on 32-bit ones. One instruction takes three cycles to give its result but a
// new one can start every cycle, so three independent runs go at once.

namespace {

#if defined(__x86_64__) || defined(_M_X64)
using Word = std::uint64_t;
inline std::uint32_t Step(std::uint32_t dwCrc, const std::uint8_t* p) {
    std::uint64_t qw;
    std::memcpy(&qw, p, sizeof qw);
    return static_cast<std::uint32_t>(_mm_crc32_u64(dwCrc, qw));
}
#else
using Word = std::uint32_t;
inline std::uint32_t Step(std::uint32_t dwCrc, const std::uint8_t* p) {
    std::uint32_t dw;
    std::memcpy(&dw, p, sizeof dw);
    return _mm_crc32_u32(dwCrc, dw);
}
#endif

} // namespace

std::uint32_t CCrc32c::UpdateHardware(std::uint32_t dwCrc, const std::uint8_t* pData,
                                      std::size_t nLen) {
    for (const std::size_t nRun : {kLongRun, kShortRun}) {
        while (nLen >= 3 * nRun) {
            std::uint32_t dwB = 0;
            std::uint32_t dwC = 0;
            for (std::size_t i = 0; i < nRun; i += sizeof(Word)) {
                dwCrc = Step(dwCrc, pData + i);
                dwB = Step(dwB, pData + nRun + i);
                dwC = Step(dwC, pData + 2 * nRun + i);
            }
            // Processing a run from a value is processing it from 0 and the value over zeros.
            dwCrc = ShiftOverRun(ShiftOverRun(dwCrc, nRun) ^ dwB, nRun) ^ dwC;
            pData += 3 * nRun;
            nLen -= 3 * nRun;
        }
    }
#if defined(__x86_64__) || defined(_M_X64)
    std::uint64_t qwCrc = dwCrc;
    while (nLen >= 8) {
        std::uint64_t qwWord;
        std::memcpy(&qwWord, pData, sizeof qwWord);
        qwCrc = _mm_crc32_u64(qwCrc, qwWord);
        pData += 8;
        nLen -= 8;
    }
    dwCrc = static_cast<std::uint32_t>(qwCrc);
#endif
    while (nLen >= 4) {
        std::uint32_t dwWord;
        std::memcpy(&dwWord, pData, sizeof dwWord);
        dwCrc = _mm_crc32_u32(dwCrc, dwWord);
        pData += 4;
        nLen -= 4;
    }
    while (nLen > 0) {
        dwCrc = _mm_crc32_u8(dwCrc, *pData);
        ++pData;
        --nLen;
    }
    return dwCrc;
}
