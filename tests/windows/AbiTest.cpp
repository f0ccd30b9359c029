#include "WinTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

// The binary contract as an application built with another compiler sees it: each method is
// reached through its slot in the object's table of virtual methods, called as thiscall (this in
// ECX, the callee pops its arguments), and the application's sink is a hand-made object of the
// same shape. Nothing here relies on this compiler's own idea of the interfaces' layout.
namespace {

#define THISCALL __attribute__((thiscall))

using Bytes = std::vector<std::uint8_t>;

template <class Fn> Fn slot(const void* object, int index) {
    void* const* table = *static_cast<void* const* const*>(object);
    return reinterpret_cast<Fn>(table[index]);
}

using SetFecSinkFn = void(THISCALL*)(void*, void*);
using SetStreamTagFn = void(THISCALL*)(void*, std::uint16_t);
using InitFecEncFn = void(THISCALL*)(void*, std::int32_t, std::int32_t, std::int32_t);
using SendFrameDataFn = void(THISCALL*)(void*, unsigned char*, std::int32_t, std::int32_t);
using CloseFecEncFn = void(THISCALL*)(void*);
using InitFecDecFn = std::int32_t(THISCALL*)(void*);
using CloseFecDecFn = void(THISCALL*)(void*);
using OnRecvFecDataFn = void(THISCALL*)(void*, const unsigned char*, std::uint32_t);
using GetFrameDataFn = const unsigned char*(THISCALL*)(void*, std::int32_t*, std::uint32_t*);

struct RawSink {
    void* const* table;
    std::vector<Bytes>* datagrams;
};

std::int32_t THISCALL raw_on_send(RawSink* self, const unsigned char* data, std::int32_t len) {
    self->datagrams->emplace_back(data, data + len);
    return 0;
}

void* const kRawSinkTable[] = {reinterpret_cast<void*>(&raw_on_send)};

TEST(Abi, EverySlotReachesItsMethodAsThiscall) {
    Library lib(LibraryPath());
    ASSERT_TRUE(lib.loaded()) << lib.load_error();
    void* enc = lib.create_encoder();
    void* dec = lib.create_decoder();
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);

    std::vector<Bytes> datagrams;
    RawSink sink{kRawSinkTable, &datagrams};
    slot<SetFecSinkFn>(enc, 0)(enc, &sink);
    slot<SetStreamTagFn>(enc, 1)(enc, 0x1357);
    slot<InitFecEncFn>(enc, 2)(enc, 2, 1, 512);

    // Three one-piece frames fill a unit; the unit leaves at once, in one datagram.
    const char* texts[] = {"first", "second", "third"};
    std::vector<std::uint32_t> cut;
    for (const char* t : texts) {
        Bytes buffer(6, 0);
        buffer.insert(buffer.end(), t, t + std::strlen(t));
        DWORD before = timeGetTime();
        slot<SendFrameDataFn>(enc, 3)(enc, buffer.data() + 6,
                                      static_cast<std::int32_t>(std::strlen(t)), 0);
        cut.push_back(before);
    }
    ASSERT_EQ(datagrams.size(), 1u);
    const Bytes& d = datagrams[0];
    ASSERT_EQ(d.size(), 521u);
    EXPECT_EQ(d[0], 3);
    EXPECT_EQ(d[1] | d[2] << 8, 0x1357);
    EXPECT_EQ(d[4], 1);

    slot<OnRecvFecDataFn>(dec, 2)(dec, d.data(), static_cast<std::uint32_t>(d.size()));
    for (int i = 0; i < 3; ++i) {
        std::int32_t len = -1;
        std::uint32_t ts = 0;
        const unsigned char* frame = slot<GetFrameDataFn>(dec, 3)(dec, &len, &ts);
        ASSERT_NE(frame, nullptr) << "frame " << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame), static_cast<std::size_t>(len)),
                  texts[i]);
        EXPECT_GE(ts, cut[i]);
        EXPECT_LE(ts, timeGetTime());
    }
    std::int32_t len = -1;
    std::uint32_t ts = 0;
    EXPECT_EQ(slot<GetFrameDataFn>(dec, 3)(dec, &len, &ts), nullptr);
    EXPECT_EQ(len, 0);

    // Slot 4 closes the encoder: a full unit afterwards sends nothing.
    slot<CloseFecEncFn>(enc, 4)(enc);
    for (const char* t : texts) {
        Bytes buffer(6, 0);
        buffer.insert(buffer.end(), t, t + std::strlen(t));
        slot<SendFrameDataFn>(enc, 3)(enc, buffer.data() + 6,
                                      static_cast<std::int32_t>(std::strlen(t)), 0);
    }
    EXPECT_EQ(datagrams.size(), 1u);

    // Slot 1 closes the decoder and slot 0 starts it again.
    slot<CloseFecDecFn>(dec, 1)(dec);
    EXPECT_EQ(slot<InitFecDecFn>(dec, 0)(dec), 1);

    lib.destroy_encoder(static_cast<IFecEncoder*>(enc));
    lib.destroy_decoder(static_cast<IFecDecoder*>(dec));
}

} // namespace
