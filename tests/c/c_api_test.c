/*
 * The C functions of the public header, used from C as a C application or a language binding
 * uses them: opaque handles, a C sink function with a context, clocks of the caller's own.
 *
 *   c_api_test            runs every case
 *   c_api_test CASE...    runs the named cases
 *
 * Exits 0 when every check held, 1 when one failed, 2 for an unknown case name.
 */
#include <wyvelle/wyvelle.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- Checks ---- */

static int g_failures;

static void fail_at(const char* file, int line, const char* what) {
    ++g_failures;
    printf("%s:%d: check failed: %s\n", file, line, what);
}

static void fail_eq(const char* file, int line, const char* a, const char* b, long long va,
                    long long vb) {
    ++g_failures;
    printf("%s:%d: check failed: %s == %s (%lld vs %lld)\n", file, line, a, b, va, vb);
}

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fail_at(__FILE__, __LINE__, #cond);                                                    \
        }                                                                                          \
    } while (0)

#define CHECK_EQ(a, b)                                                                             \
    do {                                                                                           \
        long long check_a_ = (long long)(a);                                                       \
        long long check_b_ = (long long)(b);                                                       \
        if (check_a_ != check_b_) {                                                                \
            fail_eq(__FILE__, __LINE__, #a, #b, check_a_, check_b_);                               \
        }                                                                                          \
    } while (0)

/* A check whose failure makes the rest of the case meaningless. */
#define REQUIRE(cond)                                                                              \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fail_at(__FILE__, __LINE__, #cond);                                                    \
            return;                                                                                \
        }                                                                                          \
    } while (0)

/* ---- Datagrams, frames and clocks ---- */

#define HEADER_SIZE 5
#define FEC_PACKET_SIZE (4 + 512)
#define DATAGRAM_ALONE (HEADER_SIZE + FEC_PACKET_SIZE)
#define SINK_MAGIC 0x5EC7u

typedef struct {
    unsigned char* data;
    int32_t len;
} Datagram;

/* What a C sink function collects; the magic shows that the context came through unchanged. */
typedef struct {
    unsigned magic;
    Datagram* items;
    size_t count;
    size_t capacity;
} Capture;

static void capture_init(Capture* c) {
    c->magic = SINK_MAGIC;
    c->items = NULL;
    c->count = 0;
    c->capacity = 0;
}

static void capture_free(Capture* c) {
    size_t i;
    for (i = 0; i < c->count; ++i) {
        free(c->items[i].data);
    }
    free(c->items);
    capture_init(c);
}

static int32_t WYVELLE_CALL capture_sink(void* context, const unsigned char* data, int32_t len) {
    Capture* c = (Capture*)context;
    if (c == NULL || c->magic != SINK_MAGIC || data == NULL || len <= 0) {
        ++g_failures;
        printf("capture_sink: bad call (context %p, data %p, len %d)\n", context, (void*)data,
               (int)len);
        return 0;
    }
    if (c->count == c->capacity) {
        size_t capacity = c->capacity == 0 ? 64 : 2 * c->capacity;
        Datagram* items = (Datagram*)realloc(c->items, capacity * sizeof *items);
        if (items == NULL) {
            abort();
        }
        c->items = items;
        c->capacity = capacity;
    }
    c->items[c->count].data = (unsigned char*)malloc((size_t)len);
    if (c->items[c->count].data == NULL) {
        abort();
    }
    memcpy(c->items[c->count].data, data, (size_t)len);
    c->items[c->count].len = len;
    ++c->count;
    return len;
}

static uint64_t capture_bytes(const Capture* c, size_t from) {
    uint64_t bytes = 0;
    size_t i;
    for (i = from; i < c->count; ++i) {
        bytes += (uint64_t)c->items[i].len;
    }
    return bytes;
}

/* Counts the data and parity packets on the wire: a packet is parity when its index (byte 2,
 * bits 0 to 5, of the FEC header word) is k or more (k - 1 in byte 3, bits 3 to 7). */
static void count_packets(const Capture* c, uint64_t* data, uint64_t* parity) {
    size_t i;
    int32_t off;
    *data = 0;
    *parity = 0;
    for (i = 0; i < c->count; ++i) {
        for (off = HEADER_SIZE; off + FEC_PACKET_SIZE <= c->items[i].len; off += FEC_PACKET_SIZE) {
            const unsigned char* p = c->items[i].data + off;
            if ((p[2] & 0x3F) >= (p[3] >> 3) + 1) {
                ++*parity;
            } else {
                ++*data;
            }
        }
    }
}

typedef struct {
    uint32_t now;
    unsigned reads;
} FakeClock;

static uint32_t WYVELLE_CALL fake_clock(void* context) {
    FakeClock* clock = (FakeClock*)context;
    ++clock->reads;
    return clock->now;
}

/* The bytes of frame number `index`: the index in its first four bytes, then a pattern that
 * differs from frame to frame and from position to position. */
static unsigned char frame_byte(unsigned index, size_t pos) {
    if (pos < 4) {
        return (unsigned char)(index >> (8 * pos));
    }
    return (unsigned char)(index * 131u + (unsigned)pos * 7u + (unsigned)(pos >> 8));
}

static int frame_matches(const unsigned char* frame, int32_t len, unsigned index,
                         size_t expected_len) {
    size_t i;
    if (frame == NULL || len < 0 || (size_t)len != expected_len) {
        return 0;
    }
    for (i = 0; i < expected_len; ++i) {
        if (frame[i] != frame_byte(index, i)) {
            return 0;
        }
    }
    return 1;
}

/* Sends frame `index` of `len` bytes from a buffer with the six bytes of room the encoder writes
 * its piece headers into. */
static void send_frame(IFecEncoder* enc, unsigned index, size_t len, int32_t flag) {
    unsigned char* buffer = (unsigned char*)malloc(6 + len);
    size_t i;
    if (buffer == NULL) {
        abort();
    }
    for (i = 0; i < len; ++i) {
        buffer[6 + i] = frame_byte(index, i);
    }
    FecEncoderSendFrame(enc, buffer + 6, (int32_t)len, flag);
    free(buffer);
}

static void receive(IFecDecoder* dec, const Datagram* d) {
    FecDecoderReceive(dec, d->data, (uint32_t)d->len);
}

static void init_info(FecFrameInfo* info) {
    memset(info, 0xA5, sizeof *info);
    info->dwSize = sizeof *info;
}

