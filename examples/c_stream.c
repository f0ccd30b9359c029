/*
 * lossy_stream in C: sends frames through an in-process channel that loses, reorders and
 * repeats datagrams, using only the C functions of the library, and prints what arrived.
 *
 *   c_stream [frames] [loss percent] [k] [m] [seed]
 *
 * The defaults send 400 frames of 100 to 4000 bytes with k = 8, m = 4 and 10 % loss.
 */
#include <wyvelle/wyvelle.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    unsigned char* data;
    int32_t len;
} Datagram;

/* The sink function's context: everything the encoder sent, in order. */
typedef struct {
    Datagram* items;
    size_t count;
    size_t capacity;
} Channel;

static int32_t WYVELLE_CALL channel_sink(void* context, const unsigned char* data, int32_t len) {
    Channel* channel = (Channel*)context;
    Datagram* d;
    if (channel->count == channel->capacity) {
        size_t capacity = channel->capacity == 0 ? 256 : 2 * channel->capacity;
        Datagram* items = (Datagram*)realloc(channel->items, capacity * sizeof *items);
        if (items == NULL) {
            return 0; /* out of memory: the datagram is lost, as on a real network */
        }
        channel->items = items;
        channel->capacity = capacity;
    }
    d = &channel->items[channel->count];
    d->data = (unsigned char*)malloc((size_t)len);
    if (d->data == NULL) {
        return 0;
    }
    memcpy(d->data, data, (size_t)len);
    d->len = len;
    ++channel->count;
    return len;
}

static uint32_t next_random(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

/* Frame i: its number in the first four bytes, then bytes any receiver can recompute. */
static unsigned char frame_byte(uint32_t number, size_t pos) {
    if (pos < 4) {
        return (unsigned char)(number >> (8 * pos));
    }
    return (unsigned char)(number * 29u + (uint32_t)pos * 11u);
}

static int arg(int argc, char** argv, int index, int fallback) {
    return argc > index ? atoi(argv[index]) : fallback;
}

int main(int argc, char** argv) {
    const int frames = arg(argc, argv, 1, 400);
    const int loss_percent = arg(argc, argv, 2, 10);
    const int k = arg(argc, argv, 3, 8);
    const int m = arg(argc, argv, 4, 4);
    uint32_t rng = (uint32_t)arg(argc, argv, 5, 1);
    const uint32_t seed = rng;
    Channel channel = {NULL, 0, 0};
    IFecEncoder* encoder = CreateFecEncoder();
    IFecDecoder* decoder = CreateFecDecoder();
    size_t* lengths = (size_t*)calloc(frames > 0 ? (size_t)frames : 1, sizeof *lengths);
    unsigned char* buffer = (unsigned char*)malloc(6 + 4000);
    size_t bytes_sent = 0;
    size_t bytes_received = 0;
    size_t i;
    int whole = 0;
    int damaged = 0;
    int lost_datagrams = 0;
    unsigned long lost_frames = 0;
    FecDecoderStats stats;

    if (encoder == NULL || decoder == NULL || lengths == NULL || buffer == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    FecEncoderSetSinkFunction(encoder, channel_sink, &channel);
    FecEncoderInit(encoder, k, m, 512);

    for (i = 0; i < (size_t)frames; ++i) {
        size_t j;
        lengths[i] = 100 + next_random(&rng) % 3900;
        /* The encoder writes a piece header into the 6 bytes in front of the frame. */
        for (j = 0; j < lengths[i]; ++j) {
            buffer[6 + j] = frame_byte((uint32_t)i, j);
        }
        FecEncoderSendFrame(encoder, buffer + 6, (int32_t)lengths[i], 0);
        bytes_sent += lengths[i];
    }
    /* Sends what the encoder still holds: the last partial unit and its block's parity. */
    FecEncoderFlush(encoder);

    /* The channel: loss, an occasional duplicate, and neighbours that swap places. */
    for (i = 0; i < channel.count; ++i) {
        const Datagram* d;
        if (i + 1 < channel.count && next_random(&rng) % 20 == 0) {
            /* The next datagram overtakes this one. */
            Datagram t = channel.items[i];
            channel.items[i] = channel.items[i + 1];
            channel.items[i + 1] = t;
        }
        d = &channel.items[i];
        if ((int)(next_random(&rng) % 100) < loss_percent) {
            ++lost_datagrams;
            continue;
        }
        FecDecoderReceive(decoder, d->data, (uint32_t)d->len);
        if (next_random(&rng) % 50 == 0) {
            FecDecoderReceive(decoder, d->data, (uint32_t)d->len);
        }
        for (;;) {
            FecFrameInfo info;
            const unsigned char* frame;
            uint32_t number = 0;
            size_t j;
            int same;
            info.dwSize = sizeof info;
            frame = FecDecoderGetFrameInfo(decoder, &info);
            if (frame == NULL) {
                break;
            }
            for (j = 0; j < 4 && j < (size_t)info.nFrameLen; ++j) {
                number |= (uint32_t)frame[j] << (8 * j);
            }
            same = number < (uint32_t)frames && lengths[number] == (size_t)info.nFrameLen;
            for (j = 0; same && j < (size_t)info.nFrameLen; ++j) {
                same = frame[j] == frame_byte(number, j);
            }
            same ? ++whole : ++damaged;
            lost_frames += info.dwLostBefore;
            bytes_received += (size_t)info.nFrameLen;
        }
    }

    stats.dwSize = sizeof stats;
    FecDecoderGetStats(decoder, &stats);
    printf("k=%d m=%d loss=%d%% seed=%u\n", k, m, loss_percent, (unsigned)seed);
    printf("sent:     %d frames, %lu bytes, %lu datagrams\n", frames, (unsigned long)bytes_sent,
           (unsigned long)channel.count);
    printf("channel:  %d datagrams lost\n", lost_datagrams);
    printf("arrived:  %d whole frames (%.1f %%), %lu bytes, %d damaged, %lu lost\n", whole,
           frames > 0 ? 100.0 * whole / frames : 0.0, (unsigned long)bytes_received, damaged,
           lost_frames);
    printf("decoder:  %lu packets rebuilt, %lu given up, %lu duplicates dropped\n",
           (unsigned long)stats.qwPacketsRebuilt, (unsigned long)stats.qwPacketsGivenUp,
           (unsigned long)stats.qwPacketsDuplicated);

    DestroyFecEncoder(encoder);
    DestroyFecDecoder(decoder);
    for (i = 0; i < channel.count; ++i) {
        free(channel.items[i].data);
    }
    free(channel.items);
    free(lengths);
    free(buffer);
    return damaged == 0 ? 0 : 1;
}
