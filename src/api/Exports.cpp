#include "platform/Alloc.h"
#include "platform/Platform.h"
#include "receiver/FecDecoder.h"
#include "sender/FecEncoder.h"

#include <wyvelle/wyvelle.h>

#include <cstddef>
#include <cstdint>

// The four entry points. An object is never destroyed while another thread is inside one of
// its methods; the encoder may be destroyed from inside its own sink, on the thread inside it,
// and then goes when that outermost call returns. An object whose own buffers could not be
// obtained is refused like one whose memory could not be obtained at all.

extern "C" WYVELLE_API IFecEncoder* WYVELLE_CALL CreateFecEncoder(void) {
    CFecEncoder* pEncoder = NewObject<CFecEncoder>();
    if (pEncoder != nullptr && !pEncoder->IsUsable()) {
        delete pEncoder;
        pEncoder = nullptr;
    }
    return pEncoder;
}

extern "C" WYVELLE_API void WYVELLE_CALL DestroyFecEncoder(IFecEncoder* pEncoder) {
    if (pEncoder == nullptr) {
        return;
    }
    CFecEncoder* pObject = static_cast<CFecEncoder*>(pEncoder);
    if (pObject->CloseForDestroy()) {
        delete pObject;
    }
}

extern "C" WYVELLE_API IFecDecoder* WYVELLE_CALL CreateFecDecoder(void) {
    CFecDecoder* pDecoder = NewObject<CFecDecoder>();
    if (pDecoder != nullptr && !pDecoder->IsUsable()) {
        delete pDecoder;
        pDecoder = nullptr;
    }
    return pDecoder;
}

extern "C" WYVELLE_API void WYVELLE_CALL DestroyFecDecoder(IFecDecoder* pDecoder) {
    if (pDecoder == nullptr) {
        return;
    }
    pDecoder->CloseFecDec();
    delete static_cast<CFecDecoder*>(pDecoder);
}

// The extension. Each function is the C face of one call: the C++ interface methods are reached
// through the interface pointer, so a C caller and a C++ caller take exactly the same path; the
// calls the interfaces do not have live on the concrete classes, which every handle is.

namespace {

// A decoder that is not there has no frame: the outputs read as if none were ready, so a caller
// that does not test the handle sees an empty frame rather than what the variables held before.
void ClearFrameInfo(FecFrameInfo* pInfo) {
    if (pInfo == nullptr) {
        return;
    }
    const std::size_t nSize = pInfo->dwSize;
#define WYVELLE_CLEAR_WITHIN(field)                                                                \
    if (offsetof(FecFrameInfo, field) + sizeof pInfo->field <= nSize) {                            \
        pInfo->field = 0;                                                                          \
    }
    WYVELLE_CLEAR_WITHIN(nFrameLen)
    WYVELLE_CLEAR_WITHIN(dwTimestamp)
    WYVELLE_CLEAR_WITHIN(dwFrameNo)
    WYVELLE_CLEAR_WITHIN(dwLostBefore)
    WYVELLE_CLEAR_WITHIN(nFrameFlag)
    WYVELLE_CLEAR_WITHIN(dwFlags)
#undef WYVELLE_CLEAR_WITHIN
}

} // namespace