/* A small deterministic generator, so that every run sends the same stream. */
static uint32_t next_random(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

/* ---- Cases ---- */

/* Every function takes a null handle and does nothing: results 0, -1 or null, outputs cleared. */
static void null_handles(void) {
    unsigned char frame[6 + 16] = {0};
    unsigned char datagram[DATAGRAM_ALONE] = {3};
    FecEncoderStats enc_stats;
    FecDecoderStats dec_stats;
    FecFrameInfo info;
    int32_t len = 1234;
    uint32_t ts = 5678;

    FecEncoderSetSinkFunction(NULL, capture_sink, NULL);
    FecEncoderSetStreamTag(NULL, 7);
    FecEncoderInit(NULL, 4, 2, 512);
    FecEncoderSendFrame(NULL, frame + 6, 16, 1);
    FecEncoderClose(NULL);
    FecEncoderSetClock(NULL, fake_clock, NULL);
    FecEncoderSetLatency(NULL, 10);
    FecEncoderFlush(NULL);
    CHECK_EQ(FecEncoderPoll(NULL, 0), -1);
    memset(&enc_stats, 0xA5, sizeof enc_stats);
    enc_stats.dwSize = sizeof enc_stats;
    CHECK_EQ(FecEncoderGetStats(NULL, &enc_stats), 0);
    CHECK_EQ(enc_stats.qwFramesTaken, 0xA5A5A5A5A5A5A5A5ull);
    CHECK_EQ(FecEncoderGetStats(NULL, NULL), 0);
    CHECK_EQ(FecEncoderSetOption(NULL, WYVELLE_ENC_SHORT_BLOCKS, 1), 0);
    CHECK_EQ(FecEncoderSetKey(NULL, frame, WYVELLE_KEY_SIZE), 0);
    CHECK_EQ(FecEncoderSetKey(NULL, NULL, 0), 0);

    CHECK_EQ(FecDecoderInit(NULL), 0);
    FecDecoderClose(NULL);
    FecDecoderReceive(NULL, datagram, sizeof datagram);
    FecDecoderSetClock(NULL, fake_clock, NULL);
    FecDecoderSetLatency(NULL, 10);
    CHECK_EQ(FecDecoderPoll(NULL, 0), -1);
    memset(&dec_stats, 0xA5, sizeof dec_stats);
    dec_stats.dwSize = sizeof dec_stats;
    CHECK_EQ(FecDecoderGetStats(NULL, &dec_stats), 0);
    CHECK_EQ(dec_stats.qwDatagrams, 0xA5A5A5A5A5A5A5A5ull);
    CHECK_EQ(FecDecoderSetOption(NULL, WYVELLE_DEC_SHORT_BLOCKS, 1), 0);
    CHECK_EQ(FecDecoderSetKey(NULL, frame, WYVELLE_KEY_SIZE), 0);
    CHECK_EQ(FecDecoderSetKey(NULL, NULL, 0), 0);

    CHECK(FecDecoderGetFrame(NULL, &len, &ts) == NULL);
    CHECK_EQ(len, 0);
    CHECK_EQ(ts, 0);
    CHECK(FecDecoderGetFrame(NULL, NULL, NULL) == NULL);
    {
        FecLinkReport report;
        memset(&report, 0xA5, sizeof report);
        report.dwSize = sizeof report;
        CHECK_EQ(FecDecoderGetReport(NULL, &report), 0);
        CHECK_EQ(report.qwDatagrams, 0xA5A5A5A5A5A5A5A5ull);
        CHECK_EQ(FecDecoderGetReport(NULL, NULL), 0);
        CHECK_EQ(FecFitLinkModel(NULL, NULL), 0);
        CHECK_EQ(FecPredictLoss(NULL, 8, 4, 1, 1.0, NULL), 0);
        CHECK_EQ(FecChooseCode(NULL, NULL, NULL), 0);
    }

    /* The frame information is cleared as far as its size reaches, and no further. */
    init_info(&info);
    info.dwSize = offsetof(FecFrameInfo, dwLostBefore);
    CHECK(FecDecoderGetFrameInfo(NULL, &info) == NULL);
    CHECK_EQ(info.dwSize, offsetof(FecFrameInfo, dwLostBefore));
    CHECK_EQ(info.nFrameLen, 0);
    CHECK_EQ(info.dwTimestamp, 0);
    CHECK_EQ(info.dwFrameNo, 0);
    CHECK_EQ(info.dwLostBefore, 0xA5A5A5A5u);
    CHECK_EQ(info.dwFlags, 0xA5A5A5A5u);
    CHECK(FecDecoderGetFrameInfo(NULL, NULL) == NULL);

    /* The Create and Destroy functions keep their own null rule. */
    DestroyFecEncoder(NULL);
    DestroyFecDecoder(NULL);
}

/* Both objects read FecGetTickCount until they are given a clock, and again once it is taken
 * back; a clock's context comes through to it. */
static void default_and_fake_clocks(void) {
    Capture capture;
    FakeClock clock = {123456u, 0};
    IFecEncoder* enc = CreateFecEncoder();
    IFecDecoder* dec = CreateFecDecoder();
    FecFrameInfo info;
    const unsigned char* frame;
    uint32_t before;
    uint32_t after;
    int round;
    REQUIRE(enc != NULL && dec != NULL);
    capture_init(&capture);
    FecEncoderSetSinkFunction(enc, capture_sink, &capture);
    FecEncoderInit(enc, 1, 1, 512);

    for (round = 0; round < 3; ++round) {
        size_t first = capture.count;
        size_t i;
        if (round == 1) {
            FecEncoderSetClock(enc, fake_clock, &clock);
        } else if (round == 2) {
            FecEncoderSetClock(enc, NULL, NULL);
        }
        before = FecGetTickCount();
        /* 480 bytes fill a unit: it leaves at once, in its own block of one. */
        send_frame(enc, (unsigned)round, 480, 0);
        after = FecGetTickCount();
        CHECK(capture.count > first);
        for (i = first; i < capture.count; ++i) {
            receive(dec, &capture.items[i]);
        }
        init_info(&info);
        frame = FecDecoderGetFrameInfo(dec, &info);
        CHECK(frame_matches(frame, info.nFrameLen, (unsigned)round, 480));
        if (round == 1) {
            CHECK_EQ(info.dwTimestamp, 123456u);
        } else {
            CHECK((int32_t)(info.dwTimestamp - before) >= 0);
            CHECK((int32_t)(after - info.dwTimestamp) >= 0);
        }
    }
    CHECK(clock.reads > 0);

    DestroyFecEncoder(enc);
    DestroyFecDecoder(dec);
    capture_free(&capture);
}

/* A long stream through the C functions, with losses every block can repair and neighbours
 * swapped: every frame comes out whole, in order, numbered on past 255, with its timestamp. */
static void stream_with_repairable_losses(void) {
    enum { kFrames = 300 };
    static size_t lengths[kFrames];
    Capture capture;
    FakeClock clock = {1000u, 0};
    IFecEncoder* enc = CreateFecEncoder();
    IFecDecoder* dec = CreateFecDecoder();
    FecEncoderStats es;
    FecDecoderStats ds;
    uint32_t seed = 7;
    size_t sent_by_frames;
    size_t i;
    unsigned next = 0;
    size_t received = 0;
    uint64_t received_bytes = 0;
    uint64_t data_packets;
    uint64_t parity_packets;
    int take = 0;
    REQUIRE(enc != NULL && dec != NULL);
    capture_init(&capture);

    FecEncoderSetSinkFunction(enc, capture_sink, &capture);
    FecEncoderSetStreamTag(enc, 0x1357);
    FecEncoderSetClock(enc, fake_clock, &clock);
    FecEncoderInit(enc, 4, 2, 512);
    for (i = 0; i < kFrames; ++i) {
        lengths[i] = 1 + next_random(&seed) % 2500;
        clock.now = 1000u + 3u * (uint32_t)i;
        send_frame(enc, (unsigned)i, lengths[i], 0);
    }
    sent_by_frames = capture.count;
    FecEncoderFlush(enc);
    CHECK(capture.count > sent_by_frames);

    for (i = 0; i < capture.count; ++i) {
        CHECK_EQ(capture.items[i].data[0], 3);
        CHECK_EQ(capture.items[i].data[1] | capture.items[i].data[2] << 8, 0x1357);
    }
    memset(&es, 0, sizeof es);
    es.dwSize = sizeof es;
    CHECK_EQ(FecEncoderGetStats(enc, &es), 1);
    count_packets(&capture, &data_packets, &parity_packets);
    CHECK_EQ(es.qwFramesTaken, kFrames);
    CHECK_EQ(es.qwFramesRefused, 0);
    CHECK_EQ(es.qwDatagrams, capture.count);
    CHECK_EQ(es.qwBytes, capture_bytes(&capture, 0));
    CHECK_EQ(es.qwDataPackets, data_packets);
    CHECK_EQ(es.qwParityPackets, parity_packets);
    CHECK_EQ(es.qwFlushes, 1);

    /* Every block's packets travel in six consecutive datagrams: losing one datagram in six
     * costs each block one packet at most. Pairs are swapped now and then. */
    for (i = 0; i < capture.count; ++i) {
        size_t pick = i;
        const unsigned char* frame;
        if (i % 10 == 5 && i + 1 < capture.count) {
            pick = i + 1;
        } else if (i % 10 == 6) {
            pick = i - 1;
        }
        if (pick < sent_by_frames && pick % 6 == 2) {
            continue;
        }
        receive(dec, &capture.items[pick]);
        ++received;
        received_bytes += (uint64_t)capture.items[pick].len;
        /* Frames are taken in turn through both calls. */
        for (;;) {
            if (take++ % 2 == 0) {
                FecFrameInfo info;
                init_info(&info);
                frame = FecDecoderGetFrameInfo(dec, &info);
                if (frame == NULL) {
                    CHECK_EQ(info.nFrameLen, 0);
                    break;
                }
                REQUIRE(next < kFrames);
                CHECK(frame_matches(frame, info.nFrameLen, next, lengths[next]));
                CHECK_EQ(info.dwFrameNo, next + 1);
                CHECK_EQ(info.dwLostBefore, 0);
                CHECK_EQ(info.dwTimestamp, 1000u + 3u * next);
                CHECK_EQ(info.nFrameFlag, 0);
                CHECK_EQ(info.dwFlags, next == 0 ? WYVELLE_FRAME_NEW_STREAM : 0);
            } else {
                int32_t len = -1;
                uint32_t ts = 0;
                frame = FecDecoderGetFrame(dec, &len, &ts);
                if (frame == NULL) {
                    CHECK_EQ(len, 0);
                    break;
                }
                REQUIRE(next < kFrames);
                CHECK(frame_matches(frame, len, next, lengths[next]));
                CHECK_EQ(ts, 1000u + 3u * next);
            }
            ++next;
        }
    }
    CHECK_EQ(next, kFrames);

    memset(&ds, 0, sizeof ds);
    ds.dwSize = sizeof ds;
    CHECK_EQ(FecDecoderGetStats(dec, &ds), 1);
    CHECK_EQ(ds.qwDatagrams, received);
    CHECK_EQ(ds.qwBytes, received_bytes);
    CHECK(ds.qwPacketsRebuilt > 0);
    CHECK_EQ(ds.qwPacketsGivenUp, 0);
    CHECK_EQ(ds.qwFramesDelivered, kFrames);
    CHECK_EQ(ds.qwFramesDropped, 0);
    CHECK_EQ(ds.qwPacketsRefused, 0);

    DestroyFecEncoder(enc);
    DestroyFecDecoder(dec);
    capture_free(&capture);
}

/* A block that loses more than its parity can repair: its frames never come out, and the frame
 * after them says how many were lost. Frames of 480 bytes fill a unit each, so datagram i
 * carries frame i. */
static void lost_frames_are_counted(void) {
    enum { kFrames = 40 };
    Capture capture;
    IFecEncoder* enc = CreateFecEncoder();
    IFecDecoder* dec = CreateFecDecoder();
    FecDecoderStats ds;
    FecFrameInfo info;
    const unsigned char* frame;
    unsigned expected = 0;
    unsigned delivered = 0;
    size_t i;
    REQUIRE(enc != NULL && dec != NULL);
    capture_init(&capture);
    FecEncoderSetSinkFunction(enc, capture_sink, &capture);
    FecEncoderInit(enc, 2, 1, 512);
    for (i = 0; i < kFrames; ++i) {
        send_frame(enc, (unsigned)i, 480, 0);
    }
    REQUIRE(capture.count == kFrames);

    /* Datagrams 10 and 11 are all of block 5's data; datagram 20 is half of block 10's, which
     * its parity rebuilds. */
    for (i = 0; i < capture.count; ++i) {
        if (i == 10 || i == 11 || i == 20) {
            continue;
        }
        receive(dec, &capture.items[i]);
        for (;;) {
            init_info(&info);
            frame = FecDecoderGetFrameInfo(dec, &info);
            if (frame == NULL) {
                break;
            }
            if (expected == 10) {
                expected = 12;
                CHECK_EQ(info.dwLostBefore, 2);
            } else {
                CHECK_EQ(info.dwLostBefore, 0);
            }
            CHECK_EQ(info.dwFrameNo, expected + 1);
            CHECK(frame_matches(frame, info.nFrameLen, expected, 480));
            ++expected;
            ++delivered;
        }
    }
    CHECK_EQ(delivered, kFrames - 2);

    memset(&ds, 0, sizeof ds);
    ds.dwSize = sizeof ds;
    CHECK_EQ(FecDecoderGetStats(dec, &ds), 1);
    CHECK_EQ(ds.qwFramesDelivered, kFrames - 2);
    CHECK_EQ(ds.qwFramesDropped, 2);
    CHECK_EQ(ds.qwFramesDamaged, 0);
    CHECK_EQ(ds.qwPacketsGivenUp, 2);
    CHECK_EQ(ds.qwPacketsRebuilt, 1);

    DestroyFecEncoder(enc);
    DestroyFecDecoder(dec);
    capture_free(&capture);
}

/* The encoder's latency bound, Flush and Poll, with a block closed early carried both ways. */
typedef struct {
    int k;
    int m;
    int short_blocks; /* WYVELLE_ENC_SHORT_BLOCKS */
} FlushCase;

static const FlushCase kFlushCases[] = {{4, 2, 1}, {4, 2, 0}, {8, 3, 1}, {3, 5, 1}, {2, 1, 0}};

/* Parity packets of a block of one data packet: with its zero units home, as many per data
 * packet as a full block has, m / k rounded up; with them sent, all m. */
static int flushed_parity(const FlushCase* c) {
    return c->short_blocks ? (c->m + c->k - 1) / c->k : c->m;
}

/* Datagrams a flush of one small frame in a fresh block sends: its unit, then either the zero
 * units too or none of them, then the parity alone. */
static size_t flush_datagrams(const FlushCase* c) {
    return (size_t)((c->short_blocks ? 1 : c->k) + flushed_parity(c));
}

static void check_flushed_block(const FlushCase* c, const Capture* capture, size_t first) {
    size_t i;
    CHECK_EQ(capture->count - first, flush_datagrams(c));
    for (i = first; i < capture->count; ++i) {
        const Datagram* d = &capture->items[i];
        /* The stream header and its checksum after the packet. */
        CHECK_EQ(d->len, DATAGRAM_ALONE + WYVELLE_STREAM_HEADER + WYVELLE_CRC_TRAILER);
        CHECK_EQ(d->data[4], c->m);
        /* A short block names its data count, 1 here, in its parity and, with the stream
         * header, in the datagram of its last data packet too, which goes alone. */
        CHECK_EQ(d->data[3] >> 2, c->short_blocks ? 1 : 0);
    }
}

static void encoder_latency_flush_and_poll(void) {
    size_t n;
    for (n = 0; n < sizeof kFlushCases / sizeof kFlushCases[0]; ++n) {
        const FlushCase* c = &kFlushCases[n];
        Capture capture;
        FakeClock clock = {1000u, 0};
        IFecEncoder* enc = CreateFecEncoder();
        IFecDecoder* dec = CreateFecDecoder();
        FecEncoderStats es;
        size_t first;
        size_t i;
        unsigned got = 0;
        const unsigned char* frame;
        int32_t len;
        uint32_t ts;
        printf("  k=%d m=%d short blocks %d\n", c->k, c->m, c->short_blocks);
        REQUIRE(enc != NULL && dec != NULL);
        capture_init(&capture);
        FecEncoderSetSinkFunction(enc, capture_sink, &capture);
        /* every parity packet once, as for decoders of this library */
        REQUIRE(FecEncoderSetOption(enc, WYVELLE_ENC_ORIGINAL_DECODERS, 0) == 1);
        FecEncoderSetClock(enc, fake_clock, &clock);
        /* Options outlive a close and a new configuration. */
        CHECK_EQ(FecEncoderSetOption(enc, WYVELLE_ENC_SHORT_BLOCKS, c->short_blocks), 1);
        /* The decoder takes a block's data count from the sender only under the stream header:
         * without it, a count could be anyone's, and it waits until the block is given up. */
        CHECK_EQ(FecEncoderSetOption(enc, WYVELLE_ENC_STREAM_HEADER, 1), 1);
        CHECK_EQ(FecDecoderSetOption(dec, WYVELLE_DEC_STREAM_HEADER, 1), 1);
        FecEncoderInit(enc, c->k, c->m, 512);
        FecEncoderClose(enc);
        FecEncoderInit(enc, c->k, c->m, 512);

        /* No bound, nothing held: nothing to wait for. */
        CHECK_EQ(FecEncoderPoll(enc, 1000u), -1);
        send_frame(enc, 0, 100, 0);
        CHECK_EQ(capture.count, 0);
        CHECK_EQ(FecEncoderPoll(enc, 1000u), -1);

        /* A bound: the deadline counts from when the frame was taken. */
        FecEncoderSetLatency(enc, 50);
        CHECK_EQ(FecEncoderPoll(enc, 1000u), 50);
        CHECK_EQ(FecEncoderPoll(enc, 1049u), 1);
        CHECK_EQ(capture.count, 0);
        CHECK_EQ(FecEncoderPoll(enc, 1050u), -1);
        check_flushed_block(c, &capture, 0);

        /* The next frame starts a fresh block, and SendFrameData checks the bound before it
         * takes its frame. */
        clock.now = 2000u;
        send_frame(enc, 1, 100, 0);
        first = capture.count;
        CHECK_EQ(FecEncoderPoll(enc, 2000u), 50);
        clock.now = 2100u;
        send_frame(enc, 2, 100, 0);
        check_flushed_block(c, &capture, first);

        /* An explicit flush, and one with nothing held, which sends nothing. */
        first = capture.count;
        FecEncoderFlush(enc);
        check_flushed_block(c, &capture, first);
        first = capture.count;
        FecEncoderFlush(enc);
        CHECK_EQ(capture.count, first);
        CHECK_EQ(FecEncoderPoll(enc, 2100u), -1);

        memset(&es, 0, sizeof es);
        es.dwSize = sizeof es;
        CHECK_EQ(FecEncoderGetStats(enc, &es), 1);
        CHECK_EQ(es.qwFramesTaken, 3);
        CHECK_EQ(es.qwFlushes, 3);
        CHECK_EQ(es.qwDatagrams, capture.count);
        CHECK_EQ(es.qwParityPackets, 3 * flushed_parity(c));
        CHECK_EQ(es.qwParityLeftHome, 3 * (c->m - flushed_parity(c)));
        CHECK_EQ(es.qwDataPackets, 3 * (c->short_blocks ? 1 : c->k));
        CHECK_EQ(es.qwFillerUnits, 3 * (c->k - 1));
        CHECK_EQ(es.qwShortBlocks, c->short_blocks ? 3 : 0);

        /* Switching the bound off leaves a held frame held. */
        FecEncoderSetLatency(enc, 0);
        send_frame(enc, 3, 100, 0);
        first = capture.count;
        CHECK_EQ(FecEncoderPoll(enc, 900000u), -1);
        CHECK_EQ(capture.count, first);

        /* Each flushed frame reaches the decoder, without waiting for anything more. */
        for (i = 0; i < capture.count; ++i) {
            receive(dec, &capture.items[i]);
            while ((frame = FecDecoderGetFrame(dec, &len, &ts)) != NULL) {
                CHECK(frame_matches(frame, len, got, 100));
                ++got;
            }
        }
        CHECK_EQ(got, 3);

        DestroyFecEncoder(enc);
        DestroyFecDecoder(dec);
        capture_free(&capture);
    }
}

/* The decoder's latency bound gives a missing packet up, so that the frame behind it comes out;
 * each of the three calls that check the bound does it. Without a bound the frame waits. */
enum { kNoBound, kByPoll, kByGetFrame, kByReceive };

static void decoder_latency_gives_up_a_gap(void) {
    static const char* const kNames[] = {"no bound", "bound checked by FecDecoderPoll",
                                         "bound checked by FecDecoderGetFrame",
                                         "bound checked by FecDecoderReceive"};
    int how;
    for (how = kNoBound; how <= kByReceive; ++how) {
        Capture capture;
        FakeClock clock = {5000u, 0};
        IFecEncoder* enc = CreateFecEncoder();
        IFecDecoder* dec = CreateFecDecoder();
        FecDecoderStats ds;
        FecFrameInfo info;
        const unsigned char* frame;
        int32_t len = -1;
        uint32_t ts = 0;
        unsigned i;
        printf("  %s\n", kNames[how]);
        REQUIRE(enc != NULL && dec != NULL);
        capture_init(&capture);
        FecEncoderSetSinkFunction(enc, capture_sink, &capture);
        FecEncoderInit(enc, 4, 2, 512);
        for (i = 0; i < 4; ++i) {
            send_frame(enc, i, 480, 0);
        }
        REQUIRE(capture.count == 4);
        FecDecoderSetClock(dec, fake_clock, &clock);
        FecDecoderSetLatency(dec, how == kNoBound ? 0 : 100);

        receive(dec, &capture.items[0]);
        init_info(&info);
        frame = FecDecoderGetFrameInfo(dec, &info);
        CHECK(frame_matches(frame, info.nFrameLen, 0, 480));
        CHECK_EQ(FecDecoderPoll(dec, 5000u), -1);
        /* Datagram 1 is lost; frame 2 waits for it. */
        clock.now = 5010u;
        receive(dec, &capture.items[2]);
        CHECK(FecDecoderGetFrame(dec, &len, &ts) == NULL);

        if (how == kNoBound) {
            /* Given up only by the stream's progress, which never comes here. */
            CHECK_EQ(FecDecoderPoll(dec, 5010u), -1);
            clock.now = 900000u;
            CHECK_EQ(FecDecoderPoll(dec, 900000u), -1);
            receive(dec, &capture.items[3]);
            CHECK(FecDecoderGetFrame(dec, &len, &ts) == NULL);
            memset(&ds, 0, sizeof ds);
            ds.dwSize = sizeof ds;
            CHECK_EQ(FecDecoderGetStats(dec, &ds), 1);
            CHECK_EQ(ds.qwGapsTimedOut, 0);
            CHECK_EQ(ds.qwFramesDelivered, 1);
        } else {
            /* 100 ms from the block's first packet. */
            CHECK(clock.reads > 0);
            CHECK_EQ(FecDecoderPoll(dec, 5010u), 90);
            CHECK_EQ(FecDecoderPoll(dec, 5099u), 1);
            clock.now = 5099u;
            CHECK(FecDecoderGetFrame(dec, &len, &ts) == NULL);

            clock.now = 5100u;
            if (how == kByPoll) {
                CHECK_EQ(FecDecoderPoll(dec, 5100u), -1);
            } else if (how == kByReceive) {
                receive(dec, &capture.items[3]);
            }
            init_info(&info);
            frame = FecDecoderGetFrameInfo(dec, &info);
            CHECK(frame_matches(frame, info.nFrameLen, 2, 480));
            CHECK_EQ(info.dwFrameNo, 3);
            CHECK_EQ(info.dwLostBefore, 1);
            CHECK_EQ(info.dwFlags, 0);
            if (how != kByReceive) {
                receive(dec, &capture.items[3]);
            }
            init_info(&info);
            frame = FecDecoderGetFrameInfo(dec, &info);
            CHECK(frame_matches(frame, info.nFrameLen, 3, 480));
            CHECK_EQ(info.dwLostBefore, 0);

            memset(&ds, 0, sizeof ds);
            ds.dwSize = sizeof ds;
            CHECK_EQ(FecDecoderGetStats(dec, &ds), 1);
            CHECK_EQ(ds.qwGapsTimedOut, 1);
            CHECK_EQ(ds.qwPacketsGivenUp, 1);
            CHECK_EQ(ds.qwFramesDelivered, 3);
            CHECK_EQ(ds.qwFramesDropped, 1);
        }

        DestroyFecEncoder(enc);
        DestroyFecDecoder(dec);
        capture_free(&capture);
    }
}

/* A struct filled for a caller that knows only its first dwSize bytes: every field that lies
 * wholly inside is written, nothing past it is. */
typedef struct {
    size_t offset;
    size_t size;
} Field;

#define FIELD(type, name)                                                                          \
    { offsetof(type, name), sizeof(((type*)0)->name) }

static const Field kEncoderFields[] = {
    FIELD(FecEncoderStats, dwReserved),      FIELD(FecEncoderStats, qwFramesTaken),
    FIELD(FecEncoderStats, qwFramesRefused), FIELD(FecEncoderStats, qwDatagrams),
    FIELD(FecEncoderStats, qwBytes),         FIELD(FecEncoderStats, qwDataPackets),
    FIELD(FecEncoderStats, qwParityPackets), FIELD(FecEncoderStats, qwFillerUnits),
    FIELD(FecEncoderStats, qwShortBlocks),   FIELD(FecEncoderStats, qwFlushes),
    FIELD(FecEncoderStats, qwLargeFrames),   FIELD(FecEncoderStats, qwTrailerBytes)};

static const Field kDecoderFields[] = {FIELD(FecDecoderStats, dwReserved),
                                       FIELD(FecDecoderStats, qwDatagrams),
                                       FIELD(FecDecoderStats, qwBytes),
                                       FIELD(FecDecoderStats, qwPacketsAccepted),
                                       FIELD(FecDecoderStats, qwPacketsLate),
                                       FIELD(FecDecoderStats, qwPacketsDuplicated),
                                       FIELD(FecDecoderStats, qwPacketsRefused),
                                       FIELD(FecDecoderStats, qwPacketsRebuilt),
                                       FIELD(FecDecoderStats, qwPacketsGivenUp),
                                       FIELD(FecDecoderStats, qwFramesDelivered),
                                       FIELD(FecDecoderStats, qwFramesDropped),
                                       FIELD(FecDecoderStats, qwFramesDamaged),
                                       FIELD(FecDecoderStats, qwQueueOverflows),
                                       FIELD(FecDecoderStats, qwEngineRestarts),
                                       FIELD(FecDecoderStats, qwStreamRestarts),
                                       FIELD(FecDecoderStats, qwGapsTimedOut),
                                       FIELD(FecDecoderStats, qwLargeFramesDropped),
                                       FIELD(FecDecoderStats, qwTrailerMissing),
                                       FIELD(FecDecoderStats, qwTrailerBad)};

static const Field kInfoFields[] = {
    FIELD(FecFrameInfo, nFrameLen),  FIELD(FecFrameInfo, dwTimestamp),
    FIELD(FecFrameInfo, dwFrameNo),  FIELD(FecFrameInfo, dwLostBefore),
    FIELD(FecFrameInfo, nFrameFlag), FIELD(FecFrameInfo, dwFlags)};

#define SIZE_PROBE_ROOM 256

/* Compares what a call with dwSize = size wrote into `got` (filled with 0xA5 before) with
 * `full`, the struct as a call that knows all of it fills it. */
static void check_filled_within(const unsigned char* got, const unsigned char* full,
                                size_t full_size, const Field* fields, size_t count,
                                uint32_t size) {
    size_t i;
    size_t b;
    for (i = 0; i < count; ++i) {
        const Field* f = &fields[i];
        int inside = f->offset + f->size <= size;
        int same = memcmp(got + f->offset, full + f->offset, f->size) == 0;
        int untouched = 1;
        for (b = 0; b < f->size; ++b) {
            untouched &= got[f->offset + b] == 0xA5;
        }
        if (inside ? !same : !untouched) {
            ++g_failures;
            printf("size %u: field at %u %s\n", (unsigned)size, (unsigned)f->offset,
                   inside ? "not filled" : "written past the size");
        }
    }
    for (b = full_size; b < SIZE_PROBE_ROOM; ++b) {
        if (got[b] != 0xA5) {
            ++g_failures;
            printf("size %u: byte %u past the struct written\n", (unsigned)size, (unsigned)b);
            break;
        }
    }
}

static const uint32_t kProbeSizes[] = {0,  4,  7,  8,  12,  16,  20,  23,  24,
                                       28, 44, 80, 88, 100, 132, 136, 140, 256};

static void stats_fill_what_fits(void) {
    Capture capture;
    IFecEncoder* enc = CreateFecEncoder();
    IFecDecoder* dec = CreateFecDecoder();
    FecEncoderStats es_full;
    FecDecoderStats ds_full;
    unsigned char probe[SIZE_PROBE_ROOM];
    size_t i;
    unsigned f;
    REQUIRE(enc != NULL && dec != NULL);
    capture_init(&capture);
    FecEncoderSetSinkFunction(enc, capture_sink, &capture);
    FecEncoderInit(enc, 3, 2, 512);
    for (f = 0; f < 20; ++f) {
        send_frame(enc, f, 300 + 97 * f, (int32_t)(f % 7 == 3));
    }
    FecEncoderFlush(enc);
    for (i = 0; i < capture.count; ++i) {
        if (i != 4) {
            receive(dec, &capture.items[i]);
        }
        if (i % 5 == 0) {
            receive(dec, &capture.items[i]); /* a duplicate */
        }
    }

    memset(&es_full, 0, sizeof es_full);
    es_full.dwSize = sizeof es_full;
    CHECK_EQ(FecEncoderGetStats(enc, &es_full), 1);
    memset(&ds_full, 0, sizeof ds_full);
    ds_full.dwSize = sizeof ds_full;
    CHECK_EQ(FecDecoderGetStats(dec, &ds_full), 1);
    /* Counters worth comparing: none of the fields below may read 0xA5A5... by chance. */
    CHECK(es_full.qwDatagrams > 0 && ds_full.qwPacketsDuplicated > 0);

    for (i = 0; i < sizeof kProbeSizes / sizeof kProbeSizes[0]; ++i) {
        uint32_t size = kProbeSizes[i];
        memset(probe, 0xA5, sizeof probe);
        memcpy(probe, &size, sizeof size);
        /* Below 8 bytes the call is refused and writes nothing. */
        CHECK_EQ(FecEncoderGetStats(enc, (FecEncoderStats*)(void*)probe), size >= 8 ? 1 : 0);
        check_filled_within(probe, (const unsigned char*)&es_full, sizeof es_full, kEncoderFields,
                            sizeof kEncoderFields / sizeof kEncoderFields[0], size >= 8 ? size : 0);

        memset(probe, 0xA5, sizeof probe);
        memcpy(probe, &size, sizeof size);
        CHECK_EQ(FecDecoderGetStats(dec, (FecDecoderStats*)(void*)probe), size >= 8 ? 1 : 0);
        check_filled_within(probe, (const unsigned char*)&ds_full, sizeof ds_full, kDecoderFields,
                            sizeof kDecoderFields / sizeof kDecoderFields[0], size >= 8 ? size : 0);
    }

    DestroyFecEncoder(enc);
    DestroyFecDecoder(dec);
    capture_free(&capture);
}

/* Frame information for a caller that knows less (or more) of the struct. Each size takes its
 * own frame; what the frame should say is known from how it was sent. */
static void frame_info_fills_what_fits(void) {
    enum { kCount = sizeof kProbeSizes / sizeof kProbeSizes[0] };
    Capture capture;
    FakeClock clock = {70000u, 0};
    IFecEncoder* enc = CreateFecEncoder();
    IFecDecoder* dec = CreateFecDecoder();
    unsigned char probe[SIZE_PROBE_ROOM];
    size_t i;
    REQUIRE(enc != NULL && dec != NULL);
    capture_init(&capture);
    FecEncoderSetSinkFunction(enc, capture_sink, &capture);
    FecEncoderSetClock(enc, fake_clock, &clock);
    FecEncoderInit(enc, 2, 1, 512);
    for (i = 0; i < kCount; ++i) {
        clock.now = 70000u + 10u * (uint32_t)i;
        send_frame(enc, (unsigned)i, 480, 0);
    }
    for (i = 0; i < capture.count; ++i) {
        receive(dec, &capture.items[i]);
    }
    for (i = 0; i < kCount; ++i) {
        uint32_t size = kProbeSizes[i];
        FecFrameInfo full;
        const unsigned char* frame;
        memset(&full, 0, sizeof full);
        full.dwSize = sizeof full;
        full.nFrameLen = 480;
        full.dwTimestamp = 70000u + 10u * (uint32_t)i;
        full.dwFrameNo = (uint32_t)i + 1;
        full.dwFlags = i == 0 ? WYVELLE_FRAME_NEW_STREAM : 0;
        memset(probe, 0xA5, sizeof probe);
        memcpy(probe, &size, sizeof size);
        frame = FecDecoderGetFrameInfo(dec, (FecFrameInfo*)(void*)probe);
        CHECK(frame_matches(frame, 480, (unsigned)i, 480));
        check_filled_within(probe, (const unsigned char*)&full, sizeof full, kInfoFields,
                            sizeof kInfoFields / sizeof kInfoFields[0], size);
    }
    DestroyFecEncoder(enc);
    DestroyFecDecoder(dec);
    capture_free(&capture);
}

/* Options: known ones with values 0 and 1 are taken, anything else is refused. */
typedef struct {
    int decoder;
    int32_t option;
    int32_t value;
    int32_t taken;
} OptionCase;

static const OptionCase kOptionCases[] = {
    {0, WYVELLE_ENC_SHORT_BLOCKS, 0, 1},
    {0, WYVELLE_ENC_SHORT_BLOCKS, 1, 1},
    {0, WYVELLE_ENC_SHORT_BLOCKS, 2, 0},
    {0, WYVELLE_ENC_FRAME_MARKS, 1, 1},
    {0, WYVELLE_ENC_FRAME_MARKS, 0, 1},
    {0, WYVELLE_ENC_FRAME_MARKS, -1, 0},
    {0, WYVELLE_ENC_LARGE_FRAMES, 1, 1},
    {0, WYVELLE_ENC_LARGE_FRAMES, 0, 1},
    {0, WYVELLE_ENC_LARGE_FRAMES, 3, 0},
    {0, WYVELLE_ENC_TRAILER, 1, 1},
    {0, WYVELLE_ENC_TRAILER, 0, 1},
    {0, WYVELLE_ENC_TRAILER, 2, 0},
    {0, WYVELLE_ENC_ORIGINAL_DECODERS, 0, 1},
    {0, WYVELLE_ENC_ORIGINAL_DECODERS, 1, 1},
    {0, WYVELLE_ENC_ORIGINAL_DECODERS, 2, 0},
    {1, WYVELLE_ENC_ORIGINAL_DECODERS, 1, 0}, /* no decoder option */
    {0, WYVELLE_ENC_STREAM_HEADER, 1, 1},
    {0, WYVELLE_ENC_STREAM_HEADER, 0, 1},
    {0, WYVELLE_ENC_STREAM_HEADER, 2, 0},
    {0, 0, 0, 0},
    {0, 11, 1, 0},
    {0, -1, 1, 0},
    {1, WYVELLE_DEC_SHORT_BLOCKS, 0, 1},
    {1, WYVELLE_DEC_SHORT_BLOCKS, 1, 1},
    {1, WYVELLE_DEC_SHORT_BLOCKS, 7, 0},
    {1, WYVELLE_DEC_LARGE_FRAMES, 1, 1},
    {1, WYVELLE_DEC_LARGE_FRAMES, 0, 1},
    {1, WYVELLE_DEC_LARGE_FRAMES, 2, 0},
    {1, 2, 1, 0}, /* the encoder's frame marks are no decoder option */
    {1, WYVELLE_DEC_TRAILER, 1, 1},
    {1, WYVELLE_DEC_TRAILER, 0, 1},
    {1, WYVELLE_DEC_TRAILER, 2, 0},
    {1, WYVELLE_DEC_STREAM_HEADER, 1, 1},
    {1, WYVELLE_DEC_STREAM_HEADER, 0, 1},
    {1, WYVELLE_DEC_STREAM_HEADER, 2, 0},
    {1, 0, 1, 0},
    {1, 10, 0, 0},
};

static void options_taken_and_refused(void) {
    IFecEncoder* enc = CreateFecEncoder();
    IFecDecoder* dec = CreateFecDecoder();
    size_t i;
    REQUIRE(enc != NULL && dec != NULL);
    for (i = 0; i < sizeof kOptionCases / sizeof kOptionCases[0]; ++i) {
        const OptionCase* c = &kOptionCases[i];
        int32_t taken = c->decoder ? FecDecoderSetOption(dec, c->option, c->value)
                                   : FecEncoderSetOption(enc, c->option, c->value);
        if (taken != c->taken) {
            ++g_failures;
            printf("%s option %d value %d: %d, expected %d\n", c->decoder ? "decoder" : "encoder",
                   (int)c->option, (int)c->value, (int)taken, (int)c->taken);
        }
    }
    DestroyFecEncoder(enc);
    DestroyFecDecoder(dec);
}

/* What the options change, seen through the C functions: frame marks carry the frame flag to
 * the receiver, large frames travel as chunks and are joined again only where asked. */
typedef struct {
    int marks;
    int enc_large;
    int dec_large;
    int large_frames_out; /* frames of the large frame that come out: 0, 1 or its chunks */
} MarkCase;

static const MarkCase kMarkCases[] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 2}, {1, 1, 1, 1}};

