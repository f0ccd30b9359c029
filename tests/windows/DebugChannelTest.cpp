#include "WinTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Every text sent to the debugger channel in this process, captured where the system raises it
// for a debugger. The scripted check of this test reads the same texts from Wine's debugstr
// channel, so the markers below bracket the texts that belong to the test.
std::vector<std::string> g_texts;
bool g_capture = false;

LONG CALLBACK capture_debug_text(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* rec = info->ExceptionRecord;
    if (g_capture && rec->ExceptionCode == DBG_PRINTEXCEPTION_C && rec->NumberParameters >= 2) {
        const char* text = reinterpret_cast<const char*>(rec->ExceptionInformation[1]);
        g_texts.emplace_back(text != nullptr ? text : "");
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// The log's timestamp line: the first 24 characters of ctime, "Www Mmm dd hh:mm:ss yyyy", then CR
// LF.
bool is_timestamp_line(const std::string& s) {
    if (s.size() != 26 || s.compare(24, 2, "\r\n") != 0) {
        return false;
    }
    const char* shape = "Aaa Aaa #9 99:99:99 9999";
    for (std::size_t i = 0; i < 24; ++i) {
        char c = s[i];
        switch (shape[i]) {
        case 'A':
            if (c < 'A' || c > 'Z')
                return false;
            break;
        case 'a':
            if (c < 'a' || c > 'z')
                return false;
            break;
        case '9':
            if (c < '0' || c > '9')
                return false;
            break;
        case '#':
            if (c != ' ' && (c < '0' || c > '9'))
                return false;
            break;
        default:
            if (c != shape[i])
                return false;
            break;
        }
    }
    return true;
}

// One 521-byte datagram: parity count 2 in byte 4, and one data packet (block 0, index 0 of a
// k = 1 block) whose pack unit holds a whole 5-byte frame.
std::vector<std::uint8_t> first_datagram() {
    std::vector<std::uint8_t> d(5 + 4 + 512, 0);
    const std::uint8_t header[] = {3, 0x34, 0x12, 1, 2};
    std::copy(std::begin(header), std::end(header), d.begin());
    // FEC header word: block 0, index 0, m - 1 = 1, k - 1 = 0.
    const std::uint8_t word[] = {0x00, 0x00, 0x40, 0x00};
    std::copy(std::begin(word), std::end(word), d.begin() + 5);
    std::uint8_t* unit = d.data() + 9;
    unit[0] = 1;  // one piece
    unit[1] = 11; // 6-byte piece header + "hello"
    const std::uint8_t piece[] = {1, 0x80, 0x78, 0x56, 0x34, 0x12, 'h', 'e', 'l', 'l', 'o'};
    std::copy(std::begin(piece), std::end(piece), unit + 7);
    return d;
}

TEST(DebugChannel, NeverInitialisedDecoderRestartsOnItsFirstDatagram) {
    PVOID handler = AddVectoredExceptionHandler(1, capture_debug_text);
    ASSERT_NE(handler, nullptr);
    std::vector<std::string> texts;
    {
        // A fresh load: the log has never written, so its first text is a timestamp line.
        Library lib(LibraryPath());
        ASSERT_TRUE(lib.loaded()) << lib.load_error();
        IFecDecoder* dec = lib.create_decoder();
        ASSERT_NE(dec, nullptr);
        std::vector<std::uint8_t> d = first_datagram();

        OutputDebugStringA("wyvelle-test: begin");
        g_texts.clear();
        g_capture = true;
        dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
        g_capture = false;
        texts = g_texts;
        OutputDebugStringA("wyvelle-test: end");

        // The datagram went to the new engine: its frame comes out.
        int32_t len = 0;
        uint32_t ts = 0;
        const unsigned char* frame = dec->GetFrameData(&len, &ts);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame), static_cast<std::size_t>(len)),
                  "hello");
        EXPECT_EQ(ts, 0x12345678u);
        lib.destroy_decoder(dec);
    }
    RemoveVectoredExceptionHandler(handler);

    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(is_timestamp_line(texts.front()))
        << "first text: " << testing::PrintToString(texts.front());
    std::vector<std::string> messages;
    for (const std::string& t : texts) {
        if (!is_timestamp_line(t)) {
            messages.push_back(t);
        }
    }
    const std::vector<std::string> expected = {
        "CFecDecoder::CloseFecDec\r\r\n",
        "CFecDecoder::InitFecDec\r\r\n",
        "CFecDecoder::OnRecvFecData InitFecDec\r\r\n",
    };
    EXPECT_EQ(messages, expected);
}

} // namespace
