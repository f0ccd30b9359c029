// The simulator end to end: what it delivers on channels within and beyond the code's power, that
// its JSON says what its text says, and that the sweep's plot is a well-formed SVG.
#include "ToolRunner.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <tuple>

using nlohmann::json;
using namespace wyvtest;

namespace {

// Every run whose report is needed as JSON alone goes through here. The argument list is taken by
// value, so putting "sim" in front and the two flags at the end leaves the caller's list as it
// was, ready for a second run. The checks are EXPECT and not ASSERT because an ASSERT can't be
// used in a function that returns a value. After a failed run the parse still happens, and output
// that isn't valid JSON makes it throw, which ends the test.
json RunJson(std::vector<std::string> args) {
    args.insert(args.begin(), "sim");
    args.push_back("--json");
    args.push_back("--no-progress");
    const ToolResult r = RunTool(args);
    EXPECT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
}

// Builds the command line shown in failure traces. The separator depends on whether the result is
// still empty, so {"-k", "4"} gives "-k 4" with no leading space.
std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) {
        s += (s.empty() ? "" : " ") + a;
    }
    return s;
}

// One command line of the lossless table, with a short name that leads its failure trace.
struct DeliveryCase {
    std::string name;
    std::vector<std::string> args;
};

// No loss at all: whatever the code and whatever else the channel does short of losing or
// damaging datagrams, every frame arrives.
TEST(SimDelivery, WithoutLossEveryFrameArrives) {
    // The cases reach zero loss by two routes: the "none" channel, and the uniform model with its
    // loss set to 0, which must behave the same. Reordering and duplication are included because
    // neither takes a datagram away, so neither may cost a frame.
    const std::vector<DeliveryCase> cases = {
        {"k1 m1", {"--channel", "none", "-k", "1", "-m", "1", "--frames", "120"}},
        {"k8 m2", {"--channel", "none", "-k", "8", "-m", "2", "--frames", "300"}},
        {"k32 m32", {"--channel", "none", "-k", "32", "-m", "32", "--frames", "300"}},
        {"k5 m3 flushed",
         {"--channel", "none", "-k", "5", "-m", "3", "--frames", "200", "--flush"}},
        {"k8 m4 reordered",
         {"--channel", "none", "-k", "8", "-m", "4", "--frames", "300", "--reorder", "3"}},
        {"k8 m4 duplicated",
         {"--channel", "none", "-k", "8", "-m", "4", "--frames", "300", "--dup", "0.2"}},
        {"k4 m2 zero loss",
         {"--channel", "uniform", "--loss", "0", "-k", "4", "-m", "2", "--frames", "200"}},
        {"k4 m2 small frames",
         {"--channel", "none", "-k", "4", "-m", "2", "--frames", "500", "--bitrate", "40", "--fps",
          "50", "--jitter", "0.9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + Join(c.args));
        const json j = RunJson(c.args);
        // Guards the next check: a run that sent nothing would satisfy "delivered equals sent"
        // with 0 and 0.
        EXPECT_GT(j["frames"]["sent"].get<int>(), 0);
        EXPECT_EQ(j["frames"]["delivered"], j["frames"]["sent"]);
        EXPECT_EQ(j["frames"]["dropped"], 0);
        EXPECT_EQ(j["frames"]["corrupted"], 0);
        EXPECT_EQ(j["datagrams"]["lost"], 0);
        // Exact comparison with 0.0 is right here, since with no losses the fractions have a zero
        // numerator and no rounding can enter.
        EXPECT_EQ(j["loss"]["residual_frame"], 0.0);
        EXPECT_EQ(j["loss"]["frame_without_fec"], 0.0);
    }
}

// The last datagram of every `period` is lost. With m <= k a block's n packets ride in n
// consecutive datagrams (its parity with the next block's first m), so at most ceil(n / period)
// of them are lost: within m, every frame must arrive; beyond it, some must not.
TEST(SimDelivery, PeriodicLossWithinTheCodesPowerIsRepaired) {
    struct Case {
        int k, m, period;
    };
    // The first six cases sit exactly on the limit, the last three lie beyond it. For {8, 4, 3}, n
    // is 12 and ceil(12 / 3) = 4 losses equal m = 4. For {8, 2, 3}, n is 10 and ceil(10 / 3) = 4
    // losses exceed m = 2. A new case needs m <= k, or the reasoning above no longer covers it.
    const std::vector<Case> cases = {{1, 1, 2}, {4, 2, 3}, {8, 4, 3}, {8, 2, 5}, {16, 4, 5},
                                     {6, 6, 2}, {8, 2, 3}, {8, 4, 2}, {16, 2, 4}};
    for (const auto& c : cases) {
        const int n = c.k + c.m;
        // Integer division rounded up: for n = 10 and a period of 5 it is 14 / 5 = 2, for n = 10
        // and a period of 3 it is 12 / 3 = 4.
        const int worst = (n + c.period - 1) / c.period;
        const bool within = worst <= c.m;
        const std::vector<std::string> args = {"--channel", "periodic", "--period",
                                               std::to_string(c.period), "-k", std::to_string(c.k),
                                               "-m", std::to_string(c.m), "--frames", "300",
                                               // The stream's last block, closed short by its
                                               // end, with the code's power too.
                                               "--all-parity"};
        SCOPED_TRACE(Join(args) + (within ? " (within)" : " (beyond)"));
        const json j = RunJson(args);
        const auto lost = j["packets"]["data_lost"].get<long>();
        // Without lost data packets the "within" branch would compare 0 rebuilt with 0 lost and
        // prove nothing about repair.
        EXPECT_GT(lost, 0);
        // The tolerance leaves room for a run that ends partway through a period, where the lost
        // share is not exactly 1 / period.
        EXPECT_NEAR(j["loss"]["channel"].get<double>(), 1.0 / c.period, 0.01);
        // More than half the frames would have been hit without parity, so full delivery in the
        // "within" cases has to come from the code.
        EXPECT_GT(j["loss"]["frame_without_fec"].get<double>(), 0.5);
        if (within) {
            EXPECT_EQ(j["frames"]["delivered"], j["frames"]["sent"]);
            EXPECT_EQ(j["frames"]["dropped"], 0);
            // Equality is stricter than full delivery: each data packet the channel took has to be
            // accounted for as rebuilt, none left over and none counted twice.
            EXPECT_EQ(j["packets"]["data_rebuilt"].get<long>(), lost);
        } else {
            EXPECT_GT(j["frames"]["dropped"].get<long>(), 0);
            // Strictly fewer rebuilt than lost: beyond the limit some blocks have more holes than
            // parity. How many is left open, because only the worst case is worked out above, not
            // the loss in each block.
            EXPECT_LT(j["packets"]["data_rebuilt"].get<long>(), lost);
        }
    }
}

// Uniform loss: more parity for the same k never loses more frames, and any FEC beats none.
TEST(SimDelivery, MoreParityNeverLosesMoreFrames) {
    for (const char* loss : {"0.02", "0.08"}) {
        // Starts above any possible loss fraction, so the run with m = 1 passes the comparison and
        // then sets the mark for m = 2.
        double before = 2.0;
        // Negative means "not taken yet". The loss without FEC is read from the m = 1 run and then
        // serves as the yardstick for all four values of m at this loss.
        double without = -1;
        for (int m : {1, 2, 4, 8}) {
            SCOPED_TRACE(std::string("loss ") + loss + " m " + std::to_string(m));
            // The seed is fixed so that the comparison between values of m gives the same answer
            // on each test run. The order 1, 2, 4, 8 matters too, since each result is checked
            // against the one before it.
            const json j = RunJson({"--loss", loss, "-k", "8", "-m", std::to_string(m), "--frames",
                                    "600", "--seed", "11"});
            const double residual = j["loss"]["residual_frame"].get<double>();
            // Ties are allowed, because once m is large enough two neighbouring values can both
            // bring the residual loss down to 0.
            EXPECT_LE(residual, before);
            before = residual;
            if (without < 0) {
                without = j["loss"]["frame_without_fec"].get<double>();
            }
            EXPECT_LT(residual, without);
            const auto sent = j["frames"]["sent"].get<long>();
            // The three outcomes partition the frames sent: a frame counted twice, or in none of
            // them, breaks the sum.
            EXPECT_EQ(sent, j["frames"]["delivered"].get<long>() +
                                j["frames"]["dropped"].get<long>() +
                                j["frames"]["corrupted"].get<long>());
        }
    }
}

// Determinism is checked on the whole report, the effect of the seed on a single count. Other
// tests here lean on the first half when they compare two separate runs field by field.
TEST(SimDelivery, SameSeedSameRunOtherSeedOtherLoss) {
    // Throughput depends on how fast the machine happened to run, so it has to go before two
    // reports can be compared for equality. The parameter is a copy, which keeps the caller's
    // report whole.
    auto strip = [](json j) {
        j.erase("throughput");
        return j;
    };
    const std::vector<std::string> a = {"--loss", "0.05", "--frames", "300", "--seed", "5"};
    const json first = RunJson(a);
    const json again = RunJson(a);
    EXPECT_EQ(strip(first), strip(again));
    const json other = RunJson({"--loss", "0.05", "--frames", "300", "--seed", "6"});
    // Two seeds may by chance lose equally many datagrams, so this holds for the pair 5 and 6 with
    // these settings. Changing the frame count, the loss or the defaults can call for another
    // pair.
    EXPECT_NE(first["datagrams"]["lost"], other["datagrams"]["lost"]);
}

TEST(SimDelivery, TraceFileSetsTheFrameSizes) {
    const std::string dir = MakeTempDir("trace");
    // Sizes from 8 to 63388 bytes, out of order and with 8 appearing twice, so a reader that
    // sorted the sizes or dropped repeats would not reproduce the list. The eight entries add up
    // to 72423 bytes.
    const std::vector<int> sizes = {8, 499, 500, 1000, 63388, 20, 7000, 8};
    // The text opens with a "#" line, and the loop puts an empty line after each size. Both have
    // to be skipped: read as frames, they would push the count past eight.
    std::string text = "# sizes in bytes\n";
    long total = 0;
    for (int s : sizes) {
        text += std::to_string(s) + "\n\n";
        total += s;
    }
    WriteFile(dir + "/trace.txt", text);
    // No --frames is passed, so the number of frames has to come from the trace itself.
    const json j = RunJson({"--trace", dir + "/trace.txt", "--channel", "none"});
    EXPECT_EQ(j["frames"]["sent"].get<size_t>(), sizes.size());
    EXPECT_EQ(j["frames"]["delivered"].get<size_t>(), sizes.size());
    // The count alone would not notice a size that was misread or clamped; the byte total does.
    EXPECT_EQ(j["stream"]["frame_bytes"].get<long>(), total);
    RemoveTree(dir);
}

// The same step as the lambda in the seed test, at namespace scope for the latency tests. It works
// on a copy, so both operands of a comparison can be stripped without touching the originals.
json Strip(json j) {
    j.erase("throughput");
    return j;
}

// Sender and receiver both bounded by T: frames come out within T of their submission, give or
// take one packet time (the stream's ms per datagram), and a flushed block still repairs losses.
TEST(SimLatency, FramesComeOutWithinTheBound) {
    struct Case {
        // The bound is repeated in `bound` as a number, because `args` holds it as text. The two
        // must be changed together, or the delays are held against the wrong limit.
        std::vector<std::string> args;
        double bound;
        bool below_channel; // residual frame loss below the channel's datagram loss
    };
    const std::vector<Case> cases = {
        {{"--fps", "10", "--bitrate", "16", "-m", "2", "--loss", "0.05", "--latency-ms", "20"},
         20,
         true},
        {{"--latency-ms", "5"}, 5, false},
        {{"--fps", "25", "--bitrate", "300", "-k", "4", "-m", "4", "--loss", "0.1", "--latency-ms",
          "15", "--frames", "1500", "--seed", "9"},
         15,
         true},
        {{"--channel", "ge", "--ge-p", "0.01", "--ge-r", "0.5", "-k", "16", "-m", "4",
          "--latency-ms", "30", "--flush", "--seed", "2"},
         30,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Join(c.args));
        const json j = RunJson(c.args);
        // Taken from the report because it depends on the bitrate and frame rate of the case. It
        // is the slack added to the bound for the receiver's side; the sender's hold below gets
        // none.
        const double packet_ms = j["delay"]["ms_per_packet"].get<double>();
        EXPECT_GT(packet_ms, 0);
        EXPECT_LE(j["delay"]["fec_p99_ms"].get<double>(), c.bound + packet_ms);
        // What the sender holds leaves within the bound, whatever the channel does.
        EXPECT_LE(j["delay"]["sender_hold_p99_ms"].get<double>(), c.bound);
        // Shows that blocks were in fact closed early. Had the stream filled its blocks quickly
        // enough by itself, the delay limits above would hold without the bound doing any work.
        EXPECT_GT(j["encoder"]["flushes"].get<long>(), 0);
        // Together with the flush count this shows the two working at once: blocks were cut short
        // and losses were still repaired.
        EXPECT_GT(j["packets"]["data_rebuilt"].get<long>(), 0);
        const double residual = j["loss"]["residual_frame"].get<double>();
        EXPECT_LT(residual, j["loss"]["frame_without_fec"].get<double>());
        // The stricter comparison is asked only of the cases marked for it. A frame can span
        // several datagrams, so its chance of being hit can exceed the loss of a single datagram,
        // and beating the channel's own rate is more than beating no FEC.
        if (c.below_channel) {
            EXPECT_LT(residual, j["loss"]["channel"].get<double>());
        }
    }
}

// A bound of 0 is no bound, and a bound longer than anything the stream waits changes nothing
// that goes on the wire or comes out: the event loop adds and loses nothing by itself.
TEST(SimLatency, ABoundThatNeverFiresChangesNothingOnTheWire) {
    const std::vector<std::vector<std::string>> cases = {
        {"--loss", "0.05", "--frames", "600", "--seed", "4"},
        {"--channel", "ge", "--reorder", "3", "--dup", "0.01", "-k", "4", "-m", "2", "--frames",
         "600"},
        {"--flush", "--fps", "10", "--bitrate", "16", "--loss", "0.1", "--frames", "300"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(Join(args));
        // The reference run, without any --latency-ms. Both bounded runs below are compared with
        // it.
        const json none = RunJson(args);
        // Repeats the case with a bound appended. The list is copied first, so the second call
        // doesn't inherit the bound of the first.
        auto with = [&](const char* bound) {
            std::vector<std::string> a = args;
            a.insert(a.end(), {"--latency-ms", bound});
            return RunJson(a);
        };
        // The whole report has to match, settings and delays included, with only throughput taken
        // out: a bound of 0 must be indistinguishable from leaving the option off.
        EXPECT_EQ(Strip(with("0")), Strip(none));
        // 60000 ms outlasts these streams. 600 frames at the default 30 fps last 20 s, and 300
        // frames at 10 fps last 30 s, so no deadline falls due while frames are still coming. The
        // report is not const because its flush count is overwritten below.
        json far = with("60000");
        // A bound reached only after the stream's end sends what the end's flush would have
        // sent, but in as many steps as there are deadlines: the last full block's parity
        // first, the block after it later. The bytes are the same; the count of flushes is not.
        EXPECT_GE(far["/encoder/flushes"_json_pointer], none["/encoder/flushes"_json_pointer]);
        // With the one permitted difference evened out, the encoder section can be compared as a
        // whole, and a counter added to it later is covered without a change here.
        far["encoder"]["flushes"] = none["encoder"]["flushes"];
        // Settings and delay are left out since both record the bound itself, and throughput since
        // it varies from run to run. A new section of the report needs to be listed here to be
        // compared.
        for (const char* part : {"/frames", "/datagrams", "/packets", "/loss", "/overhead",
                                 "/channel", "/encoder", "/decoder", "/stream"}) {
            EXPECT_EQ(far[json::json_pointer(part)], none[json::json_pointer(part)]) << part;
        }
    }
}

// The library's counters against what the simulator saw of the same run.
TEST(SimLatency, LibraryCountersAgreeWithTheChannel) {
    struct Case {
        std::vector<std::string> args;
        // Tells the checks below that --flush is among the arguments, which doubles the number of
        // frames the encoder takes.
        bool flush;
        bool full_blocks;
    };
    const std::vector<Case> cases = {
        {{"--loss", "0.05"}, false, false},
        {{"--loss", "0.05", "--flush"}, true, false},
        {{"--loss", "0.05", "--latency-ms", "10"}, false, false},
        {{"--loss", "0.05", "--latency-ms", "10", "--full-blocks"}, false, true},
        {{"--channel", "ge", "--reorder", "5", "--dup", "0.03", "--latency-ms", "8"}, false, false},
        {{"-k", "4", "-m", "8", "--loss", "0.2", "--latency-ms", "12"}, false, false},
        {{"-k", "4", "-m", "8", "--loss", "0.2"}, false, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // Appended before the trace is set, so a failure prints the full command line. 900 frames
        // and a fixed seed are shared by all the cases.
        args.insert(args.end(), {"--frames", "900", "--seed", "21"});
        SCOPED_TRACE(Join(args));
        const json j = RunJson(args);
        const json& enc = j["encoder"];
        const json& dec = j["decoder"];
        const json& ch = j["channel"];
        const auto sent = j["frames"]["sent"].get<long>();
        // The following equalities tie three views of one run together: what the encoder counted,
        // what the channel was offered and passed on, and what the decoder took in. A datagram
        // lost from the books between two stages shows up at that stage.
        EXPECT_EQ(enc["datagrams"], ch["offered"]);
        EXPECT_EQ(enc["datagrams"], j["datagrams"]["sent"]);
        EXPECT_EQ(dec["datagrams"], ch["delivered"]);
        // Losses take away and duplicates add: 1000 offered, 50 lost and 30 duplicated leave 980
        // delivered. Reordering moves datagrams without changing the count, so it has no term
        // here.
        EXPECT_EQ(ch["delivered"].get<long>(), ch["offered"].get<long>() - ch["lost"].get<long>() +
                                                   ch["duplicated"].get<long>());
        EXPECT_EQ(enc["bytes"], j["stream"]["wire_bytes"]);
        // With --flush the encoder counts two frames taken for each frame sent, so 900 frames sent
        // show as 1800; a latency bound alone leaves the count at 900.
        EXPECT_EQ(enc["frames_taken"].get<long>(), c.flush ? 2 * sent : sent);
        EXPECT_EQ(enc["frames_refused"], 0);
        // A datagram carries one data packet or nothing but parity, so the two kinds add up to all
        // datagrams. Parity riding along with a data packet adds no datagram.
        EXPECT_EQ(enc["datagrams"].get<long>(),
                  enc["data_packets"].get<long>() + j["datagrams"]["parity_only"].get<long>());
        EXPECT_EQ(dec["frames_delivered"], j["frames"]["delivered"]);
        EXPECT_EQ(j["frames"]["unidentified"], 0);
        // A packet held back by the channel may be rebuilt before it arrives.
        if (ch["reordered"] == 0) {
            // Fewer is fine, since a block with more losses than its parity can cover is not
            // rebuilt. More would mean that packets which did arrive were counted as rebuilt.
            EXPECT_LE(dec["packets_rebuilt"].get<long>(), j["packets"]["data_lost"].get<long>());
        }
        if (c.full_blocks) {
            // Filler is what completes the blocks in this mode, so some must have been made, all
            // of it must have gone out, and no block may be short.
            EXPECT_GT(enc["filler_units"].get<long>(), 0);
            EXPECT_EQ(j["packets"]["filler_sent"], enc["filler_units"]);
            EXPECT_EQ(enc["short_blocks"], 0);
        } else {
            // Tests the filler sent and not the encoder's filler_units: a short block can count
            // filler units that never go on the wire, as the report test below expects of its run
            // with a 10 ms bound.
            EXPECT_EQ(j["packets"]["filler_sent"], 0);
        }
    }
}

// Turns the printed report into a map from label to value. A label ends at the first run of two or
// more blanks, so "frames sent    400" gives "frames sent" and "400", while the single blank
// inside the label stays. Lines of another shape, headings among them, are passed over, and a
// label printed twice keeps its last value. Labels may hold letters, digits, blanks and hyphens;
// one with other characters would not be found.
std::map<std::string, std::string> ReportLines(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    // A label may be indented: a part of the line above it.
    const std::regex kv(R"(^\s*([A-Za-z][A-Za-z0-9 -]*?)\s{2,}(\S.*)$)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, kv)) {
            out[m[1]] = m[2];
        }
    }
    return out;
}

// Pulls the decimal numbers out of a value whatever its unit: "1.23 %" gives 1.23. Exponents are
// not understood, so "1e5" would come out as 1 and 5; callers check how many numbers they got.
std::vector<double> Numbers(const std::string& s) {
    std::vector<double> out;
    const std::regex num(R"([-+]?[0-9]+(\.[0-9]+)?)");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), num); it != std::sregex_iterator();
         ++it) {
        out.push_back(std::stod(it->str()));
    }
    return out;
}

