// wyvelle sim with a datagram trailer: damaged datagrams are caught at the receiver and become
// losses that the parity repairs, so no damaged frame comes out, and the report says how many
// were caught.
#include "ToolRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using nlohmann::json;
using namespace wyvtest;

namespace {

ToolResult Sim(std::vector<std::string> args) {
    args.insert(args.begin(), "sim");
    args.push_back("--no-progress");
    return RunTool(args);
}

json SimJson(std::vector<std::string> args) {
    args.push_back("--json");
    const ToolResult r = Sim(args);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
    return json::parse(r.out);
}

TEST(SimTrailer, DamagedDatagramsAreCaughtAndRepaired) {
    const std::vector<std::string> channel = {"--frames", "900", "--corrupt", "0.02",
                                              "-k",       "8",   "-m",        "4"};
    const json plain = SimJson(channel);
    ASSERT_GT(plain["datagrams"]["damaged"].get<int>(), 0);
    EXPECT_GT(plain["frames"]["corrupted"].get<int>(), 0) << "the damage reached no frame";
    EXPECT_EQ(plain["decoder"]["trailer_bad"], 0);
    for (const std::string trailer : {"crc", "mac"}) {
        SCOPED_TRACE(trailer);
        std::vector<std::string> args = channel;
        args.insert(args.end(), {"--trailer", trailer});
        const json j = SimJson(args);
        EXPECT_EQ(j["settings"]["trailer"], trailer);
        EXPECT_EQ(j["frames"]["corrupted"], 0);
        EXPECT_EQ(j["frames"]["unidentified"], 0);
        EXPECT_EQ(j["decoder"]["trailer_bad"], j["datagrams"]["damaged"]);
        EXPECT_EQ(j["decoder"]["trailer_missing"], 0);
        // Caught datagrams are losses: their data packets are counted lost and rebuilt.
        EXPECT_GT(j["packets"]["data_lost"].get<int>(), plain["packets"]["data_lost"].get<int>());
        EXPECT_EQ(j["encoder"]["trailer_bytes"].get<std::uint64_t>(),
                  j["encoder"]["datagrams"].get<std::uint64_t>() * (trailer == "crc" ? 4 : 8));

        const ToolResult text = Sim(args);
        EXPECT_EQ(text.exit_code, 0) << text.err;
        EXPECT_NE(
            text.out.find("damaged datagrams caught    " + j["decoder"]["trailer_bad"].dump()),
            std::string::npos)
            << text.out;
    }
}

TEST(SimTrailer, UnknownTrailerIsRefused) {
    const ToolResult r = Sim({"--trailer", "sha1"});
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("--trailer"), std::string::npos) << r.err;
}

} // namespace
