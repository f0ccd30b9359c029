// The simulator end to end: what it delivers on channels within and beyond the code's power, that
// its JSON says what its text says, and that the sweep's plot is a well-formed SVG.
#include "ToolRunner.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>

using nlohmann::json;
using namespace wyvtest;

namespace {

// Adds the subcommand and the two switches that each caller needs, so callers pass only simulation
// options. The checks here do not stop the test; if the tool printed no valid JSON, the parse
// throws and gtest reports that as the failure.
json RunJson(std::vector<std::string> args) {
    args.insert(args.begin(), "sim");
    args.push_back("--json");
    args.push_back("--no-progress");
    const ToolResult r = RunTool(args);
    EXPECT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
}

// Makes the argument list readable in failure messages. There is no quoting, so the result is for
// people, not for a shell.
std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) {
        s += (s.empty() ? "" : " ") + a;
    }
    return s;
}

// One channel and code setting; args leaves out what RunJson adds itself.
struct DeliveryCase {
    std::string name;
    std::vector<std::string> args;
};

// No loss at all: whatever the code and whatever else the channel does short of losing or
// damaging datagrams, every frame arrives.
TEST(SimDelivery, WithoutLossEveryFrameArrives) {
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
        // Without this, a run that sent nothing would satisfy the equality below with 0 == 0.
        EXPECT_GT(j["frames"]["sent"].get<int>(), 0);
        EXPECT_EQ(j["frames"]["delivered"], j["frames"]["sent"]);
        EXPECT_EQ(j["frames"]["dropped"], 0);
        EXPECT_EQ(j["frames"]["corrupted"], 0);
        EXPECT_EQ(j["datagrams"]["lost"], 0);
        EXPECT_EQ(j["loss"]["residual_frame"], 0.0);
        // With no datagram lost, frames would have arrived even without parity, so this estimate
        // must be zero as well.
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
    // The first six are within the code's power and the last three beyond it. For 8, 2, 5 a block
    // has n = 10 packets and loses at most 2, which m = 2 covers; for 8, 2, 3 it can lose 4, which
    // it does not.
    const std::vector<Case> cases = {{1, 1, 2}, {4, 2, 3}, {8, 4, 3}, {8, 2, 5}, {16, 4, 5},
                                     {6, 6, 2}, {8, 2, 3}, {8, 4, 2}, {16, 2, 4}};
    for (const auto& c : cases) {
        const int n = c.k + c.m;
        // Rounds up in integers: n = 10 and period = 3 give 12 / 3 = 4, where plain division would
        // give 3.
        const int worst = (n + c.period - 1) / c.period;
        const bool within = worst <= c.m;
        const std::vector<std::string> args = {"--channel", "periodic",
                                               "--period",  std::to_string(c.period),
                                               "-k",        std::to_string(c.k),
                                               "-m",        std::to_string(c.m),
                                               "--frames",  "300"};
        SCOPED_TRACE(Join(args) + (within ? " (within)" : " (beyond)"));
        const json j = RunJson(args);
        const auto lost = j["packets"]["data_lost"].get<long>();
        // Makes sure the channel hit data packets and not just parity; otherwise the repair checks
        // below would prove nothing.
        EXPECT_GT(lost, 0);
        // The run need not end on a whole period. Over N datagrams the measured rate then misses 1
        // / period by less than 1 / N, which the tolerance absorbs.
        EXPECT_NEAR(j["loss"]["channel"].get<double>(), 1.0 / c.period, 0.01);
        EXPECT_GT(j["loss"]["frame_without_fec"].get<double>(), 0.5);
        if (within) {
            EXPECT_EQ(j["frames"]["delivered"], j["frames"]["sent"]);
            EXPECT_EQ(j["frames"]["dropped"], 0);
            // Counts packets as well as frames: each lost data packet must have been rebuilt, not
            // merely most of them.
            EXPECT_EQ(j["packets"]["data_rebuilt"].get<long>(), lost);
        } else {
            EXPECT_GT(j["frames"]["dropped"].get<long>(), 0);
            EXPECT_LT(j["packets"]["data_rebuilt"].get<long>(), lost);
        }
    }
}