// One run writes both: the text on stdout and the JSON to a file. The channel does everything it
// can; the runs differ in how the sender closes blocks.
TEST(SimReport, JsonFieldsAgreeWithThePrintedReport) {
    struct Case {
        std::vector<std::string> args;
        // The sender's bound in ms, where 0 means none: the text then prints "none" and the JSON
        // holds 0.
        int bound;
        int receiver;                     // the receiver's bound the run should have used
        std::vector<const char*> nonzero; // a silent zero here would hide a broken field
    };
    // The cases fix how the two bounds relate. Neither given: both off. The sender's 10 alone: the
    // receiver uses 11. Both given: the receiver keeps its own 25. The receiver's 30 alone: the
    // sender stays unbounded.
    const std::vector<Case> cases = {
        {{}, 0, 0, {}},
        {{"--latency-ms", "10"},
         10,
         11,
         {"/encoder/flushes", "/encoder/short_blocks", "/encoder/filler_units",
          "/datagrams/parity_only"}},
        {{"--latency-ms", "10", "--full-blocks", "--receiver-latency-ms", "25"},
         10,
         25,
         {"/encoder/flushes", "/encoder/filler_units", "/packets/filler_sent"}},
        {{"--receiver-latency-ms", "30"}, 0, 30, {"/decoder/gaps_timed_out"}},
    };
    const std::string dir = MakeTempDir("json");
    const std::string path = dir + "/report.json";
    for (const auto& c : cases) {
        // RunJson doesn't fit here, since it asks for JSON on stdout and this test needs the text
        // there. With --json-out both come from a single run, so even the measured throughputs can
        // be compared.
        std::vector<std::string> args = {
            "sim", "--channel", "ge",   "--ge-p",    "0.02",  "--ge-r",     "0.4", "--reorder",
            "4",   "--dup",     "0.02", "--corrupt", "0.002", "-k",         "10",  "-m",
            "4",   "--frames",  "400",  "--seed",    "3",     "--json-out", path,  "--no-progress"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(Join(args));
        const ToolResult r = RunTool(args);
        ASSERT_TRUE(r.exited);
        // ASSERT, because after a failed run the report file could be absent or left over from the
        // previous case, which writes to the same path.
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const json j = json::parse(ReadFile(path));
        const auto lines = ReportLines(r.out);
        // The settings as numbers, under the layout's version.
        EXPECT_EQ(j["schema_version"].get<int>(), 2);
        const json& settings = j["settings"];
        // The values repeat the command line above as literals, so a changed argument has to be
        // changed here too. The frame rate is not on that line: 30 is the default being checked.
        EXPECT_EQ(settings["k"].get<int>(), 10);
        EXPECT_EQ(settings["m"].get<int>(), 4);
        EXPECT_EQ(settings["seed"].get<int>(), 3);
        EXPECT_EQ(settings["channel"]["model"].get<std::string>(), "ge");
        EXPECT_DOUBLE_EQ(settings["channel"]["ge_p"].get<double>(), 0.02);
        EXPECT_DOUBLE_EQ(settings["channel"]["ge_r"].get<double>(), 0.4);
        EXPECT_EQ(settings["channel"]["reorder"].get<int>(), 4);
        EXPECT_DOUBLE_EQ(settings["channel"]["duplicate"].get<double>(), 0.02);
        EXPECT_DOUBLE_EQ(settings["channel"]["corrupt"].get<double>(), 0.002);
        EXPECT_EQ(settings["frames"]["frame_count"].get<int>(), 400);
        EXPECT_DOUBLE_EQ(settings["frames"]["fps"].get<double>(), 30);

        struct Count {
            const char* label;
            const char* pointer;
        };
        // Pairs each printed label with the JSON pointer of the same count. The label has to match
        // the printed text exactly, and a count added to the report is compared only once it is
        // listed here.
        const std::vector<Count> counts = {
            {"frames sent", "/frames/sent"},
            {"frames delivered", "/frames/delivered"},
            {"frames delivered corrupted", "/frames/corrupted"},
            {"frames dropped", "/frames/dropped"},
            {"datagrams sent", "/datagrams/sent"},
            {"datagrams lost", "/datagrams/lost"},
            {"datagrams duplicated", "/datagrams/duplicated"},
            {"datagrams damaged", "/datagrams/damaged"},
            {"datagrams reordered", "/datagrams/reordered"},
            {"wire bytes", "/stream/wire_bytes"},
            {"data packets sent", "/packets/data_sent"},
            {"parity packets sent", "/packets/parity_sent"},
            {"parity-only datagrams", "/datagrams/parity_only"},
            {"flushes", "/encoder/flushes"},
            {"short blocks", "/encoder/short_blocks"},
            {"filler units", "/encoder/filler_units"},
            {"filler units sent", "/packets/filler_sent"},
            {"packets accepted", "/decoder/packets_accepted"},
            {"packets of finished blocks", "/decoder/packets_late"},
            {"packets duplicated", "/decoder/packets_duplicated"},
            {"packets refused", "/decoder/packets_refused"},
            {"data packets lost", "/packets/data_lost"},
            {"parity packets lost", "/packets/parity_lost"},
            {"data packets rebuilt", "/packets/data_rebuilt"},
            {"data packets given up", "/packets/data_given_up"},
            {"gaps timed out", "/decoder/gaps_timed_out"},
            {"frames missed", "/decoder/frames_dropped"},
            {"of which cut short", "/decoder/frames_damaged"},
        };
        for (const auto& n : counts) {
            SCOPED_TRACE(n.label);
            // Stops on a missing label with the whole report in the message; the lookup with at()
            // below would otherwise throw and say much less.
            ASSERT_TRUE(lines.count(n.label)) << r.out;
            // Counts must match exactly. The conversion reads the leading digits and ignores what
            // follows, so a remark after the number does no harm.
            EXPECT_EQ(std::stoll(lines.at(n.label)),
                      j[json::json_pointer(n.pointer)].get<long long>());
        }
        // The text rounds: a percentage to 0.01, ms to 0.01, throughput to 0.1.
        struct Value {
            const char* label;
            const char* pointer;
            double scale; // to the text's unit
            double tolerance;
        };
        // Each tolerance is half of the last printed digit plus a little slack for binary
        // fractions: 0.005 becomes 0.0051 and 0.05 becomes 0.051. A loss of 0.01234 times 100 is
        // 1.234, printed as 1.23, which is off by 0.004 and passes; a value cut off instead of
        // rounded could be off by nearly 0.01 and fail.
        const std::vector<Value> values = {
            {"channel loss", "/loss/channel", 100, 0.0051},
            {"residual frame loss", "/loss/residual_frame", 100, 0.0051},
            {"frame loss without FEC", "/loss/frame_without_fec", 100, 0.0051},
            {"filler overhead", "/overhead/filler", 100, 0.0051},
            {"bandwidth overhead", "/overhead/bandwidth", 100, 0.0051},
            {"parity overhead", "/overhead/parity", 100, 0.0051},
            {"FEC delay mean", "/delay/fec_mean_ms", 1, 0.0051},
            {"FEC delay p99", "/delay/fec_p99_ms", 1, 0.0051},
            {"FEC delay max", "/delay/fec_max_ms", 1, 0.0051},
            {"sender hold mean", "/delay/sender_hold_mean_ms", 1, 0.0051},
            {"sender hold p99", "/delay/sender_hold_p99_ms", 1, 0.0051},
            {"packet time", "/delay/ms_per_packet", 1, 0.0051},
            {"encode throughput", "/throughput/encode_mb_s", 1, 0.051},
            {"decode throughput", "/throughput/decode_mb_s", 1, 0.051},
        };
        for (const auto& v : values) {
            SCOPED_TRACE(v.label);
            ASSERT_TRUE(lines.count(v.label)) << r.out;
            const auto nums = Numbers(lines.at(v.label));
            // A second number in the value would make it unclear which one to compare. The digits
            // in a label such as "FEC delay p99" don't count, since the label was split off
            // before.
            ASSERT_EQ(nums.size(), 1u) << lines.at(v.label);
            EXPECT_NEAR(nums[0], j[json::json_pointer(v.pointer)].get<double>() * v.scale,
                        v.tolerance);
        }
        ASSERT_TRUE(lines.count("latency bound")) << r.out;
        EXPECT_EQ(lines.at("latency bound"),
                  c.bound ? std::to_string(c.bound) + " ms" : std::string("none"));
        EXPECT_EQ(j["delay"]["latency_bound_ms"].get<int>(), c.bound);
        EXPECT_EQ(j["settings"]["latency_ms"].get<int>(), c.bound);
        ASSERT_TRUE(lines.count("receiver bound")) << r.out;
        EXPECT_EQ(lines.at("receiver bound"),
                  c.receiver ? std::to_string(c.receiver) + " ms" : std::string("none"));
        EXPECT_EQ(j["delay"]["receiver_bound_ms"].get<int>(), c.receiver);
        EXPECT_EQ(j["settings"]["receiver_latency_ms"].get<int>(), c.receiver);

        // Fields that must be above zero in all four runs, because the shared channel settings
        // lose, duplicate and reorder. Each case then adds what its own way of closing blocks has
        // to produce.
        std::vector<const char*> nonzero = {"/datagrams/lost", "/datagrams/duplicated",
                                            "/datagrams/reordered", "/packets/data_rebuilt",
                                            "/packets/parity_sent"};
        nonzero.insert(nonzero.end(), c.nonzero.begin(), c.nonzero.end());
        for (const char* p : nonzero) {
            EXPECT_GT(j[json::json_pointer(p)].get<long>(), 0) << p;
        }
        EXPECT_GT(j["throughput"]["encode_mb_s"].get<double>(), 0);
        EXPECT_GT(j["throughput"]["decode_mb_s"].get<double>(), 0);
        EXPECT_NE(r.out.find("What FEC bought"), std::string::npos);
    }
    RemoveTree(dir);
}

// What the expat callbacks gather from one plot. `labels`, `points` and `xs` run in parallel, one
// entry per curve, so index i means the same curve in all three. The scan must outlive the parser
// that holds its address.
struct SvgScan {
    int curves = 0;
    int baselines = 0;
    int targets = 0; // elements of class "target"
    int marks = 0;   // elements of class "mark"
    std::vector<std::string> labels;
    std::vector<int> points;
    std::vector<std::vector<double>> xs; // each curve's x coordinates, in drawing order
    // Number of elements open at the moment: raised by OnStart, lowered by OnEnd. The element that
    // starts at 0 is the root.
    int depth = 0;
    std::string root;
};

// Expat calls this for each opening tag, with the attributes as a null-terminated array of
// alternating names and values. Targets and marks are counted on elements of any name, curves and
// baselines only on polylines.
void OnStart(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<SvgScan*>(user);
    if (s->depth++ == 0) {
        s->root = name;
    }
    for (int i = 0; attrs[i]; i += 2) {
        // The whole attribute is compared, so an element carrying two classes, such as "target
        // wide", would not be counted.
        if (std::string(attrs[i]) == "class" && std::string(attrs[i + 1]) == "target") {
            ++s->targets;
        }
        if (std::string(attrs[i]) == "class" && std::string(attrs[i + 1]) == "mark") {
            ++s->marks;
        }
    }
    if (std::string(name) != "polyline") {
        return;
    }
    // Attributes can come in any order, so all are collected before the class decides what the
    // polyline is.
    std::string cls, label, pts;
    for (int i = 0; attrs[i]; i += 2) {
        const std::string key = attrs[i];
        if (key == "class") {
            cls = attrs[i + 1];
        } else if (key == "data-label") {
            label = attrs[i + 1];
        } else if (key == "points") {
            pts = attrs[i + 1];
        }
    }
    if (cls == "curve") {
        ++s->curves;
        // Pushed even when the label is missing and therefore empty, to keep the three lists in
        // step.
        s->labels.push_back(label);
        std::istringstream in(pts);
        std::string p;
        int n = 0;
        s->xs.emplace_back();
        // Points are separated by blanks and their coordinates by a comma: "10,20 30,40" makes two
        // points with x values 10 and 30. A blank after the comma would split one point into two.
        while (in >> p) {
            ++n;
            s->xs.back().push_back(std::stod(p.substr(0, p.find(','))));
        }
        s->points.push_back(n);
    } else if (cls == "baseline") {
        ++s->baselines;
    }
}

void OnEnd(void* user, const XML_Char*) {
    --static_cast<SvgScan*>(user)->depth;
}

TEST(SimSweep, SvgIsWellFormedWithOneCurvePerCode) {
    const std::string dir = MakeTempDir("sweep");
    const std::string svg = dir + "/plot.svg";
    // These lists and the comma-separated arguments below state the same sweep twice and must
    // agree in content and order, since curves and table rows are matched to them by position.
    const std::vector<std::string> codes = {"4:2", "8:2", "8:4"};
    const std::vector<std::string> losses = {"0", "0.05", "0.2"};
    const ToolResult r =
        RunTool({"sim", "--sweep", "--frames", "150", "--sweep-km", "4:2,8:2,8:4", "--sweep-loss",
                 "0,0.05,0.2", "--svg", svg, "--json", "--no-progress"});
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = ReadFile(svg);
    ASSERT_FALSE(text.empty());

    SvgScan scan;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &scan);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    // The final 1 says that this is the entire document, so an element left open is reported as an
    // error and not taken as a wait for more input.
    const bool ok =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    EXPECT_TRUE(ok) << XML_ErrorString(XML_GetErrorCode(parser)) << " at line "
                    << XML_GetCurrentLineNumber(parser);
    // Freed only after the message above has been built, because the error code and the line
    // number are read from the parser.
    XML_ParserFree(parser);
    EXPECT_EQ(scan.root, "svg");
    EXPECT_EQ(scan.curves, static_cast<int>(codes.size()));
    EXPECT_EQ(scan.baselines, 1);
    EXPECT_EQ(scan.targets, 1) << "the target line";
    // The curve count above is a plain EXPECT and doesn't stop the test, hence the limit on both
    // sizes: with one curve too many or too few the loop still stays inside both lists.
    for (std::size_t i = 0; i < scan.labels.size() && i < codes.size(); ++i) {
        EXPECT_NE(scan.labels[i].find(codes[i]), std::string::npos) << scan.labels[i];
        EXPECT_NE(scan.labels[i].find("% overhead"), std::string::npos) << scan.labels[i];
        EXPECT_EQ(scan.points[i], static_cast<int>(losses.size()));
    }

    const json j = json::parse(r.out);
    // One entry per pair of code and loss, 3 times 3 = 9. Fatal, because the table check below
    // draws its expectations from these entries.
    ASSERT_EQ(j["sweep"].size(), codes.size() * losses.size());
    EXPECT_EQ(j["schema_version"].get<int>(), 2);
    // No --target was passed, so this pins the default, and the literal 0.01 in the table check
    // below relies on it.
    EXPECT_DOUBLE_EQ(j["target"].get<double>(), 0.01);
    // Each point has its own code and loss; the settings hold what they share.
    EXPECT_FALSE(j["settings"].contains("k"));
    EXPECT_FALSE(j["settings"]["channel"].contains("loss"));
    EXPECT_EQ(j["settings"]["channel"]["model"].get<std::string>(), "uniform");

    // The text table of the same sweep recommends, per loss, no FEC where the loss without it
    // stays within 1%, else the cheapest k:m within 1%, of equally cheap ones the one that loses
    // least.
    const ToolResult table =
        RunTool({"sim", "--sweep", "--frames", "150", "--sweep-km", "4:2,8:2,8:4", "--sweep-loss",
                 "0,0.05,0.2", "--svg", svg, "--no-progress"});
    ASSERT_EQ(table.exit_code, 0) << table.err;
    std::istringstream rows(table.out);
    std::string line;
    std::size_t row = 0;
    while (std::getline(rows, line)) {
        // Table rows begin with their loss, a digit; headings and blank lines don't. The cast is
        // needed because isdigit is undefined for negative char values.
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) {
            continue;
        }
        ASSERT_LT(row, losses.size()) << table.out;
        SCOPED_TRACE(line);
        // Despite its name this is the channel loss of the row, not the 1% goal. Rows are taken to
        // follow the order of `losses`, and the sweep entries with this same loss are selected
        // below.
        const double target = std::stod(losses[row]);
        const json* chosen = nullptr;
        // 1e9 stands for "no code within 1% yet" and survives the loop if none qualifies.
        double cheapest = 1e9, without_fec = 0;
        // The last word of the row. For a recommended code that is its k:m, such as "8:4"; for "no
        // FEC needed" it is "needed", which matches no code and isn't used, since that case is
        // settled first.
        const std::string pick = line.substr(line.find_last_of(' ') + 1);
        for (const auto& p : j["sweep"]) {
            if (p["target_loss"].get<double>() != target) {
                continue;
            }
            without_fec = p["frame_loss_without_fec"].get<double>();
            if (std::to_string(p["k"].get<int>()) + ":" + std::to_string(p["m"].get<int>()) ==
                pick) {
                chosen = &p;
            }
            if (p["residual_frame_loss"].get<double>() <= 0.01) {
                cheapest = std::min(cheapest, p["overhead"].get<double>());
            }
        }
        // Advanced before the branches below, as two of them leave the loop body early and the row
        // still has to be counted.
        ++row;
        if (without_fec <= 0.01) {
            // "no FEC needed" is 13 characters long, so the comparison covers exactly the end of
            // the line.
            EXPECT_EQ(line.substr(line.size() - 13), "no FEC needed");
            continue;
        }
        // True when `cheapest` still holds its starting 1e9, meaning no code came within 1% at
        // this loss.
        if (cheapest > 1) {
            EXPECT_EQ(pick, "none");
            continue;
        }
        ASSERT_NE(chosen, nullptr);
        EXPECT_LE((*chosen)["residual_frame_loss"].get<double>(), 0.01);
        // Overheads within 0.005 of the cheapest count as equal: with 0.250 as the cheapest, 0.254
        // is a tie and 0.260 is not.
        EXPECT_LE((*chosen)["overhead"].get<double>(), cheapest + 0.005);
        for (const auto& p : j["sweep"]) {
            if (p["target_loss"].get<double>() == target &&
                p["overhead"].get<double>() <= cheapest + 0.005) {
                // Among the tied codes none may lose less than the chosen one. Codes that miss the
                // 1% need no filter here, since they lose more than the chosen code anyway.
                EXPECT_LE((*chosen)["residual_frame_loss"].get<double>(),
                          p["residual_frame_loss"].get<double>());
            }
        }
    }
    // Catches a table whose rows were not recognised: without it, a changed layout would skip
    // every check in the loop and pass.
    EXPECT_EQ(row, losses.size()) << table.out;
    for (const auto& row : j["sweep"]) {
        if (row["target_loss"].get<double>() == 0) {
            EXPECT_EQ(row["residual_frame_loss"].get<double>(), 0.0);
        } else {
            EXPECT_LT(row["residual_frame_loss"].get<double>(),
                      row["frame_loss_without_fec"].get<double>());
        }
    }
    RemoveTree(dir);
}

