/*
 * Two threads construct codecs at the same moment, and each then checks that the shared tables are
 * whole and that its generator, held as logarithms, matches the reference. Each writes only its
 * own array slots, which the main thread reads after the joins.
 */
#include "rs/GfTables.h"
#include "rs/RsCodec.h"

#include "RsReference.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

bool TablesComplete() {
    std::uint8_t a = 1;
    for (int i = 0; i < 255; ++i) {
        // The powers repeat after 255 entries, so index 300 must hold the same element as index
        // 45.
        if (GfExp[i] != a || GfExp[i + 255] != a || GfLog[a] != i) {
            return false;
        }
        a = rsref::Mul(a, 2);
    }
    // Zero has no logarithm, and two periods end at index 509; these leftover entries must be 0.
    return GfLog[0] == 0 && GfExp[510] == 0 && GfExp[511] == 0;
}

// Alone in its program, so that nothing has built the tables before the two threads race.
TEST(GfTablesThreadRace, TwoFirstCodecsAtOnce) {
    ASSERT_FALSE(GfTablesBuilt());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    bool complete[2] = {false, false};
    bool generatorRight[2] = {false, false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            // Holds both threads until each has started, so that their constructors overlap.
            while (!go.load()) {
            }
            const int m = t == 0 ? 4 : 32;
            CRsCodec codec(m);
            // Read right after construction: the tables must already be whole for this thread.
            complete[t] = GfTablesBuilt() && TablesComplete();
            const auto g = rsref::Generator(m);
            generatorRight[t] = codec.GetM() == m;
            for (int j = 0; j <= m; ++j) {
                generatorRight[t] = generatorRight[t] && codec.GetGenerator()[j] == GfLog[g[j]];
            }
        });
    }
    while (ready.load() != 2) {
    }
    go.store(true);
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_TRUE(complete[0]);
    EXPECT_TRUE(complete[1]);
    EXPECT_TRUE(generatorRight[0]);
    EXPECT_TRUE(generatorRight[1]);
}

} // namespace