extern "C" WYVELLE_API uint32_t WYVELLE_CALL FecGetTickCount(void) {
    return PlatformTickCount();
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderSetSinkFunction(IFecEncoder* pEncoder,
                                                                   FecSinkFunction pfnSink,
                                                                   void* pContext) {
    if (pEncoder != nullptr) {
        static_cast<CFecEncoder*>(pEncoder)->SetSinkFunction(pfnSink, pContext);
    }
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderSetStreamTag(IFecEncoder* pEncoder,
                                                                uint16_t wTag) {
    if (pEncoder != nullptr) {
        pEncoder->SetStreamTag(wTag);
    }
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderInit(IFecEncoder* pEncoder, int32_t nDataNum,
                                                        int32_t nParityNum, int32_t nPackSize) {
    if (pEncoder != nullptr) {
        pEncoder->InitFecEnc(nDataNum, nParityNum, nPackSize);
    }
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderSendFrame(IFecEncoder* pEncoder,
                                                             unsigned char* pData, int32_t nLen,
                                                             int32_t nFrameFlag) {
    if (pEncoder != nullptr) {
        pEncoder->SendFrameData(pData, nLen, nFrameFlag);
    }
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderClose(IFecEncoder* pEncoder) {
    if (pEncoder != nullptr) {
        pEncoder->CloseFecEnc();
    }
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderSetClock(IFecEncoder* pEncoder,
                                                            FecClockFunction pfnClock,
                                                            void* pContext) {
    if (pEncoder != nullptr) {
        static_cast<CFecEncoder*>(pEncoder)->SetClock(pfnClock, pContext);
    }
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderSetLatency(IFecEncoder* pEncoder,
                                                              uint32_t dwMs) {
    if (pEncoder != nullptr) {
        static_cast<CFecEncoder*>(pEncoder)->SetLatency(dwMs);
    }
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderFlush(IFecEncoder* pEncoder) {
    if (pEncoder != nullptr) {
        static_cast<CFecEncoder*>(pEncoder)->Flush();
    }
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecEncoderPoll(IFecEncoder* pEncoder,
                                                           uint32_t dwNowMs) {
    if (pEncoder == nullptr) {
        return -1;
    }
    return static_cast<CFecEncoder*>(pEncoder)->Poll(dwNowMs);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecEncoderGetStats(IFecEncoder* pEncoder,
                                                               FecEncoderStats* pStats) {
    if (pEncoder == nullptr) {
        return 0;
    }
    return static_cast<CFecEncoder*>(pEncoder)->GetStats(pStats);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecEncoderSetOption(IFecEncoder* pEncoder,
                                                                int32_t nOption, int32_t nValue) {
    if (pEncoder == nullptr) {
        return 0;
    }
    return static_cast<CFecEncoder*>(pEncoder)->SetOption(nOption, nValue);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecDecoderInit(IFecDecoder* pDecoder) {
    if (pDecoder == nullptr) {
        return 0;
    }
    return pDecoder->InitFecDec();
}

extern "C" WYVELLE_API void WYVELLE_CALL FecDecoderClose(IFecDecoder* pDecoder) {
    if (pDecoder != nullptr) {
        pDecoder->CloseFecDec();
    }
}

extern "C" WYVELLE_API void WYVELLE_CALL FecDecoderReceive(IFecDecoder* pDecoder,
                                                           const unsigned char* pData,
                                                           uint32_t dwLen) {
    if (pDecoder != nullptr) {
        pDecoder->OnRecvFecData(pData, dwLen);
    }
}

extern "C" WYVELLE_API const unsigned char* WYVELLE_CALL
FecDecoderGetFrame(IFecDecoder* pDecoder, int32_t* pnFrameLen, uint32_t* pdwTimestamp) {
    if (pDecoder == nullptr) {
        if (pnFrameLen != nullptr) {
            *pnFrameLen = 0;
        }
        if (pdwTimestamp != nullptr) {
            *pdwTimestamp = 0;
        }
        return nullptr;
    }
    return pDecoder->GetFrameData(pnFrameLen, pdwTimestamp);
}

extern "C" WYVELLE_API const unsigned char* WYVELLE_CALL
FecDecoderGetFrameInfo(IFecDecoder* pDecoder, FecFrameInfo* pInfo) {
    if (pDecoder == nullptr) {
        ClearFrameInfo(pInfo);
        return nullptr;
    }
    return static_cast<CFecDecoder*>(pDecoder)->GetFrameInfo(pInfo);
}

extern "C" WYVELLE_API void WYVELLE_CALL FecDecoderSetClock(IFecDecoder* pDecoder,
                                                            FecClockFunction pfnClock,
                                                            void* pContext) {
    if (pDecoder != nullptr) {
        static_cast<CFecDecoder*>(pDecoder)->SetClock(pfnClock, pContext);
    }
}

extern "C" WYVELLE_API void WYVELLE_CALL FecDecoderSetLatency(IFecDecoder* pDecoder,
                                                              uint32_t dwMs) {
    if (pDecoder != nullptr) {
        static_cast<CFecDecoder*>(pDecoder)->SetLatency(dwMs);
    }
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecDecoderPoll(IFecDecoder* pDecoder,
                                                           uint32_t dwNowMs) {
    if (pDecoder == nullptr) {
        return -1;
    }
    return static_cast<CFecDecoder*>(pDecoder)->Poll(dwNowMs);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecDecoderGetStats(IFecDecoder* pDecoder,
                                                               FecDecoderStats* pStats) {
    if (pDecoder == nullptr) {
        return 0;
    }
    return static_cast<CFecDecoder*>(pDecoder)->GetStats(pStats);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecDecoderSetOption(IFecDecoder* pDecoder,
                                                                int32_t nOption, int32_t nValue) {
    if (pDecoder == nullptr) {
        return 0;
    }
    return static_cast<CFecDecoder*>(pDecoder)->SetOption(nOption, nValue);
}
