#include "CApi.h"
#include "WinTestSupport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// The extension's C functions in the real DLL: each is found by its ordinal and by its name, and
// a stream runs through them, bound by ordinal, with a C sink function and clocks of the test's.
namespace {

using Bytes = std::vector<std::uint8_t>;

// 5 + 4 + 512: a datagram of one FEC packet.
constexpr int kDatagramAlone = 521;

TEST(CApiExports, OrdinalAndNameReachTheSameFunction) {
    Library lib(LibraryPath());
    ASSERT_TRUE(lib.loaded()) << LibraryPath() << ": error " << lib.load_error();
    std::set<FARPROC> distinct;
    // Ordinals 1 to 4 lie before the C list. They go into the same set, so that an address shared
    // between them and a C function lowers the count checked below.
    for (unsigned ordinal = 1; ordinal <= 4; ++ordinal) {
        distinct.insert(lib.by_ordinal(ordinal));
    }
    // The table must run from 5 upwards without a gap and in order, or this counter and the
    // ordinals part.
    unsigned expected = 5;
    for (const CFunctionName& f : kCFunctions) {
        EXPECT_EQ(f.ordinal, expected++) << f.name;
        FARPROC by_ordinal = lib.by_ordinal(f.ordinal);
        EXPECT_NE(by_ordinal, nullptr) << f.name;
        EXPECT_EQ(GetProcAddress(lib.module(), f.name), by_ordinal) << f.name;
        distinct.insert(by_ordinal);
        // __cdecl names carry no decoration in the table; nothing answers to a decorated one.
        const std::string name = f.name;
        for (const std::string& decorated :
             {"_" + name, name + "@0", name + "@4", "_" + name + "@8"}) {
            EXPECT_EQ(GetProcAddress(lib.module(), decorated.c_str()), nullptr) << decorated;
        }
    }
    // 4 ordinals before the list and 24 in it; an address that occurs twice would make the set
    // smaller.
    EXPECT_EQ(distinct.size(), 28u) << "two ordinals share a function";
    EXPECT_EQ(lib.by_ordinal(29), nullptr);

    // The loop has already compared the addresses of all listed functions; this part checks that
    // bind finds them both ways, with two members as a sample.
    CApi by_ordinal;
    CApi by_name;
    EXPECT_TRUE(by_ordinal.bind(lib.module(), CApi::Bind::ByOrdinal));
    EXPECT_TRUE(by_name.bind(lib.module(), CApi::Bind::ByName));
    EXPECT_EQ(by_ordinal.FecDecoderGetFrameInfo, by_name.FecDecoderGetFrameInfo);
    EXPECT_EQ(by_ordinal.FecEncoderSetSinkFunction, by_name.FecEncoderSetSinkFunction);
}

// What a C sink function collects; the marker shows the context arrives unchanged.
struct Capture {
    std::uint32_t marker = 0xC0FFEE;
    std::vector<Bytes> datagrams;
};

// Copies the bytes during the call, so the capture does not depend on how long the encoder keeps
// its buffer. With a wrong context it records a failure and stores nothing.
int32_t WYVELLE_CALL capture_sink(void* context, const unsigned char* data, int32_t len) {
    auto* capture = static_cast<Capture*>(context);
    if (capture == nullptr || capture->marker != 0xC0FFEE) {
        ADD_FAILURE() << "the sink's context did not come through";
        return 0;
    }
    capture->datagrams.emplace_back(data, data + len);
    return len;
}

// A test sets now by hand; reads counts the calls, which shows that the library really asked this
// clock.
struct FakeClock {
    std::uint32_t now = 0;
    unsigned reads = 0;
};

std::uint32_t WYVELLE_CALL fake_clock(void* context) {
    auto* clock = static_cast<FakeClock*>(context);
    ++clock->reads;
    return clock->now;
}

// Makes a frame that can be generated again from its number alone. The first four bytes are the
// index, lowest first, the rest a pattern cut to a byte: make_frame(1, 6) is 1, 0, 0, 0, 57, 62. A
// frame shorter than four bytes holds just the low bytes of the index.
Bytes make_frame(unsigned index, std::size_t len) {
    Bytes frame(len);
    for (std::size_t i = 0; i < len; ++i) {
        frame[i] = static_cast<std::uint8_t>(i < 4 ? index >> (8 * i) : index * 37 + i * 5);
    }
    return frame;
}

class CFunctions : public testing::Test {
protected:
    // The order matters: the pointers are bound before the last line uses one, and the sink is in
    // place before a test can send. A failed assertion here skips the test's body.
    void SetUp() override {
        ASSERT_TRUE(lib_.loaded()) << LibraryPath() << ": error " << lib_.load_error();
        ASSERT_TRUE(api_.bind(lib_.module(), CApi::Bind::ByOrdinal));
        enc_ = lib_.create_encoder();
        dec_ = lib_.create_decoder();
        ASSERT_NE(enc_, nullptr);
        ASSERT_NE(dec_, nullptr);
        api_.FecEncoderSetSinkFunction(enc_, &capture_sink, &capture_);
    }
    // GoogleTest calls this even after SetUp has failed, so without the check it would call into a
    // library that was not loaded.
    void TearDown() override {
        if (lib_.loaded()) {
            lib_.destroy_encoder(enc_);
            lib_.destroy_decoder(dec_);
        }
    }

