// The built-in scripted transport.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dsmpl_internal.h"

namespace {

// Exercises a transport whose answers are scripted: a route is stored per method and URL, requests
// run through the quendrel_io callbacks, and the dsmpl_fake_* readers report counts and last
// texts. The call helper makes one request and turns its buffers into strings, so the tests
// compare values without owning memory. The route table is shared by all threads, and counts and
// texts build up until a reset, which is why the fixture resets before and after each test.
constexpr const char k_404[] = "The requested resource could not be found.";

// rc is the transport's own status and code the HTTP one: an unscripted URL gives rc 0 with code
// 404, a scripted failure gives rc -1.
struct exchange {
    int rc;
    long long code;
    std::string body; // "(null)" when none was given
    std::string err;
};

exchange call(const char *method, const char *url, const char *req_body = nullptr) {
    const quendrel_io *io = dsmpl_io_fake();
    // The out pointers start at address 1, not null, so a callback that forgets to set one cannot
    // pass for "no text given".
    char *b = reinterpret_cast<char *>(1);
    char *e = reinterpret_cast<char *>(1);
    int64_t code = -1;
    const int rc = strcmp(method, "POST") == 0
                       ? io->http_post(io->ctx, url, req_body, "application/json", &b, &code, &e)
                       : io->http_get(io->ctx, url, &b, &code, &e);
    // The texts are copied before the buffers are freed. Spelling null as "(null)" keeps it apart
    // from an empty body.
    exchange x{rc, code, b ? b : "(null)", e ? e : "(null)"};
    io->free_buf(io->ctx, b);
    io->free_buf(io->ctx, e);
    return x;
}

class HostFake : public ::testing::Test {
protected:
    void SetUp() override { dsmpl_fake_reset(); }
    void TearDown() override { dsmpl_fake_reset(); }
};

TEST_F(HostFake, EmptyTableAnswers404AndCountsIt) {
    const exchange x = call("GET", "http://nas/a?x=1");
    EXPECT_EQ(x.rc, 0);
    EXPECT_EQ(x.code, 404);
    EXPECT_EQ(x.body, k_404);
    EXPECT_EQ(x.err, "(null)");
    EXPECT_EQ(dsmpl_fake_calls(nullptr, nullptr), 1);
    EXPECT_EQ(dsmpl_fake_calls("POST", nullptr), 1); // a null URL counts all, whatever the method
    EXPECT_EQ(dsmpl_fake_calls("GET", "http://nas/a?x=1"), 0); // unscripted pairs count nothing
    EXPECT_STREQ(dsmpl_fake_last_url(), "http://nas/a?x=1");
}

TEST_F(HostFake, ThroughTheHttpExchange) {
    ASSERT_EQ(dsmpl_fake_set("GET", "http://nas/ok", 200, "{\"a\":1}"), RTPLG_OK);
    dsmpl_resp r{};
    char msg[256] = "untouched";
    ASSERT_EQ(dsmpl_http(dsmpl_io_fake(), "http://nas/ok", nullptr, &r, msg, sizeof msg), 0);
    EXPECT_EQ(r.code, 200);
    EXPECT_STREQ(r.body, "{\"a\":1}");
    EXPECT_STREQ(msg, "untouched");
    // r is filled again by the next exchange, so its first body is released here.
    dsmpl_resp_free(&r);

    ASSERT_EQ(dsmpl_fake_fail("GET", "http://nas/down?passwd=hunter22", nullptr), RTPLG_OK);
    EXPECT_EQ(dsmpl_http(dsmpl_io_fake(), "http://nas/down?passwd=hunter22", nullptr, &r, msg,
                         sizeof msg),
              RTPLG_E_NETWORK);
    // The message masks the password, but the route key keeps the raw URL, so the count below is
    // asked for with the unmasked one.
    EXPECT_STREQ(msg, "GET http://nas/down?passwd=***: connection refused");
    EXPECT_EQ(dsmpl_fake_calls("GET", "http://nas/down?passwd=hunter22"), 1);
}

TEST_F(HostFake, MethodIsPartOfTheKeyAndUrlsMatchExactly) {
    ASSERT_EQ(dsmpl_fake_set("GET", "http://nas/q?a=1&b=2", 200, nullptr), RTPLG_OK);
    const struct {
        const char *method, *url;
        long long code;
        const char *body;
    } cases[] = {
        {"GET", "http://nas/q?a=1&b=2", 200, ""},
        {"POST", "http://nas/q?a=1&b=2", 404, k_404},
        {"GET", "http://nas/q?b=2&a=1", 404, k_404},
        {"GET", "http://NAS/q?a=1&b=2", 404, k_404},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.url);
        const exchange x = call(c.method, c.url);
        EXPECT_EQ(x.rc, 0);
        EXPECT_EQ(x.code, c.code);
        EXPECT_EQ(x.body, c.body);
    }
    EXPECT_EQ(dsmpl_fake_calls("GET", "http://nas/q?a=1&b=2"), 1);
    // The total includes unscripted requests: one hit and three 404 answers make 4.
    EXPECT_EQ(dsmpl_fake_calls(nullptr, nullptr), 4);
}

