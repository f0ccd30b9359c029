/*
 * Gives C callers a flat set of functions over the encoder and decoder classes, plus three
 * calculations that need no object. The create functions hand out interface pointers, and later
 * calls turn such a pointer into a method call on the object behind it, casting down to the
 * concrete class where the interface lacks the method. That cast is unchecked, so a handle has to
 * come from the matching create function. The calculations pass a link report through a fitted
 * model to a prediction or a code choice, and answer 1 on success and 0 on refusal. Structures
 * crossing the boundary carry a caller-set dwSize.
 */
#include "link/CodeChooser.h"
#include "link/LinkModel.h"
#include "platform/Alloc.h"
#include "platform/Platform.h"
#include "platform/SizedCopy.h"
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
    // The null test has to come first, because IsUsable is called on the object itself. Both kinds
    // of failure reach the caller as the same null pointer.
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
    // The result decides who deletes. On true the object goes here; on false it has to stay alive,
    // because a call further up this thread's stack may still be using its members. Either way the
    // caller must treat the handle as gone.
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
    // Unlike the encoder, the decoder has no deferred path: the delete follows at once, so no call
    // on this decoder may still be on the stack.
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
    // The caller must have set dwSize beforehand, since it is the only bound on what may be
    // written. The size field itself is left as it was.
    const std::size_t nSize = pInfo->dwSize;
// A field is cleared only if its last byte lies inside the caller's size, so none is half written.
// A 4-byte field at offset 8, for example, needs a size of at least 12; at 11 it is left alone.
#define WYVELLE_CLEAR_WITHIN(field)                                                                \
    if (offsetof(FecFrameInfo, field) + sizeof pInfo->field <= nSize) {                            \
        pInfo->field = 0;                                                                          \
    }
    // Each field is tested by itself, so the order of these lines is free, but a field added to
    // FecFrameInfo stays uncleared until it gets its own line.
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
    // Only TObject is named at the call; the other types are deduced, and TResult comes from the
    // "nothing" value alone. That is why callers write int32_t{0} or int32_t{-1}: the literal's
    // type becomes the return type. When TObject is the interface, the cast changes nothing.
    return (static_cast<TObject*>(pHandle)->*pfnMethod)(args...);
}

// The same for calls without an answer: a null handle is passed over silently, so the caller gets
// no sign that nothing was done.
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
    // Function and context travel in one call, so the pair cannot be changed by halves through
    // this function.
    ForwardVoid<CFecEncoder>(pEncoder, &CFecEncoder::SetSinkFunction, pfnSink, pContext);
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderSetStreamTag(IFecEncoder* pEncoder,
                                                                uint16_t wTag) {
    ForwardVoid<IFecEncoder>(pEncoder, &IFecEncoder::SetStreamTag, wTag);
}

