// The public header as a C++11 compiler sees it, with -pedantic and every warning an error.
// Built as an object and never run: if the header stops being C++11, the build fails here.
#include <wyvelle/wyvelle.h>
// again: the include guard makes it a no-op
#include <wyvelle/wyvelle.h>

#include <cstddef>
#include <type_traits>

// The C structs are plain data in C++ too, laid out exactly as a C compiler lays them out.
static_assert(std::is_standard_layout<FecEncoderStats>::value &&
                  std::is_trivial<FecEncoderStats>::value,
              "FecEncoderStats is plain data");
static_assert(std::is_standard_layout<FecDecoderStats>::value &&
                  std::is_trivial<FecDecoderStats>::value,
              "FecDecoderStats is plain data");
static_assert(std::is_standard_layout<FecFrameInfo>::value && std::is_trivial<FecFrameInfo>::value,
              "FecFrameInfo is plain data");
static_assert(sizeof(FecEncoderStats) == 120 && offsetof(FecEncoderStats, qwTrailerBytes) == 88 &&
                  offsetof(FecEncoderStats, qwStreamHeaderBytes) == 96 &&
                  offsetof(FecEncoderStats, qwParityLeftHome) == 112,
              "FecEncoderStats layout");
static_assert(sizeof(FecDecoderStats) == 264 && offsetof(FecDecoderStats, qwTrailerBad) == 144 &&
                  offsetof(FecDecoderStats, qwBlocksNearFailure) == 248 &&
                  offsetof(FecDecoderStats, qwPacketsPadded) == 256,
              "FecDecoderStats layout");
static_assert(sizeof(FecFrameInfo) == 28 && offsetof(FecFrameInfo, dwFlags) == 24,
              "FecFrameInfo layout");

// The interfaces are abstract and cannot be destroyed through: only the Destroy functions
// release an object.
static_assert(std::is_abstract<IFecEncoder>::value && !std::is_destructible<IFecEncoder>::value,
              "IFecEncoder");
static_assert(std::is_abstract<IFecDecoder>::value && !std::is_destructible<IFecDecoder>::value,
              "IFecDecoder");
static_assert(std::is_abstract<IFecSink>::value && !std::is_destructible<IFecSink>::value,
              "IFecSink");

// The C functions and the interfaces meet in one handle type.
static_assert(std::is_same<decltype(CreateFecEncoder()), IFecEncoder*>::value, "encoder handle");
static_assert(std::is_same<decltype(CreateFecDecoder()), IFecDecoder*>::value, "decoder handle");
static_assert(std::is_same<decltype(&FecDecoderGetFrameInfo),
                           const unsigned char*(WYVELLE_CALL*)(IFecDecoder*, FecFrameInfo*)>::value,
              "FecDecoderGetFrameInfo");
static_assert(
    std::is_same<decltype(&FecEncoderPoll), int32_t(WYVELLE_CALL*)(IFecEncoder*, uint32_t)>::value,
    "FecEncoderPoll");
static_assert(std::is_same<decltype(&FecEncoderSetSinkFunction),
                           void(WYVELLE_CALL*)(IFecEncoder*, FecSinkFunction, void*)>::value,
              "FecEncoderSetSinkFunction");

namespace {

// A sink as a C++11 application writes it.
class HeaderSink final : public IFecSink {
public:
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        return pData != nullptr ? nLen : 0;
    }
};

int32_t WYVELLE_CALL SinkFunction(void* pContext, const unsigned char* pData, int32_t nLen) {
    return pContext != nullptr && pData != nullptr ? nLen : 0;
}

uint32_t WYVELLE_CALL ClockFunction(void* pContext) {
    return pContext != nullptr ? *static_cast<const uint32_t*>(pContext) : 0u;
}

} // namespace

// Uses both faces of one encoder, so that each declaration is exercised by a real call.
void HeaderCxx11UseEveryKind(IFecEncoder* pEncoder, IFecDecoder* pDecoder, uint32_t* pClock);
void HeaderCxx11UseEveryKind(IFecEncoder* pEncoder, IFecDecoder* pDecoder, uint32_t* pClock) {
    static HeaderSink sink;
    pEncoder->SetFecSink(&sink);
    FecEncoderSetSinkFunction(pEncoder, &SinkFunction, nullptr);
    FecEncoderSetClock(pEncoder, &ClockFunction, pClock);
    FecDecoderSetClock(pDecoder, &ClockFunction, pClock);
    FecFrameInfo info = {};
    info.dwSize = sizeof info;
    FecDecoderGetFrameInfo(pDecoder, &info);
    FecEncoderStats stats = {};
    stats.dwSize = sizeof stats;
    FecEncoderGetStats(pEncoder, &stats);
}