TEST_F(HostFake, ScriptingRefusesBadArguments) {
    const struct {
        const char *method, *url;
    } cases[] = {
        {nullptr, "u"}, {"get", "u"}, {"post", "u"}, {"Get", "u"},
        {"PUT", "u"},   {"GET ", "u"}, {"", "u"},     {"GET", nullptr},
    };
    // Methods must match exactly, so lower case and the trailing blank in "GET " are refused like
    // a null method or a null URL.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method ? c.method : "(null)");
        EXPECT_EQ(dsmpl_fake_set(c.method, c.url, 200, "x"), RTPLG_E_CONFIG);
        EXPECT_EQ(dsmpl_fake_fail(c.method, c.url, "x"), RTPLG_E_CONFIG);
    }
    EXPECT_EQ(call("GET", "u").code, 404); // nothing was scripted
}

TEST_F(HostFake, FailThenSetKeepsTheCount) {
    const char *u = "http://nas/f";
    ASSERT_EQ(dsmpl_fake_fail("GET", u, nullptr), RTPLG_OK);
    exchange x = call("GET", u);
    EXPECT_EQ(x.rc, -1);
    EXPECT_EQ(x.body, "(null)");
    EXPECT_EQ(x.err, "connection refused");

    // Null selects the default text "connection refused", while an empty string is kept as it is.
    ASSERT_EQ(dsmpl_fake_fail("GET", u, ""), RTPLG_OK); // empty text: still a failure
    x = call("GET", u);
    EXPECT_EQ(x.rc, -1);
    EXPECT_EQ(x.err, "");

    ASSERT_EQ(dsmpl_fake_set("GET", u, 201, "back"), RTPLG_OK);
    x = call("GET", u);
    EXPECT_EQ(x.rc, 0);
    EXPECT_EQ(x.code, 201);
    EXPECT_EQ(x.body, "back");
    EXPECT_EQ(x.err, "(null)");
    // Two failures and one answer make 3: scripting a pair again replaces its answer but not its
    // counter.
    EXPECT_EQ(dsmpl_fake_calls("GET", u), 3);

    ASSERT_EQ(dsmpl_fake_set("GET", u, -7, "negative"), RTPLG_OK); // widened with its sign
    EXPECT_EQ(call("GET", u).code, -7);
}

TEST_F(HostFake, LastBodyOfPostRoutes) {
    const char *u = "http://nas/p";
    ASSERT_EQ(dsmpl_fake_set("POST", u, 200, "ok"), RTPLG_OK);
    ASSERT_EQ(dsmpl_fake_set("GET", u, 200, "ok"), RTPLG_OK);
    EXPECT_STREQ(dsmpl_fake_last_body(u), "");
    call("POST", u, "first");
    call("POST", u, "second");
    call("GET", u);
    EXPECT_STREQ(dsmpl_fake_last_body(u), "second");
    // A request without a body replaces the remembered "second" with an empty text.
    call("POST", u, nullptr);
    EXPECT_STREQ(dsmpl_fake_last_body(u), "");
    call("POST", u, "third");
    // Four POST requests, the one with a null body included, and one GET.
    EXPECT_EQ(dsmpl_fake_calls(nullptr, u), 5); // GET and POST routes summed
    EXPECT_EQ(dsmpl_fake_calls("POST", u), 4);

    call("POST", "http://nas/unscripted", "lost");
    // The last body is kept with its route, so a request that matched no route leaves nothing to
    // read back.
    EXPECT_STREQ(dsmpl_fake_last_body("http://nas/unscripted"), "");
    EXPECT_STREQ(dsmpl_fake_last_body(nullptr), "");
    EXPECT_STREQ(dsmpl_fake_last_body(u), "third");
}

TEST_F(HostFake, NullUrlIsNotCounted) {
    const quendrel_io *io = dsmpl_io_fake();
    char *b = nullptr, *e = nullptr;
    int64_t code = 5;
    EXPECT_EQ(io->http_get(io->ctx, nullptr, &b, &code, &e), -1);
    EXPECT_EQ(b, nullptr);
    // The code goes from 5 to 0 even though the request is refused, and the error text still has
    // to be freed by the caller.
    EXPECT_EQ(code, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "null url");
    io->free_buf(io->ctx, e);
    EXPECT_EQ(dsmpl_fake_calls(nullptr, nullptr), 0);
    EXPECT_STREQ(dsmpl_fake_last_url(), "");
}