extern "C" WYVELLE_API void WYVELLE_CALL FecEncoderInit(IFecEncoder* pEncoder, int32_t nDataNum,
                                                        int32_t nParityNum, int32_t nPackSize) {
    // The three numbers share one type, so swapping two of them would still compile. Their order
    // has to stay that of InitFecEnc.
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
    // A null handle gives -1 here, not the 0 that the other int32_t encoder calls give.
    return Forward<CFecEncoder>(pEncoder, int32_t{-1}, &CFecEncoder::Poll, dwNowMs);
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecEncoderGetStats(IFecEncoder* pEncoder,
                                                               FecEncoderStats* pStats) {
    // Only the handle is tested here. The structure pointer goes on as given, even when null, and
    // GetStats has to deal with it.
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
    // Written out instead of using Forward, because a null handle must also reset the outputs.
    // Each output is tested separately, so one of them may be null while the other is still set to
    // 0.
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
        // Even with a null handle, pInfo->dwSize must already be set, because it is read to find
        // out which fields may be cleared.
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

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecDecoderGetReport(IFecDecoder* pDecoder,
                                                                FecLinkReport* pReport) {
    // FecFitLinkModel and FecChooseCode take this same report type, so a decoder's report can be
    // handed straight to them.
    return Forward<CFecDecoder>(pDecoder, int32_t{0}, &CFecDecoder::GetReport, pReport);
}

namespace {

// The caller's report with every field it lacks at 0.
FecLinkReport ReadReport(const FecLinkReport& given) {
    // Zeroing comes before the read, so whatever the caller's structure does not supply keeps its
    // 0. The copy states its own full size, as it is a complete structure however short the
    // original was.
    FecLinkReport report{};
    report.dwSize = sizeof report;
    ReadWithin(&report, given, 8, 8);
    return report;
}

} // namespace

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecFitLinkModel(const FecLinkReport* pReport,
                                                            FecLinkModel* pModel) {
    // Only a place for Fit to write to; these values are not read unless Fit succeeds. The
    // arguments stand for dP, dR, dBadLoss and dGoodLoss, in that order.
    CLinkModel model(0, 1, 1, 0);
    // The order of the tests matters: both pointers are checked before dwSize is read and before
    // the report is dereferenced. On a refusal the caller's model is left unwritten.
    if (pReport == nullptr || pModel == nullptr || pModel->dwSize < 8 ||
        !CLinkModel::Fit(ReadReport(*pReport), &model)) {
        return 0;
    }
    FecLinkModel out{};
    out.dP = model.m_dP;
    out.dR = model.m_dR;
    out.dBadLoss = model.m_dBadLoss;
    out.dGoodLoss = model.m_dGoodLoss;
    CopyWithin(pModel, out, pModel->dwSize, 8, 8);
    return 1;
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecPredictLoss(const FecLinkModel* pModel,
                                                           int32_t nDataNum, int32_t nParityNum,
                                                           int32_t nDepth, double dUnitsPerFrame,
                                                           FecLossPrediction* pPrediction) {
    // The model has to reach the end of dR, because a prediction without that field would rest on
    // a made-up value.
    if (pModel == nullptr || pPrediction == nullptr || pPrediction->dwSize < 8 ||
        pModel->dwSize < offsetof(FecLinkModel, dR) + sizeof pModel->dR) {
        return 0;
    }
    // Defaults go in first and the caller's fields are read over them. A model that supplies
    // neither loss field is therefore taken with dBadLoss 1.0 and dGoodLoss 0.
    FecLinkModel given{};
    given.dwSize = sizeof given;
    given.dBadLoss = 1.0;
    ReadWithin(&given, *pModel, 8, 8);
    const CLinkModel model(given.dP, given.dR, given.dBadLoss, given.dGoodLoss);
    // The parity bounds also keep the index nParityNum - 1 inside figures. The last test is
    // written as a negated "greater than" so that a NaN is refused too; "<= 0.0" would let it
    // through.
    if (!model.IsValid() || nDataNum < 1 || nDataNum > CLinkModel::kMaxCode || nParityNum < 1 ||
        nParityNum > CLinkModel::kMaxCode || nDepth < 1 || nDepth > CLinkModel::kMaxDepth ||
        !(dUnitsPerFrame > 0.0)) {
        return 0;
    }
    // One entry for each possible parity count, starting at 1: the result for 3 parity packets is
    // read from figures[2].
    CLinkModel::SFigures figures[CLinkModel::kMaxCode];
    model.Predict(nDataNum, nParityNum, nDepth, dUnitsPerFrame, figures);
    FecLossPrediction out{};
    // This figure comes from the model alone, so it is the same for every code asked about.
    out.dLinkLoss = model.MeanLoss();
    out.dBlockFailure = figures[nParityNum - 1].dBlockFailure;
    out.dPacketLoss = figures[nParityNum - 1].dPacketLoss;
    out.dFrameLoss = figures[nParityNum - 1].dFrameLoss;
    CopyWithin(pPrediction, out, pPrediction->dwSize, 8, 8);
    return 1;
}

extern "C" WYVELLE_API int32_t WYVELLE_CALL FecChooseCode(const FecLinkReport* pReport,
                                                          const FecCodeLimits* pLimits,
                                                          FecCodeChoice* pChoice) {
    if (pReport == nullptr || pChoice == nullptr || pChoice->dwSize < 8) {
        return 0;
    }
    // Read once, so that Settle and Fit work from the same completed copy.
    const FecLinkReport report = ReadReport(*pReport);
    // Stands in for a null pLimits, so that Settle has a single path for callers with and without
    // limits.
    FecCodeLimits none{};
    none.dwSize = 4; // every limit at its default
    FecCodeLimits limits{};
    CLinkModel model(0, 1, 1, 0);
    // Both steps must succeed before pChoice is handed on, so a refusal leaves the caller's
    // structure untouched.
    if (!CCodeChooser::Settle(pLimits != nullptr ? *pLimits : none, report, &limits) ||
        !CLinkModel::Fit(report, &model)) {
        return 0;
    }
    // Choose gets the caller's structure directly, without the local result and CopyWithin used by
    // the two functions above. It depends on the dwSize tested at the top.
    CCodeChooser::Choose(model, limits, pChoice);
    return 1;
}
