// The transport selection of the flat exports.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_host_support.h"

namespace {

using namespace host_test;

// The selected table, the fake's state and the stored tokens outlive a single test, so they are
// cleared both before and after each body. Clearing afterwards matters because the tables point at
// `nas` objects local to a test, which are gone once its body returns.
class HostSelect : public ::testing::Test {
protected:
    void SetUp() override {
        dsmpl_set_io(nullptr);
        dsmpl_fake_reset();
        dsmpl_forget_tokens();
    }
    void TearDown() override {
        dsmpl_set_io(nullptr);
        dsmpl_fake_reset();
        dsmpl_forget_tokens();
    }
};

TEST_F(HostSelect, NothingSelectedMeansNoTransport) {
    quendrel_io snap{};
    EXPECT_EQ(dsmpl_io_current(&snap), nullptr);
    char out[64];
    poison(out, sizeof out);
    // The failed call still writes a JSON error document into the caller's buffer, while the
    // result slot stays empty; the buffer is filled beforehand so that leftover bytes cannot pass
    // for that text.
    EXPECT_EQ(dsmpl_list(k_settings, "/video", out, sizeof out), RTPLG_E_NETWORK);
    EXPECT_STREQ(out, "{\"error\":\"no transport\"}");
    EXPECT_STREQ(dsmpl_last_error(), "no transport");
    EXPECT_STREQ(dsmpl_result_json(), "");
}

TEST_F(HostSelect, IncompleteTableIsRefusedAndTheOldOneStays) {
    nas a;
    const quendrel_io ta = nas_table<0>(&a);
    ASSERT_EQ(dsmpl_set_io(&ta), RTPLG_OK);
    const quendrel_io no_post = {&a, nas_get<0>, nullptr, nullptr};
    const quendrel_io no_get = {&a, nullptr, nas_post<0>, nullptr};
    EXPECT_EQ(dsmpl_set_io(&no_post), RTPLG_E_CONFIG);
    EXPECT_EQ(dsmpl_set_io(&no_get), RTPLG_E_CONFIG);
    quendrel_io snap{};
    // With a table selected, the snapshot function fills the caller's struct and returns its
    // address; with none it returns null.
    ASSERT_EQ(dsmpl_io_current(&snap), &snap);
    EXPECT_EQ(snap.http_post, ta.http_post);
    EXPECT_EQ(snap.free_buf, ta.free_buf);
    EXPECT_EQ(dsmpl_list(k_settings, nullptr, nullptr, 0), RTPLG_OK);
    EXPECT_GT(a.requests.load(), 0);
}

TEST_F(HostSelect, TheHostTableIsCopied) {
    nas a;
    quendrel_io mine = nas_table<0>(&a);
    ASSERT_EQ(dsmpl_set_io(&mine), RTPLG_OK);
    mine = quendrel_io{}; // the host's table need not outlive the call
    // Had only the address been stored, this call would now find null function pointers.
    EXPECT_EQ(dsmpl_list(k_settings, nullptr, nullptr, 0), RTPLG_OK);
    EXPECT_GT(a.requests.load(), 0);
}

TEST_F(HostSelect, FakeAndCurlSelection) {
    EXPECT_EQ(dsmpl_use_fake(), RTPLG_OK);
    // The refused curl selection must leave the fake in place, which the snapshot and the call
    // count below confirm.
    EXPECT_EQ(dsmpl_use_curl(), RTPLG_E_NOTSUPPORTED);
    quendrel_io snap{};
    ASSERT_EQ(dsmpl_io_current(&snap), &snap);
    EXPECT_EQ(snap.http_get, dsmpl_io_fake()->http_get);
    EXPECT_EQ(dsmpl_list(k_settings, nullptr, nullptr, 0), RTPLG_E_PROTOCOL); // 404 from the fake
    EXPECT_EQ(dsmpl_fake_calls(nullptr, nullptr), 1);

    EXPECT_EQ(dsmpl_set_io(nullptr), RTPLG_OK);
    EXPECT_EQ(dsmpl_use_curl(), RTPLG_E_NOTSUPPORTED);
    EXPECT_EQ(dsmpl_list(k_settings, nullptr, nullptr, 0), RTPLG_E_NETWORK);
    EXPECT_STREQ(dsmpl_last_error(), "no transport");
    // Still 1: the last list failed before it reached the fake, and deselecting the fake does not
    // reset its counter.
    EXPECT_EQ(dsmpl_fake_calls(nullptr, nullptr), 1);
}

// While some threads swap between two complete tables, every flat call must
// send all of its requests through one of them: never the functions of one
// with the context of the other, never both tables within one call.
TEST_F(HostSelect, SwappingTablesNeverMixesWithinOneCall) {
    nas a, b;
    const quendrel_io ta = nas_table<0>(&a);
    const quendrel_io tb = nas_table<1>(&b);
    ASSERT_EQ(dsmpl_set_io(&ta), RTPLG_OK);

    std::atomic<bool> stop{false};
    std::atomic<int> bad_calls{0}, calls{0}, short_calls{0};
    std::vector<std::thread> swappers, workers;
    for (int i = 0; i < 2; i++)
        swappers.emplace_back([&, i] {
            while (!stop.load()) {
                // The two swappers install the tables in opposite orders, so the selection keeps
                // changing even while one of them is not running.
                dsmpl_set_io(i ? &tb : &ta);
                dsmpl_set_io(i ? &ta : &tb);
            }
        });
    for (int w = 0; w < 6; w++)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 150; i++) {
                // A new account each time: API info, login and the list itself.
                const std::string s = R"({"Host":"nas","UserName":"w)" + std::to_string(w) + "_" +
                                      std::to_string(i) + R"(","Password":"pw"})";
                // The log is emptied so that it holds the requests of the next call only.
                t_log.clear();
                // With i from 0 to 149, every third call validates: 50 validations and 100
                // listings per worker.
                const int rc = i % 3 ? dsmpl_list(s.c_str(), "/video", nullptr, 0)
                                     : dsmpl_validate(s.c_str(), nullptr, 0);
                calls++;
                // A fresh account has no stored token to skip the login with, so fewer than three
                // requests means the call did not run in full.
                if (rc != RTPLG_OK || t_log.size() < 3) short_calls++;
                // The first request names the table of the call; the others must share its
                // context, and each function's tag must match the tag of the context it was given.
                // The break counts a bad call once.
                for (const logged &l : t_log)
                    if (l.ctx != t_log[0].ctx || l.fn_tag != l.ctx->tag) {
                        bad_calls++;
                        break;
                    }
            }
        });
    // Workers are joined before `stop` is set, so swapping goes on for as long as there are calls
    // to disturb.
    for (auto &t : workers) t.join();
    stop = true;
    for (auto &t : swappers) t.join();
    // Six workers make 150 calls each, 6 * 150 = 900.
    EXPECT_EQ(calls.load(), 900);
    EXPECT_EQ(short_calls.load(), 0);
    EXPECT_EQ(bad_calls.load(), 0);
    EXPECT_EQ(a.mixed.load() + b.mixed.load(), 0);
    // Both tables must have served requests, otherwise no swap was seen and the zero counts above
    // would prove nothing.
    EXPECT_GT(a.requests.load(), 0);
    EXPECT_GT(b.requests.load(), 0);
}

} // namespace