TEST_F(HostFake, ResetEmptiesEverything) {
    ASSERT_EQ(dsmpl_fake_set("POST", "u", 200, "x"), RTPLG_OK);
    call("POST", "u", "b");
    call("GET", "v");
    dsmpl_fake_reset();
    EXPECT_EQ(dsmpl_fake_calls(nullptr, nullptr), 0);
    EXPECT_EQ(dsmpl_fake_calls("POST", "u"), 0);
    EXPECT_STREQ(dsmpl_fake_last_url(), "");
    EXPECT_STREQ(dsmpl_fake_last_body("u"), "");
    EXPECT_EQ(call("POST", "u").code, 404);
    ASSERT_EQ(dsmpl_fake_set("GET", "w", 200, "again"), RTPLG_OK);
    EXPECT_EQ(call("GET", "w").body, "again");
}

// Growth from 32 routes by doubling must carry every earlier route over.
TEST_F(HostFake, GrowthKeepsEarlierRoutes) {
    const int n = 200; // past 32, 64 and 128
    for (int i = 0; i < n; i++) {
        const std::string u = "http://nas/r" + std::to_string(i);
        // Code and body differ for each route, so an entry mixed up while the array grows would
        // show. Route 33, for example, is a POST that answers 233.
        ASSERT_EQ(dsmpl_fake_set(i % 2 ? "POST" : "GET", u.c_str(), 200 + i, u.c_str()), RTPLG_OK);
        if (i == 31 || i == 32) {
            // the route that fills the first array, and the one that grows it
            const exchange x = call("GET", "http://nas/r0");
            EXPECT_EQ(x.body, "http://nas/r0");
        }
    }
    for (int i = 0; i < n; i++) {
        const std::string u = "http://nas/r" + std::to_string(i);
        SCOPED_TRACE(u);
        const exchange x = call(i % 2 ? "POST" : "GET", u.c_str(), "req");
        EXPECT_EQ(x.code, 200 + i);
        EXPECT_EQ(x.body, u);
    }
    // Two probes during scripting, at i = 31 and i = 32, plus one request in the loop above.
    EXPECT_EQ(dsmpl_fake_calls("GET", "http://nas/r0"), 3);
    EXPECT_EQ(dsmpl_fake_calls(nullptr, "http://nas/r33"), 1);
    EXPECT_STREQ(dsmpl_fake_last_body("http://nas/r199"), "req");
    // Re-scripting an early pair updates it in place.
    ASSERT_EQ(dsmpl_fake_set("GET", "http://nas/r0", 299, "new"), RTPLG_OK);
    EXPECT_EQ(call("GET", "http://nas/r0").body, "new");
    // The count goes on from 3 to 4; a second entry for the same pair would have started at zero.
    EXPECT_EQ(dsmpl_fake_calls("GET", "http://nas/r0"), 4);
}

// The inspection texts are copies in the calling thread's slot.
TEST_F(HostFake, ReturnSlotIsPerThreadCopy) {
    call("GET", "http://nas/mine");
    const char *mine = dsmpl_fake_last_url();
    std::thread([] {
        call("GET", "http://nas/theirs");
        EXPECT_STREQ(dsmpl_fake_last_url(), "http://nas/theirs");
        EXPECT_STREQ(dsmpl_fake_last_body("x"), "");
    }).join();
    dsmpl_fake_reset(); // the table's copy goes, the handed-out one stays
    EXPECT_STREQ(mine, "http://nas/mine");
    EXPECT_STREQ(dsmpl_fake_last_url(), ""); // replaces (and frees) `mine`
}

TEST_F(HostFake, ConcurrentExchangesAreEachCountedOnce) {
    ASSERT_EQ(dsmpl_fake_set("GET", "http://nas/c", 200, "c"), RTPLG_OK);
    // 8 threads send 500 scripted and 500 unscripted requests each, which gives 4000 on the route
    // and 8000 in total.
    constexpr int threads = 8, per = 500;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([] {
            for (int i = 0; i < per; i++) {
                call("GET", "http://nas/c");
                call("POST", "http://nas/none", "b");
            }
        });
    // The counts are read only after every thread has been joined, so they are final.
    for (auto &t : ts) t.join();
    EXPECT_EQ(dsmpl_fake_calls("GET", "http://nas/c"), threads * per);
    EXPECT_EQ(dsmpl_fake_calls(nullptr, nullptr), 2 * threads * per);
}

} // namespace