// Uniform loss: more parity for the same k never loses more frames, and any FEC beats none.
TEST(SimDelivery, MoreParityNeverLosesMoreFrames) {
    for (const char* loss : {"0.02", "0.08"}) {
        // Starts above any possible loss ratio, so the first m passes the comparison and sets the
        // real bound for the next one.
        double before = 2.0;
        // Negative means not yet set. The m = 1 run supplies the loss without FEC, and the
        // residual of each m is compared with that one figure.
        double without = -1;
        for (int m : {1, 2, 4, 8}) {
            SCOPED_TRACE(std::string("loss ") + loss + " m " + std::to_string(m));
            // The fixed seed makes the outcome repeatable, so the comparisons between values of m
            // cannot pass one day and fail the next.
            const json j = RunJson({"--loss", loss, "-k", "8", "-m", std::to_string(m), "--frames",
                                    "600", "--seed", "11"});
            const double residual = j["loss"]["residual_frame"].get<double>();
            EXPECT_LE(residual, before);
            before = residual;
            if (without < 0) {
                without = j["loss"]["frame_without_fec"].get<double>();
            }
            EXPECT_LT(residual, without);
            const auto sent = j["frames"]["sent"].get<long>();
            // Each sent frame must end up in exactly one of the three counters; a frame counted
            // twice or not at all breaks the sum.
            EXPECT_EQ(sent, j["frames"]["delivered"].get<long>() +
                                j["frames"]["dropped"].get<long>() +
                                j["frames"]["corrupted"].get<long>());
        }
    }
}

TEST(SimDelivery, SameSeedSameRunOtherSeedOtherLoss) {
    // Throughput depends on the speed of the machine at that moment, so it differs even between
    // identical runs. The parameter is a copy, which leaves the caller's report whole.
    auto strip = [](json j) {
        j.erase("throughput");
        return j;
    };
    const std::vector<std::string> a = {"--loss", "0.05", "--frames", "300", "--seed", "5"};
    const json first = RunJson(a);
    const json again = RunJson(a);
    // Compares the entire remaining report, so any new field that depends on time has to be erased
    // in strip too.
    EXPECT_EQ(strip(first), strip(again));
    const json other = RunJson({"--loss", "0.05", "--frames", "300", "--seed", "6"});
    // Two seeds can in principle lose equally many datagrams. If the options or seeds here change,
    // pick a pair whose counts differ.
    EXPECT_NE(first["datagrams"]["lost"], other["datagrams"]["lost"]);
}

TEST(SimDelivery, TraceFileSetsTheFrameSizes) {
    const std::string dir = MakeTempDir("trace");
    const std::vector<int> sizes = {8, 499, 500, 1000, 63388, 20, 7000, 8};
    // The comment line and the blank line after each size must not count as frames, or the sent
    // count would exceed eight.
    std::string text = "# sizes in bytes\n";
    long total = 0;
    for (int s : sizes) {
        text += std::to_string(s) + "\n\n";
        total += s;
    }
    WriteFile(dir + "/trace.txt", text);
    const json j = RunJson({"--trace", dir + "/trace.txt", "--channel", "none"});
    EXPECT_EQ(j["frames"]["sent"].get<size_t>(), sizes.size());
    EXPECT_EQ(j["frames"]["delivered"].get<size_t>(), sizes.size());
    // The eight sizes add up to 72423, so a size that was skipped, clipped or read twice shows
    // here even if the number of frames is right.
    EXPECT_EQ(j["stream"]["frame_bytes"].get<long>(), total);
    RemoveTree(dir);
}

// Turns the printed report into a map from label to value. Lines of any other form, such as
// headings, are skipped, and if a label occurs twice the later line wins.
std::map<std::string, std::string> ReportLines(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    // A label may contain single spaces; two or more end it. "frames sent    400" therefore gives
    // "frames sent" and "400". The label must start in the first column with a letter, and digits
    // are allowed after that for names such as "FEC delay p99".
    const std::regex kv(R"(^([A-Za-z][A-Za-z0-9 ]*?)\s{2,}(\S.*)$)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, kv)) {
            out[m[1]] = m[2];
        }
    }
    return out;
}

// Collects the decimal numbers in a value in order and passes over units: "12.50 ms" gives 12.5.
// Exponents are not understood, so "1e3" would come out as 1 and 3.
std::vector<double> Numbers(const std::string& s) {
    std::vector<double> out;
    const std::regex num(R"([-+]?[0-9]+(\.[0-9]+)?)");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), num); it != std::sregex_iterator();
         ++it) {
        out.push_back(std::stod(it->str()));
    }
    return out;
}

