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

// The one shape of these functions: for a null handle nothing happens and the function gives
// what stands for "nothing" (0, -1 or no frame); otherwise the call goes to the object, through
// the interface when TObject is the interface.
template <class TObject, class THandle, class TResult, class TMethod, class... TArgs>
TResult Forward(THandle* pHandle, TResult nothing, TMethod pfnMethod, TArgs... args) {
    if (pHandle == nullptr) {
        return nothing;
    }
    return (static_cast<TObject*>(pHandle)->*pfnMethod)(args...);
}

template <class TObject, class THandle, class TMethod, class... TArgs>
void ForwardVoid(THandle* pHandle, TMethod pfnMethod, TArgs... args) {
    if (pHandle != nullptr) {
        (static_cast<TObject*>(pHandle)->*pfnMethod)(args...);
    }
}

} // namespace

extern "C" WYVELLE_API uint32_t WYVELLE_CALL FecGetTickCount(void) {
    return PlatformTickCount();
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderSetSinkFunction(IFecEncoder* pEncoder,
                                                                   FecSinkFunction pfnSink,
                                                                   void* pContext) {
    ForwardVoid<CFecEncoder>(pEncoder, &CFecEncoder::SetSinkFunction, pfnSink, pContext);
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderSetStreamTag(IFecEncoder* pEncoder,
                                                                uint16_t wTag) {
    ForwardVoid<IFecEncoder>(pEncoder, &IFecEncoder::SetStreamTag, wTag);
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderInit(IFecEncoder* pEncoder, int32_t nDataNum,
                                                        int32_t nParityNum, int32_t nPackSize) {
    ForwardVoid<IFecEncoder>(pEncoder, &IFecEncoder::InitFecEnc, nDataNum, nParityNum, nPackSize);
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderSendFrame(IFecEncoder* pEncoder,
                                                             unsigned char* pData, int32_t nLen,
                                                             int32_t nFrameFlag) {
    ForwardVoid<IFecEncoder>(pEncoder, &IFecEncoder::SendFrameData, pData, nLen, nFrameFlag);
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderClose(IFecEncoder* pEncoder) {
    ForwardVoid<IFecEncoder>(pEncoder, &IFecEncoder::CloseFecEnc);
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderSetClock(IFecEncoder* pEncoder,
                                                            FecClockFunction pfnClock,
                                                            void* pContext) {
    ForwardVoid<CFecEncoder>(pEncoder, &CFecEncoder::SetClock, pfnClock, pContext);
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderSetLatency(IFecEncoder* pEncoder,
                                                              uint32_t dwMs) {
    ForwardVoid<CFecEncoder>(pEncoder, &CFecEncoder::SetLatency, dwMs);
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderFlush(IFecEncoder* pEncoder) {
    ForwardVoid<CFecEncoder>(pEncoder, &CFecEncoder::Flush);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecEncoderPoll(IFecEncoder* pEncoder,
                                                           uint32_t dwNowMs) {
    return Forward<CFecEncoder>(pEncoder, int32_t{-1}, &CFecEncoder::Poll, dwNowMs);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecEncoderGetStats(IFecEncoder* pEncoder,
                                                               FecEncoderStats* pStats) {
    return Forward<CFecEncoder>(pEncoder, int32_t{0}, &CFecEncoder::GetStats, pStats);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecEncoderSetOption(IFecEncoder* pEncoder,
                                                                int32_t nOption, int32_t nValue) {
    return Forward<CFecEncoder>(pEncoder, int32_t{0}, &CFecEncoder::SetOption, nOption, nValue);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecEncoderSetKey(IFecEncoder* pEncoder,
                                                             const unsigned char* pKey,
                                                             uint32_t dwKeyLen) {
    return Forward<CFecEncoder>(pEncoder, int32_t{0}, &CFecEncoder::SetKey, pKey, dwKeyLen);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecDecoderInit(IFecDecoder* pDecoder) {
    return Forward<IFecDecoder>(pDecoder, int32_t{0}, &IFecDecoder::InitFecDec);
}

extern "C" WYVELLE_API void WYVELLE_CALL FecDecoderClose(IFecDecoder* pDecoder) {
    ForwardVoid<IFecDecoder>(pDecoder, &IFecDecoder::CloseFecDec);
}

extern "C" WYVELLE_API void WYVELLE_CALL FecDecoderReceive(IFecDecoder* pDecoder,
                                                           const unsigned char* pData,
                                                           uint32_t dwLen) {
    ForwardVoid<IFecDecoder>(pDecoder, &IFecDecoder::OnRecvFecData, pData, dwLen);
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
    ForwardVoid<CFecDecoder>(pDecoder, &CFecDecoder::SetClock, pfnClock, pContext);
}

extern "C" WYVELLE_API void WYVELLE_CALL FecDecoderSetLatency(IFecDecoder* pDecoder,
                                                              uint32_t dwMs) {
    ForwardVoid<CFecDecoder>(pDecoder, &CFecDecoder::SetLatency, dwMs);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecDecoderPoll(IFecDecoder* pDecoder,
                                                           uint32_t dwNowMs) {
    return Forward<CFecDecoder>(pDecoder, int32_t{-1}, &CFecDecoder::Poll, dwNowMs);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecDecoderGetStats(IFecDecoder* pDecoder,
                                                               FecDecoderStats* pStats) {
    return Forward<CFecDecoder>(pDecoder, int32_t{0}, &CFecDecoder::GetStats, pStats);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecDecoderSetOption(IFecDecoder* pDecoder,
                                                                int32_t nOption, int32_t nValue) {
    return Forward<CFecDecoder>(pDecoder, int32_t{0}, &CFecDecoder::SetOption, nOption, nValue);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecDecoderSetKey(IFecDecoder* pDecoder,
                                                             const unsigned char* pKey,
                                                             uint32_t dwKeyLen) {
    return Forward<CFecDecoder>(pDecoder, int32_t{0}, &CFecDecoder::SetKey, pKey, dwKeyLen);
}