#define LARGE_LEN 100000

static void options_change_the_stream(void) {
    size_t n;
    for (n = 0; n < sizeof kMarkCases / sizeof kMarkCases[0]; ++n) {
        const MarkCase* c = &kMarkCases[n];
        static const int32_t kFlags[] = {1, 0, 1, 1, 0};
        Capture capture;
        IFecEncoder* enc = CreateFecEncoder();
        IFecDecoder* dec = CreateFecDecoder();
        FecEncoderStats es;
        FecDecoderStats ds;
        FecFrameInfo info;
        const unsigned char* frame;
        size_t i;
        unsigned small = 0;
        unsigned large_pieces = 0;
        size_t large_bytes = 0;
        printf("  marks %d, large frames sent %d, joined %d\n", c->marks, c->enc_large,
               c->dec_large);
        REQUIRE(enc != NULL && dec != NULL);
        capture_init(&capture);
        FecEncoderSetSinkFunction(enc, capture_sink, &capture);
        CHECK_EQ(FecEncoderSetOption(enc, WYVELLE_ENC_FRAME_MARKS, c->marks), 1);
        CHECK_EQ(FecEncoderSetOption(enc, WYVELLE_ENC_LARGE_FRAMES, c->enc_large), 1);
        CHECK_EQ(FecDecoderSetOption(dec, WYVELLE_DEC_LARGE_FRAMES, c->dec_large), 1);
        FecEncoderInit(enc, 8, 4, 512);
        for (i = 0; i < 5; ++i) {
            send_frame(enc, (unsigned)i, 200 + 50 * i, kFlags[i]);
        }
        send_frame(enc, 5, LARGE_LEN, 0);
        send_frame(enc, 6, 333, 0);
        FecEncoderFlush(enc);
        for (i = 0; i < capture.count; ++i) {
            receive(dec, &capture.items[i]);
        }
        /* Out come frames 0 to 4, then the large frame (whole, as its chunks, or not at all),
         * then frame 6. */
        for (;;) {
            init_info(&info);
            frame = FecDecoderGetFrameInfo(dec, &info);
            if (frame == NULL) {
                break;
            }
            if (small < 5) {
                CHECK(frame_matches(frame, info.nFrameLen, small, 200 + 50 * small));
                CHECK_EQ(info.nFrameFlag, c->marks ? kFlags[small] : 0);
                CHECK_EQ(info.dwFlags, small == 0 ? WYVELLE_FRAME_NEW_STREAM : 0);
                ++small;
            } else if (frame_matches(frame, info.nFrameLen, 6, 333)) {
                /* A refused frame still used its number. */
                CHECK_EQ(info.dwLostBefore, c->large_frames_out == 0 ? 1 : 0);
                CHECK_EQ(info.dwFlags, 0);
                ++small;
            } else {
                size_t j;
                int same = info.nFrameLen > 0 &&
                           large_bytes + (size_t)info.nFrameLen <= LARGE_LEN && small == 5;
                for (j = 0; same && j < (size_t)info.nFrameLen; ++j) {
                    same = frame[j] == frame_byte(5, large_bytes + j);
                }
                CHECK(same);
                CHECK_EQ(info.dwLostBefore, 0);
                CHECK_EQ(info.dwFlags, c->dec_large ? WYVELLE_FRAME_LARGE : 0);
                ++large_pieces;
                large_bytes += (size_t)info.nFrameLen;
            }
        }
        CHECK_EQ(small, 6);
        CHECK_EQ(large_pieces, c->large_frames_out);
        CHECK_EQ(large_bytes, c->large_frames_out == 0 ? 0 : LARGE_LEN);

        memset(&es, 0, sizeof es);
        es.dwSize = sizeof es;
        CHECK_EQ(FecEncoderGetStats(enc, &es), 1);
        CHECK_EQ(es.qwFramesRefused, c->enc_large ? 0 : 1);
        CHECK_EQ(es.qwLargeFrames, c->enc_large ? 1 : 0);
        memset(&ds, 0, sizeof ds);
        ds.dwSize = sizeof ds;
        CHECK_EQ(FecDecoderGetStats(dec, &ds), 1);
        CHECK_EQ(ds.qwFramesDelivered, 6 + c->large_frames_out);
        CHECK_EQ(ds.qwLargeFramesDropped, 0);

        DestroyFecEncoder(enc);
        DestroyFecDecoder(dec);
        capture_free(&capture);
    }
}

