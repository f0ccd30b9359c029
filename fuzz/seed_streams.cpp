// Writes the decoder harness's seed corpus: real encoder output in the harness's record format,
// with losses, reordering, duplicates, damage, shape changes and restarts, so that fuzzing starts
// from inputs that reach block recovery and frame rebuilding.
//   seed_streams <output directory>
#include <wyvelle/wyvelle.h>

#include "CollectingSink.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Datagrams of a stream of frames with the given sizes; a frame flag of 1 on the last pushes
// out the open unit.
std::vector<Bytes> Stream(int k, int m, const std::vector<int>& sizes, std::uint32_t seed,
                          bool header = false, const std::uint8_t* key = nullptr) {
    CollectingSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    enc->SetFecSink(&sink);
    FecEncoderSetOption(enc, WYVELLE_ENC_STREAM_HEADER, header ? 1 : 0);
    FecEncoderSetKey(enc, key, WYVELLE_KEY_SIZE);
    enc->InitFecEnc(k, m, 512);
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        Bytes buf(sizes[i] + 6);
        for (auto& b : buf) {
            b = static_cast<std::uint8_t>(rng());
        }
        enc->SendFrameData(buf.data() + 6, sizes[i], i + 1 == sizes.size() ? 1 : 0);
    }
    Bytes tail(6);
    enc->SendFrameData(tail.data() + 6, 0, 1);
    DestroyFecEncoder(enc);
    return sink.datagrams;
}

class Seed {
public:
    void Datagram(const Bytes& d) {
        out_.push_back(0x00);
        out_.push_back(static_cast<std::uint8_t>(d.size()));
        out_.push_back(static_cast<std::uint8_t>(d.size() >> 8));
        out_.insert(out_.end(), d.begin(), d.end());
    }
    // A datagram record the harness passes on as it is, whatever trailer it appends to others.
    void RawDatagram(const Bytes& d) {
        out_.push_back(0x70);
        out_.push_back(static_cast<std::uint8_t>(d.size()));
        out_.push_back(static_cast<std::uint8_t>(d.size() >> 8));
        out_.insert(out_.end(), d.begin(), d.end());
    }
    void Take() { out_.push_back(0xE3); }
    void TakeAll() { out_.push_back(0xFF); }
    void Again(int back) {
        out_.push_back(0xF8);
        out_.push_back(static_cast<std::uint8_t>(back));
    }
    void Code(std::uint8_t c) { out_.push_back(c); }
    void Write(const std::string& dir, const std::string& name) const {
        std::ofstream(dir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(out_.data()), out_.size());
        std::printf("%s: %zu bytes\n", name.c_str(), out_.size());
    }

private:
    Bytes out_;
};

