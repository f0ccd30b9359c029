#include "rs/RsCodecCache.h"

#include "platform/Alloc.h"
#include "rs/RsCodec.h"

CRsCodecCache::CRsCodecCache() noexcept : m_ppCodec{} {}

CRsCodecCache::~CRsCodecCache() {
    // Runs when the library is unloaded; no engine can be working by then.
    for (auto& byM : m_ppCodec) {
        for (std::atomic<const CRsCodec*>& codec : byM) {
            delete codec.exchange(nullptr);
        }
    }
}

const CRsCodec* CRsCodecCache::Get(int nM) noexcept {
    return Get(nM, GfProcessKernel());
}

const CRsCodec* CRsCodecCache::Get(int nM, EGfKernel eKernel) noexcept {
    if (nM < 1 || nM > CRsCodec::kMaxParity) {
        return nullptr;
    }
    // The slot of the kernel the codec will really run, so that one kernel never has two.
    eKernel = GfUsableKernel(eKernel);
    // A function-local static is constructed exactly once, the other first callers waiting for
    // it; its construction obtains no memory and cannot fail.
    static CRsCodecCache s_Cache;
    const CRsCodec* pCodec = s_Cache.m_ppCodec[eKernel][nM].load(std::memory_order_acquire);
    return pCodec != nullptr ? pCodec : s_Cache.Build(nM, eKernel);
}

const CRsCodec* CRsCodecCache::Build(int nM, EGfKernel eKernel) noexcept {
    m_csBuild.Enter();
    // Another first user may have built it while this one waited for the lock.
    const CRsCodec* pCodec = m_ppCodec[eKernel][nM].load(std::memory_order_acquire);
    if (pCodec == nullptr) {
        CRsCodec* pNew = NewObject<CRsCodec>(nM, eKernel);
        if (pNew != nullptr && pNew->GetM() == nM) {
            // Published only once complete: the release pairs with the acquire in Get.
            m_ppCodec[eKernel][nM].store(pNew, std::memory_order_release);
            pCodec = pNew;
        } else {
            delete pNew; // an inert codec: its memory ran short, so try again next time
        }
    }
    m_csBuild.Leave();
    return pCodec;
}