/* Close and Init through the C functions; a sink function replaced or removed. */
static void close_init_and_sinks(void) {
    Capture first;
    Capture second;
    IFecEncoder* enc = CreateFecEncoder();
    IFecDecoder* dec = CreateFecDecoder();
    FecEncoderStats es;
    FecDecoderStats ds;
    int32_t len = -1;
    uint32_t ts = 0;
    const unsigned char* frame;
    REQUIRE(enc != NULL && dec != NULL);
    capture_init(&first);
    capture_init(&second);

    CHECK_EQ(FecDecoderInit(dec), 1);
    FecEncoderSetSinkFunction(enc, capture_sink, &first);
    FecEncoderInit(enc, 1, 1, 512);
    send_frame(enc, 0, 480, 0);
    CHECK_EQ(first.count, 1);

    /* A closed encoder refuses frames and sends nothing until it is configured again. */
    FecEncoderClose(enc);
    send_frame(enc, 1, 480, 0);
    CHECK_EQ(first.count, 1);
    memset(&es, 0, sizeof es);
    es.dwSize = sizeof es;
    CHECK_EQ(FecEncoderGetStats(enc, &es), 1);
    CHECK_EQ(es.qwFramesRefused, 1);
    CHECK_EQ(es.qwFramesTaken, 1);
    FecEncoderInit(enc, 1, 1, 512);

    /* A new sink function takes over; null removes it, and the encoder still runs. */
    FecEncoderSetSinkFunction(enc, capture_sink, &second);
    send_frame(enc, 2, 480, 0);
    CHECK_EQ(first.count, 1);
    CHECK_EQ(second.count, 1);
    FecEncoderSetSinkFunction(enc, NULL, NULL);
    send_frame(enc, 3, 480, 0);
    CHECK_EQ(first.count, 1);
    CHECK_EQ(second.count, 1);

    /* The decoder takes the first datagram; closed, it drops the next; started again, it takes
     * a new stream. */
    receive(dec, &first.items[0]);
    frame = FecDecoderGetFrame(dec, &len, &ts);
    CHECK(frame_matches(frame, len, 0, 480));
    FecDecoderClose(dec);
    receive(dec, &second.items[0]);
    CHECK(FecDecoderGetFrame(dec, &len, &ts) == NULL);
    memset(&ds, 0, sizeof ds);
    ds.dwSize = sizeof ds;
    CHECK_EQ(FecDecoderGetStats(dec, &ds), 1);
    CHECK_EQ(ds.qwDatagrams, 2);
    CHECK_EQ(ds.qwPacketsRefused, 1);
    CHECK_EQ(FecDecoderInit(dec), 1);
    receive(dec, &second.items[0]);
    frame = FecDecoderGetFrame(dec, &len, &ts);
    CHECK(frame_matches(frame, len, 2, 480));

    DestroyFecEncoder(enc);
    DestroyFecDecoder(dec);
    capture_free(&first);
    capture_free(&second);
}

