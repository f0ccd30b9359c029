#include "platform/Alloc.h"
#include "receiver/FecDecoder.h"
#include "sender/FecEncoder.h"

#include <wyvelle/wyvelle.h>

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