std::vector<int> Sizes(std::mt19937& rng, int count, int lo, int hi) {
    std::vector<int> s(count);
    for (auto& v : s) {
        v = lo + static_cast<int>(rng() % (hi - lo + 1));
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: seed_streams <output directory>\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::mt19937 rng(7);

    struct Plan {
        const char* name;
        int k, m;
        std::vector<int> sizes;
        int lossEvery;  // drop every n-th datagram (0: none)
        bool reorder;   // swap neighbours
        bool duplicate; // send some datagrams twice
        bool damage;    // change a payload byte in some datagrams
    };
    const std::vector<Plan> plans = {
        {"lossless_k4_m2", 4, 2, Sizes(rng, 12, 1, 2500), 0, false, false, false},
        {"loss_k4_m2", 4, 2, Sizes(rng, 12, 1, 2500), 5, false, false, false},
        {"loss_k2_m4", 2, 4, Sizes(rng, 10, 400, 1500), 3, false, false, false},
        {"reorder_dup_k8_m3", 8, 3, Sizes(rng, 10, 10, 3000), 7, true, true, false},
        {"loss_k1_m1", 1, 1, Sizes(rng, 8, 1, 900), 2, false, false, false},
        {"loss_k16_m16", 16, 16, Sizes(rng, 6, 1000, 4000), 3, false, false, false},
        {"damage_k6_m4", 6, 4, Sizes(rng, 10, 200, 2000), 0, false, false, true},
        {"tiny_frames_k3_m1", 3, 1, Sizes(rng, 60, 1, 40), 4, false, false, false},
        {"big_frame_k8_m4", 8, 4, {60000, 100}, 9, false, false, false},
    };
    for (const Plan& p : plans) {
        const std::vector<Bytes> ds = Stream(p.k, p.m, p.sizes, 11);
        std::vector<Bytes> sent;
        for (std::size_t i = 0; i < ds.size(); ++i) {
            if (p.lossEvery && i % p.lossEvery == 1) {
                continue;
            }
            Bytes d = ds[i];
            if (p.damage && i % 4 == 2) {
                d[d.size() - 100] ^= 0x5A;
            }
            sent.push_back(d);
            if (p.duplicate && i % 5 == 0) {
                sent.push_back(d);
            }
        }
        if (p.reorder) {
            for (std::size_t i = 1; i + 1 < sent.size(); i += 3) {
                std::swap(sent[i], sent[i + 1]);
            }
        }
        Seed s;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            s.Datagram(sent[i]);
            if (i % 3 == 2) {
                s.Take();
            }
        }
        s.TakeAll();
        s.Write(dir, p.name);
    }

    // The parity count changes in the middle: the decoder starts a fresh engine.
    {
        const auto a = Stream(4, 2, {700, 1300, 90}, 1);
        const auto b = Stream(4, 3, {1500, 40, 600}, 2);
        Seed s;
        for (std::size_t i = 0; i < a.size(); ++i) {
            s.Datagram(a[i]);
        }
        s.Take();
        for (std::size_t i = 0; i < b.size(); ++i) {
            s.Datagram(b[i]);
            if (i == 1) {
                s.Datagram(a.back()); // a straggler of the old stream
            }
        }
        s.TakeAll();
        s.Write(dir, "shape_change");
    }
    // Short, truncated and garbage datagrams between good ones.
    {
        const auto a = Stream(3, 2, {800, 50, 1200, 333}, 3);
        Seed s;
        s.Datagram(Bytes{3, 0, 0, 1});
        for (std::size_t i = 0; i < a.size(); ++i) {
            s.Datagram(a[i]);
            Bytes cut(a[i].begin(), a[i].begin() + std::min<std::size_t>(a[i].size(), 520 - i));
            s.Datagram(cut);
            Bytes longer = a[i];
            longer.resize(a[i].size() + 515, 0xA5);
            if (i == 2) {
                s.Datagram(longer);
            }
            Bytes junk(521 + i * 100);
            for (auto& b : junk) {
                b = static_cast<std::uint8_t>(rng());
            }
            junk[4] = 2;
            s.Datagram(junk);
            s.Take();
        }
        s.TakeAll();
        s.Write(dir, "garbage_between");
    }
    // Closing and restarting the decoder in the middle of a stream.
    {
        const auto a = Stream(5, 2, Sizes(rng, 8, 100, 2000), 4);
        Seed s;
        for (std::size_t i = 0; i < a.size(); ++i) {
            s.Datagram(a[i]);
            if (i == 4) {
                s.Code(0xFD); // close: the next datagrams find no engine
            }
            if (i == 7) {
                s.Code(0xFC); // init again
            }
            if (i == 10) {
                s.Code(0xFE); // a new decoder object
            }
            s.Take();
        }
        s.TakeAll();
        s.Write(dir, "close_restart");
    }
    // Old packets again after their blocks were delivered: the late filter, and every ninth
    // admitted.
    {
        const auto a = Stream(2, 1, Sizes(rng, 8, 300, 900), 5);
        Seed s;
        for (std::size_t i = 0; i < a.size(); ++i) {
            s.Datagram(a[i]);
        }
        s.Take();
        for (int r = 0; r < 20; ++r) {
            s.Again(static_cast<int>(a.size()) - 1 - r % 4);
        }
        s.TakeAll();
        s.Write(dir, "late_repeats");
    }
    // Trailers: a checksummed stream with damage after signing (the harness signs datagram
    // records, then a changed copy of one is replayed), and a keyed stream whose key is rotated
    // the documented way, receiver first, with unsigned and foreign datagrams in between.
    {
        const auto a = Stream(4, 2, Sizes(rng, 12, 200, 1500), 6);
        Seed s;
        s.Code(0xF4);
        s.Code(0x05); // the decoder wants the checksum, the harness appends it
        for (std::size_t i = 0; i < a.size(); ++i) {
            s.Datagram(a[i]);
            if (i % 5 == 3) {
                s.Code(0xF9); // the one before, one byte changed
                s.Code(0);
                s.Code(static_cast<std::uint8_t>(i * 37));
                s.Code(static_cast<std::uint8_t>(i));
                s.Code(0x5A);
            }
            s.Take();
        }
        s.TakeAll();
        s.Write(dir, "trailer_crc_damage");
    }
    {
        const auto a = Stream(8, 4, Sizes(rng, 30, 100, 1800), 7);
        Seed s;
        s.Code(0xF4);
        s.Code(0x0A); // key A at both ends
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (i == a.size() / 3) {
                s.Code(0xF4);
                s.Code(0x0B); // the decoder gets key B and keeps A
            }
            if (i == a.size() / 2) {
                s.Code(0xF4);
                s.Code(0x0F); // the sender switches to B
            }
            s.Datagram(a[i]);
            if (i % 7 == 2) {
                s.RawDatagram(a[i]); // no trailer
            }
            s.Take();
        }
        s.TakeAll();
        s.Write(dir, "trailer_key_rotation");
    }
    // The stream header: a stream, a restart under a new identity with the old one's stragglers
    // and replays after it, losses and copies; then the same keyed, with datagrams of another
    // key and without the header in between.
    {
        const auto a = Stream(8, 4, Sizes(rng, 25, 100, 1500), 8, true);
        const auto b = Stream(4, 2, Sizes(rng, 15, 100, 900), 9, true);
        Seed s;
        s.Code(0xF4);
        s.Code(0x10); // the decoder wants the header (with its checksum)
        for (std::size_t i = 0; i + 2 < a.size(); ++i) {
            if (i % 9 != 4) {
                s.RawDatagram(a[i]);
            }
            if (i % 6 == 1) {
                s.Again(1);
            }
            s.Take();
        }
        for (std::size_t i = 0; i < b.size(); ++i) {
            s.RawDatagram(b[i]);
            if (i < 2) {
                s.RawDatagram(a[a.size() - 2 + i]); // the old stream's stragglers
            }
            if (i == 5) {
                s.RawDatagram(a[0]); // and a replay of its start
            }
            s.Take();
        }
        s.TakeAll();
        s.Write(dir, "stream_header_restart");
    }
    {
        // The harness's key A.
        static const std::uint8_t kKeyA[WYVELLE_KEY_SIZE] = {1, 2,  3,  4,  5,  6,  7,  8,
                                                             9, 10, 11, 12, 13, 14, 15, 16};
        const auto a = Stream(4, 4, Sizes(rng, 20, 100, 1200), 10, true, kKeyA);
        const auto plain = Stream(4, 4, Sizes(rng, 4, 100, 1200), 11);
        Seed s;
        s.Code(0xF4);
        s.Code(0x12); // key A and the header at the decoder
        for (std::size_t i = 0; i < a.size(); ++i) {
            s.RawDatagram(a[i]);
            if (i % 5 == 2) {
                s.RawDatagram(plain[i % plain.size()]);
                s.Again(3);
            }
            s.Take();
        }
        s.TakeAll();
        s.Write(dir, "stream_header_keyed");
    }
    return 0;
}
