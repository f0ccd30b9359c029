#pragma once

// The decoder object with its extension's methods, a clock the test moves, and frames taken with
// their information.

#include "Harness.h"
#include "StreamHarness.h"

#include "receiver/FecDecoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace wyt::ext {

// A millisecond clock that moves only when told; counts how often the decoder reads it.
struct FakeClock {
    std::uint32_t now = 100000;
    int reads = 0;
    static std::uint32_t WYVELLE_CALL Read(void* context) {
        FakeClock* self = static_cast<FakeClock*>(context);
        ++self->reads;
        return self->now;
    }
};

struct DecoderDeleter {
    void operator()(CFecDecoder* d) const { DestroyFecDecoder(d); }
};
using DecoderPtr = std::unique_ptr<CFecDecoder, DecoderDeleter>;

inline DecoderPtr MakeDecoder(FakeClock* clock = nullptr, std::uint32_t latency = 0) {
    DecoderPtr d(static_cast<CFecDecoder*>(CreateFecDecoder()));
    if (clock != nullptr) {
        d->SetClock(&FakeClock::Read, clock);
    }
    if (latency != 0) {
        d->SetLatency(latency);
    }
    return d;
}

struct OutFrame {
    Bytes data;
    FecFrameInfo info{};
};

inline void Feed(CFecDecoder* d, const Bytes& datagram) {
    d->OnRecvFecData(datagram.data(), static_cast<uint32_t>(datagram.size()));
}

// Every frame ready now, through GetFrameInfo.
inline std::vector<OutFrame> TakeAll(CFecDecoder* d) {
    std::vector<OutFrame> out;
    for (;;) {
        OutFrame f;
        f.info.dwSize = sizeof f.info;
        const unsigned char* p = d->GetFrameInfo(&f.info);
        if (p == nullptr) {
            EXPECT_EQ(f.info.nFrameLen, 0);
            break;
        }
        f.data.assign(p, p + f.info.nFrameLen);
        out.push_back(std::move(f));
    }
    return out;
}

// Frames of 499 bytes fill one unit each: sent one after the other, frame s (from 0) is data
// packet s of its stream. The serial leads the bytes, as in the stream harness.
inline Bytes UnitFrame(std::uint32_t serial) {
    return stream::FrameBytes(serial, 499);
}

inline FecDecoderStats Stats(CFecDecoder* d) {
    FecDecoderStats s{};
    s.dwSize = sizeof s;
    EXPECT_EQ(d->GetStats(&s), 1);
    return s;
}

} // namespace wyt::ext
