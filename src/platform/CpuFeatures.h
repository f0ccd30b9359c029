#pragma once

// What the processor offers the library's instruction-set paths (the GF region kernels, the
// CRC32 instruction), detected once per process. Each path is also compiled only for its own
// architecture; on any other every field is false.
struct SCpuFeatures {
    bool m_bSsse3;
    bool m_bSse42;
    bool m_bAvx2; // and the operating system saves the AVX registers
    bool m_bNeon;
};

const SCpuFeatures& PlatformCpuFeatures();
