#include "rs/RsCodecCache.h"

#include "platform/Alloc.h"
#include "rs/RsCodec.h"

CRsCodecCache::CRsCodecCache() noexcept : m_ppCodec{} {}

CRsCodecCache::~CRsCodecCache() {
    // Runs when the library is unloaded; no engine can be working by then.
    for (std::atomic<const CRsCodec*>& codec : m_ppCodec) {
        delete codec.exchange(nullptr);
    }
}

const CRsCodec* CRsCodecCache::Get(int nM) noexcept {
    if (nM < 1 || nM > CRsCodec::kMaxParity) {
        return nullptr;
    }
    // A function-local static is constructed exactly once, the other first callers waiting for
    // it; its construction obtains no memory and cannot fail.
    static CRsCodecCache s_Cache;
    const CRsCodec* pCodec = s_Cache.m_ppCodec[nM].load(std::memory_order_acquire);
    return pCodec != nullptr ? pCodec : s_Cache.Build(nM);
}

const CRsCodec* CRsCodecCache::Build(int nM) noexcept {
    m_csBuild.Enter();
    // Another first user may have built it while this one waited for the lock.
    const CRsCodec* pCodec = m_ppCodec[nM].load(std::memory_order_acquire);
    if (pCodec == nullptr) {
        CRsCodec* pNew = NewObject<CRsCodec>(nM);
        if (pNew != nullptr && pNew->GetM() == nM) {
            // Published only once complete: the release pairs with the acquire in Get.
            m_ppCodec[nM].store(pNew, std::memory_order_release);
            pCodec = pNew;
        } else {
            delete pNew; // an inert codec: its memory ran short, so try again next time
        }
    }
    m_csBuild.Leave();
    return pCodec;
}
