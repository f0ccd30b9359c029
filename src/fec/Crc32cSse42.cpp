#include "fec/Crc32c.h"

#include <cstring>
#include <nmmintrin.h>

// The CRC32 instruction of SSE4.2, built with -msse4.2 in this translation unit only and called
// only after the run-time check. It computes exactly CRC-32C, eight bytes a step on 64-bit
// targets and four on 32-bit ones.
std::uint32_t CCrc32c::UpdateHardware(std::uint32_t dwCrc, const std::uint8_t* pData,
                                      std::size_t nLen) {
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
