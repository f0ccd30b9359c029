#pragma once

#include "platform/CriticalSection.h"
#include "rs/RsCodec.h"

#include <atomic>

// The codecs of the process, one per parity count m (1 to 32) and region kernel, shared
// read-only by every encoder and decoder engine. Building a codec (its generator and its row
// tables) costs far more than handling a whole datagram, and a sender can make the decoder start
// fresh engines at will, so no engine builds or owns one: each is built once, at its first use,
// and kept until the library is unloaded.
class CRsCodecCache {
public:
    // The shared codec for m; null for an m outside 1..32 and when the memory for its first build
    // cannot be obtained. A failed build keeps nothing and the next call for that m tries again,
    // so running short of memory once does not refuse that m for the rest of the process. Any
    // number of threads may call at once: exactly one codec per m is ever built, and a caller
    // never sees one before it is complete.
    static const CRsCodec* Get(int nM, EGfKernel eKernel) noexcept;
    // The same with the process's kernel (GfProcessKernel).
    static const CRsCodec* Get(int nM) noexcept;

    virtual ~CRsCodecCache();
    CRsCodecCache(const CRsCodecCache&) = delete;
    CRsCodecCache& operator=(const CRsCodecCache&) = delete;

private:
    CRsCodecCache() noexcept;
    const CRsCodec* Build(int nM, EGfKernel eKernel) noexcept;

    // Held while a codec is built, so that two first users of one m do not both build it.
    CCriticalSection m_csBuild;
    // By kernel, then by m; entry 0 of each kernel unused.
    std::atomic<const CRsCodec*> m_ppCodec[GF_KERNEL_COUNT][CRsCodec::kMaxParity + 1];
};