/* A shared key through the C functions: every datagram grows by the MAC, a decoder with the key
 * delivers every frame and drops what was made under another key, a decoder without the key
 * ignores the trailer, and keys of another length are refused. */
static void keyed_stream(void) {
    enum { kFrames = 40 };
    static const unsigned char kKey[WYVELLE_KEY_SIZE] = {1, 2,  3,  4,  5,  6,  7,  8,
                                                         9, 10, 11, 12, 13, 14, 15, 16};
    static const unsigned char kOtherKey[WYVELLE_KEY_SIZE] = {16, 15, 14, 13, 12, 11, 10, 9,
                                                              8,  7,  6,  5,  4,  3,  2,  1};
    Capture capture;
    Capture forged;
    IFecEncoder* enc = CreateFecEncoder();
    IFecEncoder* forger = CreateFecEncoder();
    IFecDecoder* keyed = CreateFecDecoder();
    IFecDecoder* plain = CreateFecDecoder();
    FecEncoderStats es;
    FecDecoderStats ds;
    size_t i;
    unsigned next_keyed = 0;
    unsigned next_plain = 0;
    REQUIRE(enc != NULL && forger != NULL && keyed != NULL && plain != NULL);
    capture_init(&capture);
    capture_init(&forged);
    CHECK_EQ(FecEncoderSetKey(enc, kKey, WYVELLE_KEY_SIZE - 1), 0);
    CHECK_EQ(FecEncoderSetKey(enc, kKey, WYVELLE_KEY_SIZE), 1);
    CHECK_EQ(FecEncoderSetKey(forger, kOtherKey, WYVELLE_KEY_SIZE), 1);
    CHECK_EQ(FecDecoderSetKey(keyed, kKey, WYVELLE_KEY_SIZE + 1), 0);
    CHECK_EQ(FecDecoderSetKey(keyed, kKey, WYVELLE_KEY_SIZE), 1);
    FecEncoderSetSinkFunction(enc, capture_sink, &capture);
    FecEncoderSetSinkFunction(forger, capture_sink, &forged);
    FecEncoderInit(enc, 8, 4, 512);
    FecEncoderInit(forger, 8, 4, 512);
    for (i = 0; i < kFrames; ++i) {
        send_frame(enc, (unsigned)i, 700, 0);
        send_frame(forger, (unsigned)i + 1000u, 700, 0);
    }
    FecEncoderFlush(enc);
    FecEncoderFlush(forger);
    for (i = 0; i < capture.count; ++i) {
        const int32_t len = capture.items[i].len - WYVELLE_MAC_TRAILER;
        CHECK(len == DATAGRAM_ALONE || len == HEADER_SIZE + 2 * FEC_PACKET_SIZE);
    }
    memset(&es, 0, sizeof es);
    es.dwSize = sizeof es;
    CHECK_EQ(FecEncoderGetStats(enc, &es), 1);
    CHECK_EQ(es.qwTrailerBytes, (uint64_t)capture.count * WYVELLE_MAC_TRAILER);

    for (i = 0; i < capture.count; ++i) {
        const unsigned char* frame;
        int32_t len = 0;
        uint32_t ts = 0;
        if (i < forged.count) {
            receive(keyed, &forged.items[i]);
        }
        receive(keyed, &capture.items[i]);
        receive(plain, &capture.items[i]);
        while ((frame = FecDecoderGetFrame(keyed, &len, &ts)) != NULL) {
            CHECK(frame_matches(frame, len, next_keyed, 700));
            ++next_keyed;
        }
        while ((frame = FecDecoderGetFrame(plain, &len, &ts)) != NULL) {
            CHECK(frame_matches(frame, len, next_plain, 700));
            ++next_plain;
        }
    }
    CHECK_EQ(next_keyed, kFrames);
    CHECK_EQ(next_plain, kFrames);
    memset(&ds, 0, sizeof ds);
    ds.dwSize = sizeof ds;
    CHECK_EQ(FecDecoderGetStats(keyed, &ds), 1);
    CHECK_EQ(ds.qwTrailerBad, forged.count < capture.count ? forged.count : capture.count);
    CHECK_EQ(ds.qwTrailerMissing, 0);
    CHECK_EQ(ds.qwPacketsRefused, 0);

    DestroyFecEncoder(enc);
    DestroyFecEncoder(forger);
    DestroyFecDecoder(keyed);
    DestroyFecDecoder(plain);
    capture_free(&capture);
    capture_free(&forged);
}