// Parses a plot with the same callbacks as the test above and returns the tally. On malformed XML
// it records a failure and returns what was gathered up to the error, so callers have to check the
// counts before indexing.
SvgScan ScanSvg(const std::string& text) {
    SvgScan scan;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &scan);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    const bool ok =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    EXPECT_TRUE(ok) << XML_ErrorString(XML_GetErrorCode(parser)) << " at line "
                    << XML_GetCurrentLineNumber(parser);
    XML_ParserFree(parser);
    return scan;
}

// Every k:m at every bound on one channel: a table row per pair, and a plot of overhead against
// p99 delay with one line per k:m through its bounds, in the order of their delays.
TEST(SimSweep, LatencySweepPlotsOverheadAgainstDelayPerCode) {
    const std::string dir = MakeTempDir("latency-sweep");
    const std::string svg = dir + "/plot.svg";
    const std::vector<std::string> codes = {"4:2", "8:2"};
    // Must match the --sweep-latency list below, with 0 for "no bound". The table and JSON rows
    // follow this order; the plotted curves don't.
    const std::vector<int> bounds = {0, 5, 20, 50};
    const std::vector<std::string> args = {
        "sim",       "--sweep", "--fps",         "10",
        "--bitrate", "16",      "--loss",        "0.05",
        "--frames",  "300",     "--sweep-km",    "4:2,8:2",
        "--svg",     svg,       "--no-progress", "--sweep-latency",
        "0,5,20,50"};
    // A copy, because the plain list is run again later to get the text table of the same sweep.
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    const ToolResult r = RunTool(json_args);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json j = json::parse(r.out);
    const json& rows = j["sweep"];
    ASSERT_EQ(rows.size(), codes.size() * bounds.size());
    for (std::size_t ci = 0; ci < codes.size(); ++ci) {
        SCOPED_TRACE(codes[ci]);
        const json* unbounded = nullptr;
        // Starting values that any first bounded row satisfies; after that each row is held
        // against the one with the next tighter bound.
        double p99_before = 0, overhead_before = 1e9;
        double p99_bounded = 0, overhead_bounded = 1e9;
        for (std::size_t bi = 0; bi < bounds.size(); ++bi) {
            // Rows are grouped by code, with the bounds inside: for 8:2 at 20 ms, ci = 1 and bi =
            // 2 give row 1 * 4 + 2 = 6.
            const json& row = rows[ci * bounds.size() + bi];
            EXPECT_EQ(std::to_string(row["k"].get<int>()) + ":" +
                          std::to_string(row["m"].get<int>()),
                      codes[ci]);
            EXPECT_EQ(row["latency_ms"].get<int>(), bounds[bi]);
            EXPECT_NEAR(row["channel_loss"].get<double>(), 0.05, 0.03);
            // No bound comes first in the list but belongs at the far end of the comparison, with
            // the longest wait and the lowest overhead. It is set aside here and checked after the
            // loop.
            if (bounds[bi] == 0) {
                unbounded = &row;
                continue;
            }
            // A looser bound waits at least as long and costs at most as much.
            const double p99 = row["fec_delay_p99_ms"].get<double>();
            const double overhead = row["overhead"].get<double>();
            EXPECT_GE(p99, p99_before) << bounds[bi];
            EXPECT_LE(overhead, overhead_before) << bounds[bi];
            p99_before = p99;
            overhead_before = overhead;
            // Keeps the slowest delay and the lowest overhead among the bounded rows, so the
            // unbounded row can be compared with all three at once.
            p99_bounded = std::max(p99_bounded, p99);
            overhead_bounded = std::min(overhead_bounded, overhead);
        }
        ASSERT_NE(unbounded, nullptr);
        EXPECT_GT((*unbounded)["fec_delay_p99_ms"].get<double>(), p99_bounded);
        EXPECT_LT((*unbounded)["overhead"].get<double>(), overhead_bounded);
    }

    const SvgScan scan = ScanSvg(ReadFile(svg));
    EXPECT_EQ(scan.root, "svg");
    EXPECT_EQ(scan.curves, static_cast<int>(codes.size()));
    EXPECT_EQ(scan.baselines, 0);
    for (std::size_t i = 0; i < scan.labels.size() && i < codes.size(); ++i) {
        EXPECT_NE(scan.labels[i].find(codes[i]), std::string::npos) << scan.labels[i];
        EXPECT_EQ(scan.points[i], static_cast<int>(bounds.size()));
        // Row order would not pass: the unbounded run is listed first and has the longest delay,
        // so its point has to be moved to the end for the line to run left to right.
        EXPECT_TRUE(std::is_sorted(scan.xs[i].begin(), scan.xs[i].end())) << scan.labels[i];
    }

    // The table says what the JSON says, row by row.
    const ToolResult table = RunTool(args);
    ASSERT_EQ(table.exit_code, 0) << table.err;
    // The captured columns are k:m, bound, p99 delay, overhead, filler overhead and residual frame
    // loss. A seventh percentage must be present for the row to match, but its value isn't
    // compared.
    const std::regex row_text(R"(^(\d+:\d+)\s+(none|\d+ ms)\s+([0-9.]+) ms)"
                              R"(\s+([0-9.]+)%\s+([0-9.]+)%\s+([0-9.]+)%\s+([0-9.]+)%\s*$)");
    std::istringstream lines(table.out);
    std::string line;
    std::size_t row = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, row_text)) {
            continue;
        }
        SCOPED_TRACE(line);
        // Has to come before the lookup, since more table rows than JSON rows would index past the
        // end of the array.
        ASSERT_LT(row, rows.size()) << table.out;
        const json& p = rows[row];
        EXPECT_EQ(m[1].str(),
                  std::to_string(p["k"].get<int>()) + ":" + std::to_string(p["m"].get<int>()));
        const int bound = p["latency_ms"].get<int>();
        EXPECT_EQ(m[2].str(), bound ? std::to_string(bound) + " ms" : std::string("none"));
        EXPECT_NEAR(std::stod(m[3].str()), p["fec_delay_p99_ms"].get<double>(), 0.0051);
        EXPECT_NEAR(std::stod(m[4].str()), p["overhead"].get<double>() * 100, 0.0051);
        EXPECT_NEAR(std::stod(m[5].str()), p["filler_overhead"].get<double>() * 100, 0.0051);
        EXPECT_NEAR(std::stod(m[6].str()), p["residual_frame_loss"].get<double>() * 100, 0.0051);
        ++row;
    }
    // Lines that don't match the pattern are skipped silently, so this count is what proves that
    // all eight rows were read.
    EXPECT_EQ(row, rows.size()) << table.out;
    RemoveTree(dir);
}