    // Passes a pointer six bytes into the buffer, so there is writable room in front of the frame.
    // The buffer is gone when this returns, so a frame the encoder holds back must have been
    // copied by then.
    void send(unsigned index, std::size_t len, int32_t flag = 0) {
        Bytes buffer(6, 0);
        Bytes frame = make_frame(index, len);
        buffer.insert(buffer.end(), frame.begin(), frame.end());
        api_.FecEncoderSendFrame(enc_, buffer.data() + 6, static_cast<int32_t>(len), flag);
    }
    // Hands over one captured datagram by its position, so a test can lose, repeat or delay it.
    // at() throws when the position does not exist.
    void receive(std::size_t datagram) {
        const Bytes& d = capture_.datagrams.at(datagram);
        api_.FecDecoderReceive(dec_, d.data(), static_cast<uint32_t>(d.size()));
    }
    // dwSize has to be set before the call: it tells the library how much of the struct the caller
    // knows, and with too small a value nothing is filled in.
    FecEncoderStats encoder_stats() {
        FecEncoderStats s = {};
        s.dwSize = sizeof s;
        EXPECT_EQ(api_.FecEncoderGetStats(enc_, &s), 1);
        return s;
    }
    FecDecoderStats decoder_stats() {
        FecDecoderStats s = {};
        s.dwSize = sizeof s;
        EXPECT_EQ(api_.FecDecoderGetStats(dec_, &s), 1);
        return s;
    }

