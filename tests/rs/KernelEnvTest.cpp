// WYVELLE_GF_KERNEL, read once per process: CTest runs this program once per setting (see the
// CMakeLists beside it), and each run checks that everything made without a kernel of its own
// runs the kernel the setting asks for, or the best one when the setting cannot be honoured,
// which the debug channel then says exactly once.

#include "fec/FecDec.h"
#include "fec/FecEnc.h"
#include "fec/FecRecvWindow.h"
#include "fec/PacketBuf.h"
#include "rs/GfRegion.h"
#include "rs/RsCodec.h"
#include "rs/RsCodecCache.h"

#include <wyvelle/wyvelle.h>

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The debug texts that speak of the setting.
std::vector<std::string> SettingTexts(LogCapture& capture) {
    std::vector<std::string> out;
    for (const std::string& t : capture.Texts()) {
        if (t.find("WYVELLE_GF_KERNEL") != std::string::npos) {
            out.push_back(t);
        }
    }
    return out;
}

// The kernel a setting names, by the documented names; GF_KERNEL_COUNT for none.
EGfKernel Named(const std::string& setting) {
    const std::pair<const char*, EGfKernel> names[] = {{"reference", GF_KERNEL_REFERENCE},
                                                       {"scalar", GF_KERNEL_SCALAR},
                                                       {"ssse3", GF_KERNEL_SSSE3},
                                                       {"avx2", GF_KERNEL_AVX2},
                                                       {"neon", GF_KERNEL_NEON}};
    for (const auto& [name, id] : names) {
        if (setting == name) {
            return id;
        }
    }
    return GF_KERNEL_COUNT;
}

TEST(ProcessKernel, FollowsTheEnvironment) {
    // Installed before anything of the library has read the setting.
    LogCapture capture;
    const char* raw = std::getenv("WYVELLE_GF_KERNEL");
    ASSERT_NE(raw, nullptr) << "run through CTest, which sets WYVELLE_GF_KERNEL";
    const std::string setting = raw;
    const EGfKernel named = Named(setting);
    const bool honoured = setting.empty() || (named != GF_KERNEL_COUNT && GfKernelAvailable(named));
    const EGfKernel want = honoured && !setting.empty() ? named : GfBestKernel();
    std::cout << "WYVELLE_GF_KERNEL=\"" << setting << "\": expecting " << GfKernelName(want)
              << std::endl;

    EXPECT_EQ(GfProcessKernel(), want);
    EXPECT_EQ(CRsCodec(5).GetKernel(), want);
    ASSERT_NE(CRsCodecCache::Get(5), nullptr);
    EXPECT_EQ(CRsCodecCache::Get(5)->GetKernel(), want);

    // Both engines, and the stream between them still arrives whole.
    CFecEnc enc(12, 8, 512);
    ASSERT_NE(enc.m_pCodec, nullptr);
    EXPECT_EQ(enc.m_pCodec->GetKernel(), want);
    CFecDec dec(128);
    CPacketBuf in(512), out(2048);
    int delivered = 0;
    for (int i = 0; i < 17; ++i) {
        std::memset(in.GetPayload(), i, 512);
        in.m_nLen = 512;
        CPacketBuf* data = nullptr;
        CPacketBuf** parity = nullptr;
        int count = 0;
        ASSERT_TRUE(enc.EncodePacket(&in, &data, &parity, &count));
        for (int c = 0; c < count; ++c) {
            dec.AddFecPacket(parity[c]);
        }
        if (i % 8 != 3) { // one data packet of every block lost
            dec.AddFecPacket(data);
        }
        while (dec.GetDataPacket(&out) > 0) {
            EXPECT_EQ(out.GetPayload()[0], delivered);
            ++delivered;
        }
    }
    ASSERT_NE(dec.m_pWindow, nullptr);
    ASSERT_NE(dec.m_pWindow->m_pCodec, nullptr);
    EXPECT_EQ(dec.m_pWindow->m_pCodec->GetKernel(), want);
    // Two blocks, each rebuilt once its first parity packet came, and the third block's first.
    EXPECT_EQ(delivered, 17);

    // Said once, naming the setting and the kernel used instead; asking again repeats nothing.
    GfProcessKernel();
    CRsCodec again(9);
    const std::vector<std::string> texts = SettingTexts(capture);
    if (honoured) {
        EXPECT_TRUE(texts.empty()) << texts.front();
    } else {
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find("WYVELLE_GF_KERNEL=" + setting + ":"), std::string::npos)
            << texts[0];
        EXPECT_NE(texts[0].find(std::string("using ") + GfKernelName(want)), std::string::npos)
            << texts[0];
    }
}

} // namespace