// --fit takes the counts of a receiver's statistics, from sim's JSON or a file laid out as
// decode's and recv's, and runs on the Gilbert channel whose transitions they count: runs over
// datagrams received for p, runs over losses for r. On 60 s of a known channel the fit finds it.
TEST(SimFit, RunsOnTheChannelFittedToAReceiversStatistics) {
    const std::string dir = MakeTempDir("fit");
    // The report goes two ways: stdout supplies the counts for the calculations here, and the file
    // is what the first --fit run reads.
    const json measured =
        RunJson({"--channel", "ge", "--ge-p", "0.01", "--ge-r", "0.3", "--duration", "60", "--seed",
                 "25", "--json-out", dir + "/sim.json"});
    const json& dec = measured["decoder"];
    const double received = dec["stream_datagrams"].get<double>();
    const double lost = dec["stream_lost"].get<double>();
    // Adding up the entries of `bursts` gives the number of loss runs, whatever their lengths.
    double runs = 0;
    for (const json& n : dec["bursts"]) {
        runs += n.get<double>();
    }
    // Keeps the estimates below meaningful and their divisors above zero: with few runs, chance
    // alone could push the ratios outside the tolerances.
    ASSERT_GT(runs, 100);
    EXPECT_NEAR(dec["stream_loss"].get<double>(), lost / (received + lost), 1e-12);
    // Both tolerances are 15% of the true parameter. As an example, 50 runs over 5000 datagrams
    // received give p = 0.01, and 50 runs over 167 losses give r of about 0.3.
    EXPECT_NEAR(runs / received, 0.01, 0.0015);
    EXPECT_NEAR(runs / lost, 0.3, 0.045);
    // A file as decode writes it: the counts at the top, among other fields.
    WriteFile(dir + "/decode.json", json{{"listen", "127.0.0.1:6000"},
                                         {"stream_datagrams", dec["stream_datagrams"]},
                                         {"stream_lost", dec["stream_lost"]},
                                         {"bursts", dec["bursts"]},
                                         {"seconds", 60}}
                                        .dump());
    for (const std::string file : {"sim.json", "decode.json"}) {
        SCOPED_TRACE(file);
        const json fitted = RunJson({"--fit", dir + "/" + file, "--frames", "300"});
        const json& ch = fitted["settings"]["channel"];
        EXPECT_EQ(ch["model"], "ge");
        // Tighter than the check against the true channel: the fit has the same counts as this
        // test, so it must arrive at the same quotients and not merely near them.
        EXPECT_DOUBLE_EQ(ch["ge_p"].get<double>(), runs / received);
        EXPECT_DOUBLE_EQ(ch["ge_r"].get<double>(), runs / lost);
        // The bad state loses everything and the good state nothing. Only then does a run of
        // losses equal one stay in the bad state, which is what makes counting runs a count of
        // transitions.
        EXPECT_EQ(ch["ge_bad_loss"], 1.0);
        EXPECT_EQ(ch["ge_good_loss"], 0.0);
        EXPECT_NE(ch["fitted_from"].get<std::string>().find(file), std::string::npos);
        // The settings show what was fitted; a loss in the run shows that the channel was applied
        // as well.
        EXPECT_GT(fitted["channel"]["lost"].get<long>(), 0);
    }
}