/* ---- Driver ---- */

/* The report of a stream with the stream header, from C: the losses by their runs once the stream
 * has moved 512 datagrams past them, the model fitted to them and a code chosen for them. Frames
 * of 480 bytes fill a unit each, so datagram i carries frame i, and those of a block's first two
 * data packets the parity of the block before. */
static void link_report_and_choice(void) {
    enum { kFrames = 800 };
    static const size_t kLost[] = {10, 11, 12, 100, 200, 201};
    Capture capture;
    IFecEncoder* enc = CreateFecEncoder();
    IFecDecoder* dec = CreateFecDecoder();
    FakeClock clock = {5000, 0};
    FecLinkReport report;
    FecLinkModel model;
    FecLossPrediction prediction;
    FecCodeLimits limits;
    FecCodeChoice choice;
    size_t i, j;
    uint64_t received = 0;
    double want;
    int32_t len;
    uint32_t ts;
    REQUIRE(enc != NULL && dec != NULL);
    capture_init(&capture);
    FecEncoderSetSinkFunction(enc, capture_sink, &capture);
    CHECK_EQ(FecEncoderSetOption(enc, WYVELLE_ENC_STREAM_HEADER, 1), 1);
    CHECK_EQ(FecDecoderSetOption(dec, WYVELLE_DEC_STREAM_HEADER, 1), 1);
    FecDecoderSetClock(dec, fake_clock, &clock);
    FecEncoderInit(enc, 4, 2, 512);
    for (i = 0; i < kFrames; ++i) {
        send_frame(enc, (unsigned)i, 480, 0);
    }
    REQUIRE(capture.count == kFrames);

    memset(&report, 0, sizeof report);
    report.dwSize = sizeof report;
    CHECK_EQ(FecDecoderGetReport(dec, &report), 1);
    CHECK_EQ(report.dwIntervalMs, 0);
    CHECK_EQ(report.qwDatagrams, 0);
    for (i = 0; i < capture.count; ++i) {
        int lost = 0;
        for (j = 0; j < sizeof kLost / sizeof kLost[0]; ++j) {
            lost |= kLost[j] == i;
        }
        if (!lost) {
            receive(dec, &capture.items[i]);
            ++received;
        }
        while (FecDecoderGetFrame(dec, &len, &ts) != NULL) {
        }
    }
    clock.now += 1250;
    CHECK_EQ(FecDecoderGetReport(dec, &report), 1);
    CHECK_EQ(report.dwIntervalMs, 1250);
    CHECK_EQ(report.qwDatagrams, received);
    CHECK_EQ(report.qwLost, 6);
    CHECK_EQ(report.qwBursts1, 1);
    CHECK_EQ(report.qwBursts2, 1);
    CHECK_EQ(report.qwBursts3To4, 1);
    CHECK_EQ(report.qwBursts5To8 + report.qwBursts65Up, 0);
    /* Datagrams 10 to 12 took three packets of block 2 (two of its data, one of its parity in
     * front of block 3's first), one more than its parity repairs; the other losses were
     * repaired. */
    CHECK_EQ(report.qwFramesDelivered, kFrames - 2);
    CHECK_EQ(report.qwFramesDropped, 2);
    CHECK_EQ(report.qwPacketsGivenUp, 2);
    CHECK_EQ(report.qwPacketsRebuilt, 4);

    /* The maximum-likelihood Gilbert channel: 3 runs over 6 losses and the datagrams received. */
    memset(&model, 0, sizeof model);
    model.dwSize = sizeof model;
    CHECK_EQ(FecFitLinkModel(&report, &model), 1);
    CHECK(model.dR == 0.5);
    /* Within a rounding: 32-bit x86 may divide in wider registers than it stores. */
    want = 3.0 / (double)received;
    CHECK(model.dP > want * (1 - 1e-12) && model.dP < want * (1 + 1e-12));
    CHECK(model.dBadLoss == 1.0 && model.dGoodLoss == 0.0);

    memset(&prediction, 0, sizeof prediction);
    prediction.dwSize = sizeof prediction;
    CHECK_EQ(FecPredictLoss(&model, 4, 2, 1, 1.0, &prediction), 1);
    CHECK(prediction.dLinkLoss > 0.0074 && prediction.dLinkLoss < 0.0076);
    CHECK(prediction.dPacketLoss > 0.0 && prediction.dPacketLoss < prediction.dLinkLoss);
    CHECK_EQ(FecPredictLoss(&model, 4, 33, 1, 1.0, &prediction), 0);
    CHECK_EQ(FecPredictLoss(&model, 4, 2, 9, 1.0, &prediction), 0);

    /* No limits: every default. A limit out of range refuses the choice. */
    memset(&choice, 0, sizeof choice);
    choice.dwSize = sizeof choice;
    CHECK_EQ(FecChooseCode(&report, NULL, &choice), 1);
    CHECK_EQ(choice.nMeetsTarget, 1);
    CHECK(choice.dFrameLoss <= 0.01);
    CHECK_EQ(choice.nDepth, 1);
    memset(&limits, 0, sizeof limits);
    limits.dwSize = sizeof limits;
    limits.dTarget = 0.01;
    limits.nMaxDepth = 9;
    CHECK_EQ(FecChooseCode(&report, &limits, &choice), 0);

    /* Nothing arrived since: an empty interval, and nothing to fit. */
    clock.now += 1000;
    CHECK_EQ(FecDecoderGetReport(dec, &report), 1);
    CHECK_EQ(report.dwIntervalMs, 1000);
    CHECK_EQ(report.qwDatagrams, 0);
    CHECK_EQ(report.qwLost, 0);
    CHECK_EQ(FecFitLinkModel(&report, &model), 0);

    DestroyFecEncoder(enc);
    DestroyFecDecoder(dec);
    capture_free(&capture);
}

