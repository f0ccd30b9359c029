#pragma once

// The encoder's extension calls as the static library has them, methods of CFecEncoder behind
// every IFecEncoder that CreateFecEncoder returns, and what tests of them share: a clock moved by
// hand, stream helpers and the parity of a block by the reference code.

#include "../fec/Reference.h"
#include "Harness.h"
#include "sender/FecEncoder.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace wyt {

inline CFecEncoder* Ext(IFecEncoder* enc) {
    return static_cast<CFecEncoder*>(enc);
}

// A millisecond clock that moves only when the test moves it.
struct FakeClock {
    std::uint32_t now = 1000;
    static std::uint32_t WYVELLE_CALL Read(void* context) {
        return static_cast<FakeClock*>(context)->now;
    }
};

struct EncoderDeleter {
    void operator()(IFecEncoder* e) const { DestroyFecEncoder(e); }
};
using EncoderPtr = std::unique_ptr<IFecEncoder, EncoderDeleter>;

// A configured encoder on the test's sink and clock. It sends every parity packet once, as for
// decoders of this library, which is what the flush and bound tests check; what the default
// does for original decoders is EncoderOriginalTest.cpp's.
inline EncoderPtr MakeClockedEncoder(IFecSink* sink, int k, int m, FakeClock* clock) {
    EncoderPtr enc(CreateFecEncoder());
    enc->SetFecSink(sink);
    Ext(enc.get())->SetOption(WYVELLE_ENC_ORIGINAL_DECODERS, 0);
    Ext(enc.get())->SetClock(&FakeClock::Read, clock);
    enc->InitFecEnc(k, m, 512);
    return enc;
}

inline void SendFrame(IFecEncoder* enc, const Bytes& frame, int flag = 0) {
    FrameBuffer buf(frame);
    enc->SendFrameData(buf.data(), static_cast<int32_t>(frame.size()), flag);
}

inline FecEncoderStats StatsOf(IFecEncoder* enc) {
    FecEncoderStats s{};
    s.dwSize = sizeof s;
    Ext(enc)->GetStats(&s);
    return s;
}

// The parity packets a block sends with v of its k data packets, closed short with its zero
// units home (WYVELLE_ENC_ALL_PARITY 0): as many per data packet as a full block has, m * v / k
// rounded up, but at least 1. A full block sends all m.
inline int SizedParity(int k, int m, int v) {
    return v >= k ? m : std::max(1, (m * v + k - 1) / k);
}

// Bits 2 to 7 of datagram byte 3: the data count of a block closed short, else 0.
inline int ShortCount(const Bytes& datagram) {
    return datagram[3] >> 2;
}

inline bool IsLoneParity(const Datagram& g) {
    return g.packets.size() == 1 && g.packets[0].IsParity();
}

// The m parity rows of a block of k data payloads of equal length, every byte column taken as a
// codeword of the reference code, data packet 0 first.
inline std::vector<Bytes> ReferenceParity(const std::vector<Bytes>& data, int m) {
    const std::size_t len = data.at(0).size();
    std::vector<Bytes> rows(static_cast<std::size_t>(m), Bytes(len, 0));
    const std::vector<std::uint8_t> generator = ref::Generator(m);
    std::vector<std::uint8_t> column(data.size());
    for (std::size_t j = 0; j < len; ++j) {
        for (std::size_t i = 0; i < data.size(); ++i) {
            column[i] = data[i][j];
        }
        const std::vector<std::uint8_t> parity = ref::Parity(column, generator);
        for (int t = 0; t < m; ++t) {
            rows[static_cast<std::size_t>(t)][j] = parity[static_cast<std::size_t>(t)];
        }
    }
    return rows;
}

} // namespace wyt
