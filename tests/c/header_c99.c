/*
 * The public header as a C99 compiler sees it, with -pedantic and every warning an error. Built
 * as an object and never run: if the header stops being C, the build fails here.
 *
 * The header comes first and alone, since it has to bring everything it uses itself; a second
 * inclusion must change nothing.
 */
#include <wyvelle/wyvelle.h>
/* again: the include guard makes it a no-op */
#include <wyvelle/wyvelle.h>

#include <stddef.h>

/* C99 has no static assertion: an array of negative size fails the build instead. */
#define HEADER_ASSERT(name, cond) typedef char header_assert_##name[(cond) ? 1 : -1]

/* The structs' layout is the same for every compiler and ABI the library serves: the counters
 * are 8-byte aligned by their position, not by the compiler's rules for uint64_t. */
HEADER_ASSERT(encoder_stats_size, sizeof(FecEncoderStats) == 120);
HEADER_ASSERT(encoder_stats_first, offsetof(FecEncoderStats, qwFramesTaken) == 8);
HEADER_ASSERT(encoder_stats_trailer, offsetof(FecEncoderStats, qwTrailerBytes) == 88);
HEADER_ASSERT(encoder_stats_header, offsetof(FecEncoderStats, qwStreamHeaderBytes) == 96);
HEADER_ASSERT(encoder_stats_last, offsetof(FecEncoderStats, qwParityLeftHome) == 112);
HEADER_ASSERT(decoder_stats_size, sizeof(FecDecoderStats) == 264);
HEADER_ASSERT(decoder_stats_first, offsetof(FecDecoderStats, qwDatagrams) == 8);
HEADER_ASSERT(decoder_stats_trailer, offsetof(FecDecoderStats, qwTrailerBad) == 144);
HEADER_ASSERT(decoder_stats_near, offsetof(FecDecoderStats, qwBlocksNearFailure) == 248);
HEADER_ASSERT(decoder_stats_last, offsetof(FecDecoderStats, qwPacketsPadded) == 256);
HEADER_ASSERT(frame_info_size, sizeof(FecFrameInfo) == 28);
HEADER_ASSERT(frame_info_flags, offsetof(FecFrameInfo, dwFlags) == 24);
HEADER_ASSERT(link_report_size, sizeof(FecLinkReport) == 128);
HEADER_ASSERT(link_report_first, offsetof(FecLinkReport, qwDatagrams) == 8);
HEADER_ASSERT(link_report_last, offsetof(FecLinkReport, qwFramesDropped) == 120);
HEADER_ASSERT(link_model_size, sizeof(FecLinkModel) == 40);
HEADER_ASSERT(link_model_first, offsetof(FecLinkModel, dP) == 8);
HEADER_ASSERT(loss_prediction_size, sizeof(FecLossPrediction) == 40);
HEADER_ASSERT(loss_prediction_last, offsetof(FecLossPrediction, dFrameLoss) == 32);
HEADER_ASSERT(code_limits_size, sizeof(FecCodeLimits) == 56);
HEADER_ASSERT(code_limits_first, offsetof(FecCodeLimits, dTarget) == 8);
HEADER_ASSERT(code_limits_last, offsetof(FecCodeLimits, nMaxDepth) == 52);
HEADER_ASSERT(code_choice_size, sizeof(FecCodeChoice) == 64);
HEADER_ASSERT(code_choice_first, offsetof(FecCodeChoice, dP) == 24);
HEADER_ASSERT(code_choice_last, offsetof(FecCodeChoice, dOverhead) == 56);

/* The option and flag numbers are part of the binary interface. */
HEADER_ASSERT(options, WYVELLE_ENC_SHORT_BLOCKS == 1 && WYVELLE_ENC_FRAME_MARKS == 2 &&
                           WYVELLE_ENC_LARGE_FRAMES == 3 && WYVELLE_DEC_SHORT_BLOCKS == 1 &&
                           WYVELLE_DEC_LARGE_FRAMES == 3 && WYVELLE_ENC_TRAILER == 4 &&
                           WYVELLE_DEC_TRAILER == 4 && WYVELLE_ENC_STREAM_HEADER == 5 &&
                           WYVELLE_DEC_STREAM_HEADER == 5 && WYVELLE_ENC_ALL_PARITY == 15 &&
                           WYVELLE_ENC_TRIM_PACKETS == 16 && WYVELLE_DEC_TRIM_PACKETS == 16);
HEADER_ASSERT(trailer,
              WYVELLE_KEY_SIZE == 16 && WYVELLE_CRC_TRAILER == 4 && WYVELLE_MAC_TRAILER == 8);
HEADER_ASSERT(frame_flags, WYVELLE_FRAME_NEW_STREAM == 1 && WYVELLE_FRAME_LARGE == 2);
HEADER_ASSERT(large_frame_max, WYVELLE_LARGE_FRAME_MAX == 16 * 1024 * 1024);