// At every bound of a latency sweep: the library's choice for the link the receiver measured,
// run at that bound (the list's own run when it is listed), and the cheapest of all codes run
// there within the target, by the sweep's rule, ringed in the plot. Without the stream header the
// receiver measures nothing and the library chooses nothing; the recommendation stands.
TEST(SimSweep, EveryBoundRecommendsTheCheapestCodeWithinTheTarget) {
    const std::string dir = MakeTempDir("bound-choice");
    for (const bool header : {true, false}) {
        SCOPED_TRACE(header ? "stream header" : "no stream header");
        const std::string svg = dir + (header ? "/with.svg" : "/without.svg");
        std::vector<std::string> args = {"sim",
                                         "--sweep",
                                         "--channel",
                                         "ge",
                                         "--ge-p",
                                         "0.01",
                                         "--ge-r",
                                         "0.3",
                                         "--duration",
                                         "30",
                                         "--sweep-km",
                                         "8:2,8:4,32:16",
                                         "--sweep-latency",
                                         "0,50",
                                         "--target",
                                         "0.01",
                                         "--svg",
                                         svg,
                                         "--json",
                                         "--no-progress"};
        if (!header) {
            args.push_back("--no-stream-header");
        }
        const ToolResult r = RunTool(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const json j = json::parse(r.out);
        const json& rows = j["sweep"];
        const json& by_bound = j["by_bound"];
        ASSERT_EQ(by_bound.size(), 2u);
        // Expected marks in the plot: a ring for each bound that gets a recommended code, a box
        // for each library choice that isn't in the list.
        int rings = 0, boxes = 0;
        for (const json& b : by_bound) {
            const int bound = b["latency_ms"].get<int>();
            SCOPED_TRACE(bound);
            // The candidates: the listed codes at this bound and the library's, as run.
            struct Run {
                int k, m;
                double overhead, loss;
            };
            std::vector<Run> runs;
            double without = 0;
            for (const json& row : rows) {
                if (row["latency_ms"].get<int>() == bound) {
                    runs.push_back(
                        {row["k"], row["m"], row["overhead"], row["residual_frame_loss"]});
                    without = row["frame_loss_without_fec"].get<double>();
                }
            }
            // One row per listed code at this bound. The library's own choice is not among the
            // sweep rows; it joins the candidates below.
            ASSERT_EQ(runs.size(), 3u);
            const json& lib = b["library_choice"];
            if (!header) {
                EXPECT_TRUE(lib.is_null());
            } else {
                ASSERT_TRUE(lib.is_object());
                const int k = lib["k"], m = lib["m"];
                EXPECT_GE(k, 1);
                EXPECT_LE(k, 32);
                EXPECT_GE(m, 1);
                EXPECT_LE(m, k);
                EXPECT_EQ(lib["depth"], 1);
                // The flag has to follow from the predicted loss beside it. It concerns the
                // prediction, so the loss of the actual run may still fall on the other side of
                // the target.
                EXPECT_EQ(lib["meets_target_predicted"].get<bool>(),
                          lib["predicted_frame_loss"].get<double>() <= 0.01);
                EXPECT_NEAR(lib["fitted_r"].get<double>(), 0.3, 0.06);
                // Has to be finished with before the push_back below, which may move the elements
                // and invalidate the iterator.
                const auto listed = std::find_if(
                    runs.begin(), runs.end(), [&](const Run& x) { return x.k == k && x.m == m; });
                EXPECT_EQ(lib["listed"].get<bool>(), listed != runs.end());
                if (listed != runs.end()) {
                    // Exact equality, because a listed choice takes over the result of the list's
                    // run and isn't simulated a second time.
                    EXPECT_EQ(lib["residual_frame_loss"].get<double>(), listed->loss);
                } else {
                    runs.push_back({k, m, lib["overhead"], lib["residual_frame_loss"]});
                    ++boxes;
                }
            }
            // The rule, applied here to what was run.
            ASSERT_GT(without, 0.01);
            // Negative means that no candidate within the target has been seen. If it stays so,
            // the next loop finds nothing either, as it asks for the same limit on the loss.
            double cheapest = -1;
            for (const Run& x : runs) {
                if (x.loss <= 0.01 && (cheapest < 0 || x.overhead < cheapest)) {
                    cheapest = x.overhead;
                }
            }
            const Run* best = nullptr;
            for (const Run& x : runs) {
                // Ties within 0.005 of overhead go to the lower loss, then to the smaller k. With
                // overheads of 0.500 and 0.503 and losses of 0.008 and 0.004, the second wins
                // although it costs slightly more.
                if (x.loss <= 0.01 && x.overhead <= cheapest + 0.005 &&
                    (!best || std::tie(x.loss, x.k) < std::tie(best->loss, best->k))) {
                    // The address stays valid because `runs` doesn't grow after the library's
                    // choice was added.
                    best = &x;
                }
            }
            const json& rec = b["recommended"];
            if (best == nullptr) {
                EXPECT_EQ(rec["kind"], "none");
                // A bound without a recommended code gets no ring, so the count must not be raised
                // for it.
                continue;
            }
            ++rings;
            EXPECT_EQ(rec["kind"], "code");
            EXPECT_EQ(rec["k"], best->k);
            EXPECT_EQ(rec["m"], best->m);
            EXPECT_EQ(rec["depth"], 1);
            EXPECT_EQ(rec["residual_frame_loss"].get<double>(), best->loss);
        }
        // Without at least one ring the mark count below could be satisfied by a plot that never
        // draws a recommendation.
        EXPECT_GT(rings, 0) << "32:16 keeps within 1% on this channel without a bound";
        const SvgScan scan = ScanSvg(ReadFile(svg));
        // One curve for each listed code and no more: a library choice outside the list appears as
        // a mark, not as a line.
        EXPECT_EQ(scan.curves, 3);
        EXPECT_EQ(scan.marks, rings + boxes);
    }
}

} // namespace
