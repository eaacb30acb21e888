// The calls that differ between C libraries: the secret wipe, random bytes
// from each source, and the process seed.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dsmpl_internal.h"

namespace {

// The wipe zeroes exactly the bytes it is given, whatever their alignment
// and length, and takes null or nothing.
TEST(UtilPlatform, WipeZeroesExactlyTheRange) {
    const struct {
        size_t at, n;
    } cases[] = {{0, 1}, {1, 7}, {3, 16}, {5, 33}, {0, 64}, {7, 200}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.at) + "+" + std::to_string(c.n));
        std::vector<unsigned char> v(c.at + c.n + 8, 0xA5);
        dsmpl_wipe(v.data() + c.at, c.n);
        for (size_t i = 0; i < v.size(); ++i)
            ASSERT_EQ(v[i], i >= c.at && i < c.at + c.n ? 0 : 0xA5) << "byte " << i;
    }
    unsigned char one = 0xA5;
    dsmpl_wipe(&one, 0);
    EXPECT_EQ(one, 0xA5);
    dsmpl_wipe(nullptr, 16);
    const std::string kind = dsmpl_wipe_kind();
    EXPECT_TRUE(kind == "memset_explicit" || kind == "explicit_bzero" || kind == "portable")
        << kind;
}

// Two draws of 32 bytes that agree, or a draw that leaves its poison, mean
// the source gave nothing (the odds of either by chance are 2^-256).
void expect_random(int (*fill)(void *, size_t), const char *what) {
    SCOPED_TRACE(what);
    unsigned char a[32], b[32], poison[32];
    memset(poison, 0x5A, sizeof poison);
    memcpy(a, poison, sizeof a);
    memcpy(b, poison, sizeof b);
    if (!fill(a, sizeof a)) {
        printf("(%s: not available in this build)\n", what);
        return;
    }
    ASSERT_TRUE(fill(b, sizeof b));
    EXPECT_NE(memcmp(a, poison, sizeof a), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    // Lengths that are not a multiple of the sources' word, and 1 byte.
    for (size_t n : {1, 7, 9, 31}) {
        std::vector<unsigned char> v(n + 4, 0x5A);
        ASSERT_TRUE(fill(v.data(), n));
        for (size_t i = n; i < v.size(); ++i) EXPECT_EQ(v[i], 0x5A) << n << " overran at " << i;
    }
}

template <dsmpl_random_source S>
int from(void *p, size_t n) {
    return dsmpl_random_from(S, p, n);
}

int any(void *p, size_t n) {
    dsmpl_random_bytes(p, n);
    return 1;
}

TEST(UtilPlatform, EverySourceOfRandomBytesWorksAlone) {
    expect_random(from<dsmpl_random_libc>, "the C library's call");
    expect_random(from<dsmpl_random_device>, "/dev/urandom");
    expect_random(from<dsmpl_random_mix>, "clocks and addresses");
    expect_random(any, "dsmpl_random_bytes");
    dsmpl_random_bytes(nullptr, 16); // nothing to fill
}

// The last resort differs between calls made at once from many threads.
TEST(UtilPlatform, TheMixDiffersAcrossThreads) {
    constexpr int kThreads = 8, kEach = 64;
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&got, t] {
            for (int i = 0; i < kEach; ++i) {
                uint64_t v = 0;
                dsmpl_random_from(dsmpl_random_mix, &v, sizeof v);
                got[t].push_back(v);
            }
        });
    for (auto &t : ts) t.join();
    std::set<uint64_t> seen;
    for (const auto &g : got) seen.insert(g.begin(), g.end());
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// The seed is drawn once: every call, from every thread, the first ones
// racing, gets the same value.
TEST(UtilPlatform, ProcessSeedIsDrawnOnce) {
    constexpr int kThreads = 16;
    std::vector<uint64_t> seen(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&seen, t] { seen[t] = dsmpl_process_seed(); });
    for (auto &t : ts) t.join();
    for (uint64_t s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(dsmpl_process_seed(), seen[0]);
}

} // namespace