    // Declared first and so destroyed last: the pointers in api_ and both objects belong to this
    // library.
    Library lib_{LibraryPath()};
    CApi api_;
    IFecEncoder* enc_ = nullptr;
    IFecDecoder* dec_ = nullptr;
    // The encoder holds this member's address as the sink's context, so it has to stay in place as
    // long as enc_ may send.
    Capture capture_;
};

// Losses every block repairs (one datagram in six: each block's packets travel in six
// consecutive datagrams): every frame comes out, whole, in order, with its number and the
// encoder clock's timestamp, taken in turn by both frame calls.
TEST_F(CFunctions, StreamWithRepairableLosses) {
    FakeClock clock;
    api_.FecEncoderSetClock(enc_, &fake_clock, &clock);
    api_.FecEncoderSetStreamTag(enc_, 0x2468);
    api_.FecEncoderInit(enc_, 4, 2, 512);
    std::vector<std::size_t> lengths;
    for (unsigned i = 0; i < 80; ++i) {
        // Lengths from 1 to 2200 in mixed order, beginning 1, 734, 1467, 2200, 733: some frames
        // share a packet and others span several.
        lengths.push_back(1 + (i * 733) % 2200);
        // Five milliseconds per frame, so a timestamp identifies its frame: number 3 must come out
        // with 40015.
        clock.now = 40000 + 5 * i;
        send(i, lengths.back());
    }
    // Marks where the flush begins. Losses below fall only on datagrams before this point; those
    // of the flush are all handed over.
    const std::size_t by_frames = capture_.datagrams.size();
    api_.FecEncoderFlush(enc_);
    ASSERT_GT(capture_.datagrams.size(), by_frames);
    EXPECT_GT(clock.reads, 0u);

    std::size_t received = 0;
    std::uint64_t received_bytes = 0;
    unsigned next = 0;
    int take = 0;
    for (std::size_t i = 0; i < capture_.datagrams.size(); ++i) {
        const Bytes& d = capture_.datagrams[i];
        // The tag follows the first byte with its low byte in front: 0x68, then 0x24.
        EXPECT_EQ(d[1] | d[2] << 8, 0x2468);
        if (i < by_frames && i % 6 == 2) {
            continue;
        }
        receive(i);
        ++received;
        received_bytes += d.size();
        // Takes out all that this datagram made ready, which may be no frame or several, since a
        // repaired block can release frames that were waiting.
        for (;;) {
            const unsigned char* frame;
            int32_t len = -1;
            // The counter also moves on calls that return null, so the two functions take turns
            // across datagrams. Both must draw from one queue, or a frame would be repeated or
            // skipped.
            if (take++ % 2 == 0) {
                FecFrameInfo info;
                // A fill pattern in place of zeros, so that a field the call leaves alone cannot
                // pass for a correct 0.
                std::memset(&info, 0xA5, sizeof info);
                info.dwSize = sizeof info;
                frame = api_.FecDecoderGetFrameInfo(dec_, &info);
                len = info.nFrameLen;
                if (frame != nullptr) {
                    // The library numbers frames from 1, the test from 0.
                    EXPECT_EQ(info.dwFrameNo, next + 1);
                    EXPECT_EQ(info.dwLostBefore, 0u);
                    EXPECT_EQ(info.dwTimestamp, 40000u + 5 * next);
                    EXPECT_EQ(info.nFrameFlag, 0);
                    // The first frame of the stream alone carries the mark.
                    EXPECT_EQ(info.dwFlags, next == 0 ? WYVELLE_FRAME_NEW_STREAM : 0u);
                }
            } else {
                uint32_t ts = 0;
                frame = api_.FecDecoderGetFrame(dec_, &len, &ts);
                if (frame != nullptr) {
                    EXPECT_EQ(ts, 40000u + 5 * next);
                }
            }
            if (frame == nullptr) {
                EXPECT_EQ(len, 0);
                break;
            }
            // Ends the test on a surplus frame, before lengths is read past its end.
            ASSERT_LT(next, lengths.size());
            EXPECT_TRUE(Bytes(frame, frame + len) == make_frame(next, lengths[next]))
                << "frame " << next;
            ++next;
        }
    }
    EXPECT_EQ(next, lengths.size());

    FecEncoderStats es = encoder_stats();
    EXPECT_EQ(es.qwFramesTaken, lengths.size());
    EXPECT_EQ(es.qwDatagrams, capture_.datagrams.size());
    // Added up from what the sink received, independent of the encoder's own counting.
    std::uint64_t bytes = 0;
    for (const Bytes& d : capture_.datagrams) {
        bytes += d.size();
    }
    EXPECT_EQ(es.qwBytes, bytes);
    EXPECT_EQ(es.qwFlushes, 1u);
    FecDecoderStats ds = decoder_stats();
    // Skipped datagrams were not handed over, so the decoder's counters match the received ones
    // and stay below the encoder's.
    EXPECT_EQ(ds.qwDatagrams, received);
    EXPECT_EQ(ds.qwBytes, received_bytes);
    // Shows that the losses really needed repair; without it the test would also pass if they had
    // hit nothing but spare parity.
    EXPECT_GT(ds.qwPacketsRebuilt, 0u);
    EXPECT_EQ(ds.qwPacketsGivenUp, 0u);
    EXPECT_EQ(ds.qwFramesDelivered, lengths.size());
}

// Both latency bounds on the test's clocks: the encoder flushes a held frame when its bound has
// passed, the decoder gives a lost packet up, and both polls say how long to wait.
TEST_F(CFunctions, LatencyBoundsAndPolls) {
    FakeClock enc_clock;
    FakeClock dec_clock;
    enc_clock.now = 1000;
    dec_clock.now = 5000;
    api_.FecEncoderSetClock(enc_, &fake_clock, &enc_clock);
    api_.FecDecoderSetClock(dec_, &fake_clock, &dec_clock);
    api_.FecDecoderSetLatency(dec_, 100);
    // The decoder takes the block closed early as ended at once only under the stream header.
    EXPECT_EQ(api_.FecEncoderSetOption(enc_, WYVELLE_ENC_STREAM_HEADER, 1), 1);
    EXPECT_EQ(api_.FecDecoderSetOption(dec_, WYVELLE_DEC_STREAM_HEADER, 1), 1);
    api_.FecEncoderInit(enc_, 4, 2, 512);

    EXPECT_EQ(api_.FecEncoderPoll(enc_, 1000), -1);
    send(0, 100);
    EXPECT_EQ(api_.FecEncoderPoll(enc_, 1000), -1) << "no bound set";
    api_.FecEncoderSetLatency(enc_, 50);
    EXPECT_EQ(api_.FecEncoderPoll(enc_, 1000), 50);
    EXPECT_EQ(api_.FecEncoderPoll(enc_, 1049), 1);
    EXPECT_TRUE(capture_.datagrams.empty());
    EXPECT_EQ(api_.FecEncoderPoll(enc_, 1050), -1);
    // The unit, then the parity of the block closed early (one packet: 2 * 1 / 4 rounded up),
    // alone; both name the block's one data packet.
    ASSERT_EQ(capture_.datagrams.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(capture_.datagrams[i].size(), static_cast<std::size_t>(kDatagramAlone) +
                                                    WYVELLE_STREAM_HEADER + WYVELLE_CRC_TRAILER);
        EXPECT_EQ(capture_.datagrams[i][3] >> 2, 1) << "datagram " << i;
    }
    EXPECT_EQ(encoder_stats().qwShortBlocks, 1u);

    // Three frames that fill a unit each; the second is lost.
    api_.FecEncoderSetLatency(enc_, 0);
    const std::size_t first = capture_.datagrams.size();
    for (unsigned i = 1; i <= 3; ++i) {
        send(i, 480);
    }
    ASSERT_EQ(capture_.datagrams.size(), first + 3);
    for (std::size_t i = 0; i < first; ++i) {
        receive(i);
    }
    int32_t len = -1;
    uint32_t ts = 0;
    const unsigned char* frame = api_.FecDecoderGetFrame(dec_, &len, &ts);
    EXPECT_TRUE(frame != nullptr && Bytes(frame, frame + len) == make_frame(0, 100));
    receive(first);
    frame = api_.FecDecoderGetFrame(dec_, &len, &ts);
    EXPECT_TRUE(frame != nullptr && Bytes(frame, frame + len) == make_frame(1, 480));
    dec_clock.now = 5010;
    receive(first + 2);
    EXPECT_EQ(api_.FecDecoderGetFrame(dec_, &len, &ts), nullptr);
    // 100 ms from the first packet of the block, which arrived at 5000.
    EXPECT_EQ(api_.FecDecoderPoll(dec_, 5010), 90);
    EXPECT_EQ(api_.FecDecoderPoll(dec_, 5099), 1);
    EXPECT_EQ(api_.FecDecoderPoll(dec_, 5100), -1);
    FecFrameInfo info = {};
    info.dwSize = sizeof info;
    frame = api_.FecDecoderGetFrameInfo(dec_, &info);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(Bytes(frame, frame + info.nFrameLen) == make_frame(3, 480));
    EXPECT_EQ(info.dwFrameNo, 4u);
    EXPECT_EQ(info.dwLostBefore, 1u);
    FecDecoderStats ds = decoder_stats();
    EXPECT_EQ(ds.qwGapsTimedOut, 1u);
    EXPECT_EQ(ds.qwFramesDropped, 1u);
    EXPECT_GT(dec_clock.reads, 0u);
}

// A caller that knows a shorter struct gets only the fields that fit; one with a longer struct
// finds its extra bytes untouched.
TEST_F(CFunctions, StructsFilledAsFarAsTheirSize) {
    api_.FecEncoderInit(enc_, 2, 1, 512);
    for (unsigned i = 0; i < 12; ++i) {
        send(i, 480);
    }
    for (std::size_t i = 0; i < capture_.datagrams.size(); ++i) {
        receive(i);
        receive(i); // late copies, so that more counters are above 0
    }
    // These full copies serve as the reference. Nothing is sent or received after this point, so
    // the counters stand still while the probes read them again.
    const FecEncoderStats enc_full = encoder_stats();
    const FecDecoderStats dec_full = decoder_stats();
    ASSERT_GT(enc_full.qwDatagrams, 0u);
    ASSERT_GT(dec_full.qwPacketsLate, 0u);

    struct Probe {
        std::uint32_t size;
        int32_t result;
    };
    // Size 7 is below the least accepted and must write nothing, while 8 reaches no counter yet.
    // 28 ends in the middle of the field from 24 to 31, which must then be left out as a whole.
    for (const Probe& p : {Probe{7, 0}, Probe{8, 1}, Probe{24, 1}, Probe{28, 1}, Probe{88, 1},
                           Probe{136, 1}, Probe{200, 1}}) {
        unsigned char buffer[256];
        std::memset(buffer, 0xA5, sizeof buffer);
        // The size is the first member, so four copied bytes make the buffer a caller's struct of
        // that size. The comparison starts at byte 4 for that reason.
        std::memcpy(buffer, &p.size, 4);
        EXPECT_EQ(api_.FecEncoderGetStats(enc_, reinterpret_cast<FecEncoderStats*>(buffer)),
                  p.result);
        // Every field is 8 bytes from offset 8 on, dwReserved (0) the 4 before.
        const auto* full = reinterpret_cast<const unsigned char*>(&enc_full);
        for (std::size_t off = 4; off < sizeof buffer; ++off) {
            // Finds the end of the field a byte belongs to: byte 25 lies in the field that ends at
            // 32, so it keeps the pattern at size 28 and is compared with the full copy at size
            // 88.
            std::size_t field_end = off < 8 ? 8 : (off / 8 + 1) * 8;
            bool inside = p.result == 1 && off < sizeof enc_full && field_end <= p.size;
            EXPECT_EQ(buffer[off], inside ? full[off] : 0xA5)
                << "encoder stats, size " << p.size << ", byte " << off;
        }
        std::memset(buffer, 0xA5, sizeof buffer);
        std::memcpy(buffer, &p.size, 4);
        EXPECT_EQ(api_.FecDecoderGetStats(dec_, reinterpret_cast<FecDecoderStats*>(buffer)),
                  p.result);
        full = reinterpret_cast<const unsigned char*>(&dec_full);
        for (std::size_t off = 4; off < sizeof buffer; ++off) {
            std::size_t field_end = off < 8 ? 8 : (off / 8 + 1) * 8;
            bool inside = p.result == 1 && off < sizeof dec_full && field_end <= p.size;
            EXPECT_EQ(buffer[off], inside ? full[off] : 0xA5)
                << "decoder stats, size " << p.size << ", byte " << off;
        }
    }

    // Frame information: 16 bytes reach nFrameLen, dwTimestamp and dwFrameNo.
    FecFrameInfo info;
    std::memset(&info, 0xA5, sizeof info);
    // The size of a struct that ends just before dwLostBefore, as a caller with a shorter
    // definition would pass it.
    info.dwSize = offsetof(FecFrameInfo, dwLostBefore);
    const unsigned char* frame = api_.FecDecoderGetFrameInfo(dec_, &info);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(Bytes(frame, frame + 480) == make_frame(0, 480));
    EXPECT_EQ(info.nFrameLen, 480);
    EXPECT_EQ(info.dwFrameNo, 1u);
    // The fields past the given size still hold the pattern, though the call itself succeeded and
    // returned a frame.
    EXPECT_EQ(info.dwLostBefore, 0xA5A5A5A5u);
    EXPECT_EQ(info.nFrameFlag, static_cast<int32_t>(0xA5A5A5A5u));
    EXPECT_EQ(info.dwFlags, 0xA5A5A5A5u);
}

// Options through the ordinals: known options with 0 or 1 are taken, the rest refused; and a
// taken option changes the stream: frame marks carry the frame flag through.
TEST_F(CFunctions, OptionsTakenRefusedAndInEffect) {
    struct OptionCase {
        bool decoder;
        int32_t option;
        int32_t value;
        int32_t taken;
    };
    const OptionCase cases[] = {
        {false, WYVELLE_ENC_SHORT_BLOCKS, 1, 1},
        {false, WYVELLE_ENC_FRAME_MARKS, 1, 1},
        {false, WYVELLE_ENC_LARGE_FRAMES, 0, 1},
        {false, WYVELLE_ENC_LARGE_FRAMES, 2, 0},
        {false, WYVELLE_ENC_TRAILER, 0, 1},
        {false, WYVELLE_ENC_TRAILER, 2, 0},
        {false, 0, 1, 0},
        {false, WYVELLE_ENC_STREAM_HEADER, 1, 1},
        {false, WYVELLE_ENC_STREAM_HEADER, 0, 1},
        {false, WYVELLE_ENC_ORIGINAL_DECODERS, 0, 1},
        {false, WYVELLE_ENC_ORIGINAL_DECODERS, 2, 0},
        {false, 11, 1, 0},
        {false, WYVELLE_ENC_ALL_PARITY, 1, 1},
        {false, WYVELLE_ENC_ALL_PARITY, 0, 1},
        {false, WYVELLE_ENC_TRIM_PACKETS, 2, 0},
        {false, 17, 1, 0},
        {true, WYVELLE_DEC_TRIM_PACKETS, 0, 1},
        {true, WYVELLE_DEC_TRIM_PACKETS, 2, 0},
        {true, 15, 1, 0},
        {true, WYVELLE_DEC_STREAM_HEADER, 1, 1},
        {true, WYVELLE_DEC_STREAM_HEADER, 0, 1},
        {true, WYVELLE_DEC_SHORT_BLOCKS, 1, 1},
        {true, WYVELLE_DEC_LARGE_FRAMES, 0, 1},
        {true, WYVELLE_DEC_LARGE_FRAMES, -1, 0},
        {true, WYVELLE_DEC_TRAILER, 0, 1},
        {true, WYVELLE_DEC_TRAILER, 3, 0},
        {true, 2, 1, 0},
    };
    for (const OptionCase& c : cases) {
        int32_t taken = c.decoder ? api_.FecDecoderSetOption(dec_, c.option, c.value)
                                  : api_.FecEncoderSetOption(enc_, c.option, c.value);
        EXPECT_EQ(taken, c.taken) << (c.decoder ? "decoder" : "encoder") << " option " << c.option
                                  << " value " << c.value;
    }

    // Frame marks are on (from the table): the flag of each frame comes out with it.
    api_.FecEncoderInit(enc_, 2, 1, 512);
    const int32_t flags[] = {1, 0, 0, 1};
    for (unsigned i = 0; i < 4; ++i) {
        send(i, 300, flags[i]);
    }
    api_.FecEncoderFlush(enc_);
    for (std::size_t i = 0; i < capture_.datagrams.size(); ++i) {
        receive(i);
    }
    for (unsigned i = 0; i < 4; ++i) {
        FecFrameInfo info = {};
        info.dwSize = sizeof info;
        const unsigned char* frame = api_.FecDecoderGetFrameInfo(dec_, &info);
        ASSERT_NE(frame, nullptr) << "frame " << i;
        EXPECT_TRUE(Bytes(frame, frame + info.nFrameLen) == make_frame(i, 300));
        EXPECT_EQ(info.nFrameFlag, flags[i]) << "frame " << i;
    }
}

// The trailer in the DLL, by ordinal: with the checksum and then with a key, every datagram
// grows by the trailer, damaged ones are dropped, counted and repaired by the parity, and a
// decoder under another key takes nothing; one without the option reads the stream whole.
TEST_F(CFunctions, TrailersDropDamagedAndForeignDatagrams) {
    const unsigned char key[WYVELLE_KEY_SIZE] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const unsigned char other[WYVELLE_KEY_SIZE] = {1};
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "mac" : "crc");
        const std::size_t trailer = keyed ? WYVELLE_MAC_TRAILER : WYVELLE_CRC_TRAILER;
        // New objects for each round, so that neither the key nor the counters of the checksum
        // round reach the keyed one.
        IFecEncoder* enc = lib_.create_encoder();
        IFecDecoder* checks = lib_.create_decoder();
        IFecDecoder* foreign = lib_.create_decoder();
        IFecDecoder* plain = lib_.create_decoder();
        ASSERT_TRUE(enc != nullptr && checks != nullptr && foreign != nullptr && plain != nullptr);
        Capture capture;
        api_.FecEncoderSetSinkFunction(enc, &capture_sink, &capture);
        EXPECT_EQ(api_.FecEncoderSetOption(enc, WYVELLE_ENC_TRAILER, 1), 1);
        EXPECT_EQ(api_.FecDecoderSetOption(checks, WYVELLE_DEC_TRAILER, 1), 1);
        EXPECT_EQ(api_.FecDecoderSetOption(foreign, WYVELLE_DEC_TRAILER, 1), 1);
        // The trailer option alone gives the checksum; a key set on both sides turns it into the
        // MAC.
        if (keyed) {
            EXPECT_EQ(api_.FecEncoderSetKey(enc, key, WYVELLE_KEY_SIZE), 1);
            EXPECT_EQ(api_.FecDecoderSetKey(checks, key, WYVELLE_KEY_SIZE), 1);
        }
        // Under a key of its own: the checksummed stream has no MAC, the keyed one the wrong one.
        EXPECT_EQ(api_.FecDecoderSetKey(foreign, other, WYVELLE_KEY_SIZE), 1);
        // Eight bytes are not a whole key, so the call answers 0.
        EXPECT_EQ(api_.FecDecoderSetKey(foreign, other, 8), 0);
        // Eight data and four parity packets make twelve, and one datagram in twelve is damaged
        // below, which the parity can make up for.
        api_.FecEncoderInit(enc, 8, 4, 512);
        for (unsigned i = 0; i < 120; ++i) {
            Bytes buffer(6, 0);
            const Bytes frame = make_frame(i, 700 + i % 300);
            buffer.insert(buffer.end(), frame.begin(), frame.end());
            api_.FecEncoderSendFrame(enc, buffer.data() + 6, static_cast<int32_t>(frame.size()), 0);
        }
        api_.FecEncoderFlush(enc);
        std::size_t damaged = 0;
        for (std::size_t i = 0; i < capture.datagrams.size(); ++i) {
            Bytes& d = capture.datagrams[i];
            // One packet, or two that share the five leading bytes: 2 * 521 - 5 = 1037, each with
            // the trailer added once per datagram.
            ASSERT_TRUE(d.size() == kDatagramAlone + trailer ||
                        d.size() == 2 * kDatagramAlone - 5 + trailer)
                << d.size();
            if (i % 12 == 7) {
                // Flips a single bit, at a place that moves with i: datagram 7 is hit at byte 917
                // modulo its size.
                d[(i * 131) % d.size()] ^= 0x40;
                ++damaged;
            }
            api_.FecDecoderReceive(checks, d.data(), static_cast<uint32_t>(d.size()));
            api_.FecDecoderReceive(foreign, d.data(), static_cast<uint32_t>(d.size()));
            // This decoder does not check trailers and would take damaged bytes as they are, so
            // for it these datagrams are simply lost.
            if (i % 12 != 7) {
                api_.FecDecoderReceive(plain, d.data(), static_cast<uint32_t>(d.size()));
            }
        }
        // Both must deliver all 120 frames in order: one dropped the damaged datagrams itself, the
        // other did not get them.
        for (IFecDecoder* dec : {checks, plain}) {
            for (unsigned i = 0; i < 120; ++i) {
                int32_t len = 0;
                uint32_t ts = 0;
                const unsigned char* frame = api_.FecDecoderGetFrame(dec, &len, &ts);
                ASSERT_NE(frame, nullptr) << "frame " << i;
                EXPECT_TRUE(Bytes(frame, frame + len) == make_frame(i, 700 + i % 300)) << i;
            }
        }
        int32_t len = 0;
        uint32_t ts = 0;
        EXPECT_EQ(api_.FecDecoderGetFrame(foreign, &len, &ts), nullptr);
        FecDecoderStats s = {};
        s.dwSize = sizeof s;
        ASSERT_EQ(api_.FecDecoderGetStats(checks, &s), 1);
        EXPECT_EQ(s.qwTrailerBad, damaged);
        s = {};
        s.dwSize = sizeof s;
        ASSERT_EQ(api_.FecDecoderGetStats(foreign, &s), 1);
        // Whether a datagram has the wrong trailer or none that counts depends on the round, so
        // the sum is checked: it must cover all of them, damaged or not.
        EXPECT_EQ(s.qwTrailerBad + s.qwTrailerMissing, capture.datagrams.size());
        lib_.destroy_encoder(enc);
        lib_.destroy_decoder(checks);
        lib_.destroy_decoder(foreign);
        lib_.destroy_decoder(plain);
    }
}