typedef struct {
    const char* name;
    void (*run)(void);
} Case;

static const Case kCases[] = {
    {"null_handles", null_handles},
    {"default_and_fake_clocks", default_and_fake_clocks},
    {"stream_with_repairable_losses", stream_with_repairable_losses},
    {"lost_frames_are_counted", lost_frames_are_counted},
    {"encoder_latency_flush_and_poll", encoder_latency_flush_and_poll},
    {"decoder_latency_gives_up_a_gap", decoder_latency_gives_up_a_gap},
    {"stats_fill_what_fits", stats_fill_what_fits},
    {"frame_info_fills_what_fits", frame_info_fills_what_fits},
    {"options_taken_and_refused", options_taken_and_refused},
    {"options_change_the_stream", options_change_the_stream},
    {"close_init_and_sinks", close_init_and_sinks},
    {"keyed_stream", keyed_stream},
    {"link_report_and_choice", link_report_and_choice},
};

static int run_case(const Case* c) {
    int before = g_failures;
    printf("[ RUN  ] %s\n", c->name);
    c->run();
    printf("[ %s ] %s\n", g_failures == before ? " OK " : "FAIL", c->name);
    fflush(stdout);
    return g_failures == before;
}

int main(int argc, char** argv) {
    const size_t count = sizeof kCases / sizeof kCases[0];
    size_t i;
    int a;
    if (argc == 1) {
        for (i = 0; i < count; ++i) {
            run_case(&kCases[i]);
        }
    }
    for (a = 1; a < argc; ++a) {
        for (i = 0; i < count && strcmp(argv[a], kCases[i].name) != 0; ++i) {
        }
        if (i == count) {
            printf("unknown case %s\n", argv[a]);
            return 2;
        }
        run_case(&kCases[i]);
    }
    if (g_failures != 0) {
        printf("%d check(s) failed\n", g_failures);
        return 1;
    }
    return 0;
}
