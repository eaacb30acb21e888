// The sharded reader-writer lock: readers never see a writer's half-done
// change, writers exclude each other, and readers of different threads run
// side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dsmpl_internal.h"

namespace {

dsmpl_sharded_lock g_lock = DSMPL_SHARDED_INIT;
long g_a, g_b; // guarded by g_lock; always equal outside a writer

TEST(UtilLock, ReadersSeeWholeChangesWhileWritersRun) {
    {
        dsmpl_write_guard g(&g_lock);
        g_a = g_b = 0;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0}, reads{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < 2; ++w)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                dsmpl_write_guard g(&g_lock);
                ++g_a;
                std::this_thread::yield();
                ++g_b;
            }
        });
    for (int r = 0; r < 6; ++r)
        ts.emplace_back([&] {
            while (!stop.load()) {
                dsmpl_read_guard g(&g_lock);
                if (g_a != g_b) ++torn;
                ++reads;
            }
        });
    ts[0].join();
    ts[1].join();
    stop = true;
    for (size_t i = 2; i < ts.size(); ++i) ts[i].join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    dsmpl_read_guard g(&g_lock);
    EXPECT_EQ(g_a, 4000);
    EXPECT_EQ(g_b, 4000);
}

// A reader holding the lock does not keep another thread's reader out.
TEST(UtilLock, ReadersDoNotExcludeEachOther) {
    dsmpl_read_guard mine(&g_lock);
    std::atomic<bool> in{false};
    std::thread t([&] {
        dsmpl_read_guard theirs(&g_lock);
        in = true;
    });
    t.join();
    EXPECT_TRUE(in.load());
}

TEST(UtilLock, AThreadKeepsItsShard) {
    const int here = dsmpl_shard_index();
    EXPECT_EQ(dsmpl_shard_index(), here);
    EXPECT_GE(here, 0);
    EXPECT_LT(here, k_dsmpl_shards);
}

} // namespace