// Closed, started again, and null handles, by ordinal.
TEST_F(CFunctions, CloseInitAndNullHandles) {
    EXPECT_EQ(api_.FecDecoderInit(dec_), 1);
    api_.FecEncoderInit(enc_, 1, 1, 512);
    send(0, 480);
    api_.FecEncoderClose(enc_);
    send(1, 480);
    // Neither closing nor the frame sent afterwards adds a datagram; that frame is counted as
    // refused.
    ASSERT_EQ(capture_.datagrams.size(), 1u);
    EXPECT_EQ(encoder_stats().qwFramesRefused, 1u);
    api_.FecEncoderInit(enc_, 1, 1, 512);
    send(2, 480);
    ASSERT_EQ(capture_.datagrams.size(), 2u);

    int32_t len = -1;
    uint32_t ts = 0;
    receive(0);
    const unsigned char* frame = api_.FecDecoderGetFrame(dec_, &len, &ts);
    EXPECT_TRUE(frame != nullptr && Bytes(frame, frame + len) == make_frame(0, 480));
    // Closed, the decoder drops a datagram of the same parity count; started again, it takes it.
    api_.FecDecoderClose(dec_);
    // This datagram is offered again after the restart and accepted then, so the refusal comes
    // from the closed state and not from its contents.
    receive(1);
    EXPECT_EQ(api_.FecDecoderGetFrame(dec_, &len, &ts), nullptr);
    EXPECT_EQ(decoder_stats().qwPacketsRefused, 1u);
    EXPECT_EQ(api_.FecDecoderInit(dec_), 1);
    receive(1);
    frame = api_.FecDecoderGetFrame(dec_, &len, &ts);
    EXPECT_TRUE(frame != nullptr && Bytes(frame, frame + len) == make_frame(2, 480));

    // Calls without a result just have to return on a null handle. The others answer with their
    // value for nothing: -1 from the polls, 0 from stats, options and init, null for a frame.
    api_.FecEncoderSetSinkFunction(nullptr, &capture_sink, &capture_);
    api_.FecEncoderSetStreamTag(nullptr, 1);
    api_.FecEncoderInit(nullptr, 1, 1, 512);
    api_.FecEncoderClose(nullptr);
    api_.FecEncoderSetClock(nullptr, nullptr, nullptr);
    api_.FecEncoderSetLatency(nullptr, 1);
    api_.FecEncoderFlush(nullptr);
    unsigned char buffer[6 + 8] = {};
    api_.FecEncoderSendFrame(nullptr, buffer + 6, 8, 0);
    EXPECT_EQ(api_.FecEncoderPoll(nullptr, 0), -1);
    FecEncoderStats es = {};
    es.dwSize = sizeof es;
    EXPECT_EQ(api_.FecEncoderGetStats(nullptr, &es), 0);
    EXPECT_EQ(api_.FecEncoderSetOption(nullptr, WYVELLE_ENC_SHORT_BLOCKS, 1), 0);
    EXPECT_EQ(api_.FecDecoderInit(nullptr), 0);
    api_.FecDecoderClose(nullptr);
    api_.FecDecoderReceive(nullptr, capture_.datagrams[0].data(), kDatagramAlone);
    api_.FecDecoderSetClock(nullptr, nullptr, nullptr);
    api_.FecDecoderSetLatency(nullptr, 1);
    EXPECT_EQ(api_.FecDecoderPoll(nullptr, 0), -1);
    FecDecoderStats ds = {};
    ds.dwSize = sizeof ds;
    EXPECT_EQ(api_.FecDecoderGetStats(nullptr, &ds), 0);
    EXPECT_EQ(api_.FecDecoderSetOption(nullptr, WYVELLE_DEC_SHORT_BLOCKS, 1), 0);
    // Preset to 77, so the zeros below must have been written by the call.
    len = 77;
    ts = 77;
    EXPECT_EQ(api_.FecDecoderGetFrame(nullptr, &len, &ts), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(ts, 0u);
    FecFrameInfo info;
    // Here too the outputs are cleared despite the null handle, so a caller who reads them without
    // checking the frame finds a length of 0.
    std::memset(&info, 0xA5, sizeof info);
    info.dwSize = sizeof info;
    EXPECT_EQ(api_.FecDecoderGetFrameInfo(nullptr, &info), nullptr);
    EXPECT_EQ(info.nFrameLen, 0);
    EXPECT_EQ(info.dwFlags, 0u);
    // Nothing of the above reached the real objects.
    EXPECT_EQ(capture_.datagrams.size(), 2u);
    // Three calls to receive were made, and the datagram refused while closed counts among them.
    EXPECT_EQ(decoder_stats().qwDatagrams, 3u);
}

// FecGetTickCount reads the multimedia timer (timeGetTime) on Windows.
TEST_F(CFunctions, TickCountIsTheMultimediaTimer) {
    // The tick is read between two readings of the timer and must lie between them.
    DWORD before = timeGetTime();
    std::uint32_t tick = api_.FecGetTickCount();
    DWORD after = timeGetTime();
    // Signed differences stay right when the 32-bit timer wraps: from 0xFFFFFFFF to 1 the result
    // is 2, where a plain comparison would fail.
    EXPECT_GE(static_cast<int32_t>(tick - before), 0);
    EXPECT_GE(static_cast<int32_t>(after - tick), 0);
}

} // namespace