// One run writes both: the text on stdout and the JSON to a file.
TEST(SimReport, JsonFieldsAgreeWithThePrintedReport) {
    const std::string dir = MakeTempDir("json");
    const std::string path = dir + "/report.json";
    const ToolResult r = RunTool(
        {"sim", "--channel", "ge",   "--ge-p",    "0.02",  "--ge-r",     "0.4", "--reorder",
         "4",   "--dup",     "0.02", "--corrupt", "0.002", "-k",         "10",  "-m",
         "4",   "--frames",  "400",  "--seed",    "3",     "--json-out", path,  "--no-progress"});
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json j = json::parse(ReadFile(path));
    const auto lines = ReportLines(r.out);

    // Pairs a printed label with the JSON Pointer of the same counter. Both must match the tool's
    // output exactly.
    struct Count {
        const char* label;
        const char* pointer;
    };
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
        {"data packets sent", "/packets/data_sent"},
        {"data packets lost", "/packets/data_lost"},
        {"parity packets sent", "/packets/parity_sent"},
        {"parity packets lost", "/packets/parity_lost"},
        {"data packets rebuilt", "/packets/data_rebuilt"},
    };
    for (const auto& c : counts) {
        SCOPED_TRACE(c.label);
        // Stops here with the whole report in the message; the lookup below would otherwise throw
        // for a missing label.
        ASSERT_TRUE(lines.count(c.label)) << r.out;
        // stoll reads the leading integer and ignores what follows, so a count may carry a remark
        // after it on the same line.
        EXPECT_EQ(std::stoll(lines.at(c.label)), j[json::json_pointer(c.pointer)].get<long long>());
    }
    // The text rounds: a percentage to 0.01, ms to 0.01, throughput to 0.1.
    struct Value {
        const char* label;
        std::vector<std::pair<const char*, double>> parts; // pointer, scale to the text's unit
        double tolerance;
    };
    // Each tolerance is half a unit of the last printed digit plus a little for floating point. A
    // JSON loss of 0.12345 is 12.345%, printed as 12.34 or 12.35, and either is 0.005 away, inside
    // 0.0051.
    const std::vector<Value> values = {
        {"channel loss", {{"/loss/channel", 100}}, 0.0051},
        {"residual frame loss", {{"/loss/residual_frame", 100}}, 0.0051},
        {"frame loss without FEC", {{"/loss/frame_without_fec", 100}}, 0.0051},
        {"bandwidth overhead", {{"/overhead/bandwidth", 100}}, 0.0051},
        {"parity overhead", {{"/overhead/parity", 100}}, 0.0051},
        {"FEC delay mean", {{"/delay/fec_mean_ms", 1}}, 0.0051},
        {"FEC delay p99", {{"/delay/fec_p99_ms", 1}}, 0.0051},
        {"FEC delay max", {{"/delay/fec_max_ms", 1}}, 0.0051},
        {"sender hold mean", {{"/delay/sender_hold_mean_ms", 1}}, 0.0051},
        {"sender hold p99", {{"/delay/sender_hold_p99_ms", 1}}, 0.0051},
        {"encode throughput", {{"/throughput/encode_mb_s", 1}}, 0.051},
        {"decode throughput", {{"/throughput/decode_mb_s", 1}}, 0.051},
    };
    for (const auto& v : values) {
        SCOPED_TRACE(v.label);
        ASSERT_TRUE(lines.count(v.label)) << r.out;
        const auto nums = Numbers(lines.at(v.label));
        // A value with an extra or missing number fails here, which also keeps the index into
        // parts below in range.
        ASSERT_EQ(nums.size(), v.parts.size()) << lines.at(v.label);
        for (std::size_t i = 0; i < nums.size(); ++i) {
            EXPECT_NEAR(nums[i],
                        j[json::json_pointer(v.parts[i].first)].get<double>() * v.parts[i].second,
                        v.tolerance);
        }
    }
    // This channel is meant to exercise every counter; a silent zero would hide a broken field.
    for (const char* p : {"/datagrams/lost", "/datagrams/duplicated", "/datagrams/reordered",
                          "/packets/data_rebuilt", "/packets/parity_sent"}) {
        EXPECT_GT(j[json::json_pointer(p)].get<long>(), 0) << p;
    }
    EXPECT_GT(j["throughput"]["encode_mb_s"].get<double>(), 0);
    EXPECT_GT(j["throughput"]["decode_mb_s"].get<double>(), 0);
    EXPECT_NE(r.out.find("What FEC bought"), std::string::npos);
    RemoveTree(dir);
}

// What the expat callbacks gather while the plot is parsed. labels and points grow together, one
// entry per curve in document order, so the same index in both means the same curve.
struct SvgScan {
    int curves = 0;
    int baselines = 0;
    std::vector<std::string> labels;
    std::vector<int> points;
    int depth = 0;
    std::string root;
};