/* A sink and a clock as a C program writes them. */
int32_t WYVELLE_CALL header_c99_sink(void* context, const unsigned char* data, int32_t len);
int32_t WYVELLE_CALL header_c99_sink(void* context, const unsigned char* data, int32_t len) {
    (void)context;
    return data != NULL ? len : 0;
}

uint32_t WYVELLE_CALL header_c99_clock(void* context);
uint32_t WYVELLE_CALL header_c99_clock(void* context) {
    return context != NULL ? *(const uint32_t*)context : 0u;
}

/* Every function, held in a pointer of the exact type a C caller would write for it: a changed
 * parameter or result type does not compile. */
struct header_c99_functions {
    IFecEncoder*(WYVELLE_CALL* create_encoder)(void);
    void(WYVELLE_CALL* destroy_encoder)(IFecEncoder*);
    IFecDecoder*(WYVELLE_CALL* create_decoder)(void);
    void(WYVELLE_CALL* destroy_decoder)(IFecDecoder*);
    uint32_t(WYVELLE_CALL* tick_count)(void);
    void(WYVELLE_CALL* set_sink_function)(IFecEncoder*, FecSinkFunction, void*);
    void(WYVELLE_CALL* set_stream_tag)(IFecEncoder*, uint16_t);
    void(WYVELLE_CALL* encoder_init)(IFecEncoder*, int32_t, int32_t, int32_t);
    void(WYVELLE_CALL* send_frame)(IFecEncoder*, unsigned char*, int32_t, int32_t);
    void(WYVELLE_CALL* encoder_close)(IFecEncoder*);
    void(WYVELLE_CALL* encoder_set_clock)(IFecEncoder*, FecClockFunction, void*);
    void(WYVELLE_CALL* encoder_set_latency)(IFecEncoder*, uint32_t);
    void(WYVELLE_CALL* encoder_flush)(IFecEncoder*);
    int32_t(WYVELLE_CALL* encoder_poll)(IFecEncoder*, uint32_t);
    int32_t(WYVELLE_CALL* encoder_get_stats)(IFecEncoder*, FecEncoderStats*);
    int32_t(WYVELLE_CALL* encoder_set_option)(IFecEncoder*, int32_t, int32_t);
    int32_t(WYVELLE_CALL* decoder_init)(IFecDecoder*);
    void(WYVELLE_CALL* decoder_close)(IFecDecoder*);
    void(WYVELLE_CALL* decoder_receive)(IFecDecoder*, const unsigned char*, uint32_t);
    const unsigned char*(WYVELLE_CALL* decoder_get_frame)(IFecDecoder*, int32_t*, uint32_t*);
    const unsigned char*(WYVELLE_CALL* decoder_get_frame_info)(IFecDecoder*, FecFrameInfo*);
    void(WYVELLE_CALL* decoder_set_clock)(IFecDecoder*, FecClockFunction, void*);
    void(WYVELLE_CALL* decoder_set_latency)(IFecDecoder*, uint32_t);
    int32_t(WYVELLE_CALL* decoder_poll)(IFecDecoder*, uint32_t);
    int32_t(WYVELLE_CALL* decoder_get_stats)(IFecDecoder*, FecDecoderStats*);
    int32_t(WYVELLE_CALL* decoder_set_option)(IFecDecoder*, int32_t, int32_t);
    int32_t(WYVELLE_CALL* encoder_set_key)(IFecEncoder*, const unsigned char*, uint32_t);
    int32_t(WYVELLE_CALL* decoder_set_key)(IFecDecoder*, const unsigned char*, uint32_t);
    FecSinkFunction sink;
    FecClockFunction clock;
#if !defined(_WIN32)
    void(WYVELLE_CALL* set_debug_handler)(WyvelleDebugHandler, void*);
#endif
};

extern const struct header_c99_functions header_c99_table;
const struct header_c99_functions header_c99_table = {
    CreateFecEncoder,       DestroyFecEncoder,    CreateFecDecoder,
    DestroyFecDecoder,      FecGetTickCount,      FecEncoderSetSinkFunction,
    FecEncoderSetStreamTag, FecEncoderInit,       FecEncoderSendFrame,
    FecEncoderClose,        FecEncoderSetClock,   FecEncoderSetLatency,
    FecEncoderFlush,        FecEncoderPoll,       FecEncoderGetStats,
    FecEncoderSetOption,    FecDecoderInit,       FecDecoderClose,
    FecDecoderReceive,      FecDecoderGetFrame,   FecDecoderGetFrameInfo,
    FecDecoderSetClock,     FecDecoderSetLatency, FecDecoderPoll,
    FecDecoderGetStats,     FecDecoderSetOption,  FecEncoderSetKey,
    FecDecoderSetKey,       header_c99_sink,      header_c99_clock,
#if !defined(_WIN32)
    SetFecDebugHandler,
#endif
};