// Called by expat for each opening tag, with user pointing at the SvgScan. attrs alternates name
// and value and ends with a null pointer, hence the step of two.
void OnStart(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<SvgScan*>(user);
    // The element opened at depth 0 is the root. The count has to rise before the early return
    // below, since OnEnd lowers it for each element whatever its name.
    if (s->depth++ == 0) {
        s->root = name;
    }
    if (std::string(name) != "polyline") {
        return;
    }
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
        s->labels.push_back(label);
        std::istringstream in(pts);
        std::string p;
        int n = 0;
        // Counts tokens separated by white space, so each x,y pair must be written without a
        // space: "0,10 5,8 9,3" is three points.
        while (in >> p) {
            ++n;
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
    const std::vector<std::string> codes = {"4:2", "8:2", "8:4"};
    const std::vector<std::string> losses = {"0", "0.05", "0.2"};
    // One run yields both the plot and the JSON, so the two describe the same sweep.
    const ToolResult r =
        RunTool({"sim", "--sweep", "--frames", "150", "--sweep-km", "4:2,8:2,8:4", "--sweep-loss",
                 "0,0.05,0.2", "--svg", svg, "--json", "--no-progress"});
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = ReadFile(svg);
    ASSERT_FALSE(text.empty());

    SvgScan scan;
    XML_Parser parser = XML_ParserCreate(nullptr);
    // The handlers cast this pointer without checking it, so it has to be set before parsing
    // starts.
    XML_SetUserData(parser, &scan);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    // The final 1 marks the end of the document; a plot cut off in the middle is then an error
    // instead of an unfinished parse.
    const bool ok =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    EXPECT_TRUE(ok) << XML_ErrorString(XML_GetErrorCode(parser)) << " at line "
                    << XML_GetCurrentLineNumber(parser);
    // The error code and line number are read from the parser, so it can be freed only after the
    // check above.
    XML_ParserFree(parser);
    EXPECT_EQ(scan.root, "svg");
    EXPECT_EQ(scan.curves, static_cast<int>(codes.size()));
    EXPECT_EQ(scan.baselines, 1);
    // The curve count is checked without stopping the test, so both bounds are needed to keep a
    // wrong number of curves from indexing past the end.
    for (std::size_t i = 0; i < scan.labels.size() && i < codes.size(); ++i) {
        EXPECT_NE(scan.labels[i].find(codes[i]), std::string::npos) << scan.labels[i];
        EXPECT_EQ(scan.points[i], static_cast<int>(losses.size()));
    }

    const json j = json::parse(r.out);
    // Three codes at three loss rates make nine points.
    ASSERT_EQ(j["sweep"].size(), codes.size() * losses.size());

    // The text table of the same sweep recommends, per loss, the cheapest k:m within 1%.
    const ToolResult table =
        RunTool({"sim", "--sweep", "--frames", "150", "--sweep-km", "4:2,8:2,8:4", "--sweep-loss",
                 "0,0.05,0.2", "--svg", svg, "--no-progress"});
    ASSERT_EQ(table.exit_code, 0) << table.err;
    std::istringstream rows(table.out);
    std::string line;
    std::size_t row = 0;
    while (std::getline(rows, line)) {
        // Only table rows begin with a digit, so headings and prose are passed over. The cast is
        // needed because isdigit is undefined for negative char values.
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) {
            continue;
        }
        // Stops before an extra row could index past the end of losses.
        ASSERT_LT(row, losses.size()) << table.out;
        // The recommendation is the last word of the row, either a code such as "8:2" or "none".
        const std::string pick = line.substr(line.find_last_of(' ') + 1);
        const double target = std::stod(losses[row]);
        const json* chosen = nullptr;
        // Stays at this huge value when no code gets the residual loss down to 1%; the test for
        // more than 1 below then expects "none".
        double cheapest = 1e9;
        for (const auto& p : j["sweep"]) {
            // An exact comparison of doubles, which holds as long as the JSON value reads back as
            // the same double as the text in losses.
            if (p["target_loss"].get<double>() != target) {
                continue;
            }
            if (std::to_string(p["k"].get<int>()) + ":" + std::to_string(p["m"].get<int>()) ==
                pick) {
                // Points into j, which must not be modified while chosen is in use.
                chosen = &p;
            }
            if (p["residual_frame_loss"].get<double>() <= 0.01) {
                cheapest = std::min(cheapest, p["overhead"].get<double>());
            }
        }
        SCOPED_TRACE(line);
        if (cheapest > 1) {
            EXPECT_EQ(pick, "none");
        } else {
            ASSERT_NE(chosen, nullptr);
            EXPECT_LE((*chosen)["residual_frame_loss"].get<double>(), 0.01);
            // A pick slightly dearer than the cheapest passes, so a near tie between two codes
            // does not fail the test.
            EXPECT_LE((*chosen)["overhead"].get<double>(), cheapest + 0.005);
        }
        ++row;
    }
    // Too few rows would otherwise go unnoticed, as the loop checks only those it finds.
    EXPECT_EQ(row, losses.size()) << table.out;
    // This row is a point of the JSON sweep and hides the counter above. Without loss the residual
    // must be exactly zero; with loss each code, even the weakest, must beat sending without FEC.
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

} // namespace
