// The HTTP exchange over a recording transport: out-values, release of every
// transport buffer, failure messages and the URL limit.
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "../support/sanitizer.h"
#include "dsmpl_internal.h"

namespace {

// A scripted transport that records its calls and every buffer it hands out.
struct rec_io {
    // script
    int rc = 0;
    const char *body = "{}";
    size_t body_len = SIZE_MAX; // SIZE_MAX: strlen(body)
    const char *err = nullptr;
    int64_t code = 200;
    // record
    int gets = 0, posts = 0, handed = 0, released = 0, foreign = 0;
    bool reset_seen = true;
    std::string url, post_body, content_type;
    std::set<void *> live;

    char *give(const char *s, size_t n) {
        char *p = static_cast<char *>(malloc(n + 1));
        memcpy(p, s, n);
        p[n] = '\0';
        live.insert(p);
        ++handed;
        return p;
    }
    void answer(char **b, int64_t *c, char **e) {
        if (*b != nullptr || *e != nullptr || *c != 0) reset_seen = false;
        if (body) *b = give(body, body_len == SIZE_MAX ? strlen(body) : body_len);
        if (err) *e = give(err, strlen(err));
        *c = code;
    }
};

int rec_get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    auto *r = static_cast<rec_io *>(ctx);
    ++r->gets;
    r->url = url;
    r->answer(body, code, err);
    return r->rc;
}

int rec_post(void *ctx, const char *url, const char *req, const char *ctype, char **body,
             int64_t *code, char **err) {
    auto *r = static_cast<rec_io *>(ctx);
    ++r->posts;
    r->url = url;
    r->post_body = req;
    r->content_type = ctype;
    r->answer(body, code, err);
    return r->rc;
}

void rec_free(void *ctx, void *p) {
    auto *r = static_cast<rec_io *>(ctx);
    if (r->live.erase(p))
        ++r->released;
    else
        ++r->foreign;
    free(p);
}

quendrel_io table(rec_io &r, bool with_free = true) {
    return quendrel_io{&r, rec_get, rec_post, with_free ? rec_free : nullptr};
}

// Out-values are poisoned so that a missing reset shows.
struct call {
    int ret;
    dsmpl_resp resp;
    std::string msg;
};

call run(const quendrel_io *io, const char *url, const char *body_json = nullptr) {
    call c{};
    c.resp.code = 777;
    c.resp.body = reinterpret_cast<char *>(0x1);
    c.resp.len = 99;
    char msg[1024];
    memset(msg, '#', sizeof msg);
    msg[sizeof msg - 1] = '\0';
    c.ret = dsmpl_http(io, url, body_json, &c.resp, msg, sizeof msg);
    c.msg = msg;
    return c;
}

void expect_empty(const dsmpl_resp &r) {
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.body, nullptr);
    EXPECT_EQ(r.len, 0u);
}

const std::string poison(1023, '#');

TEST(UtilHttp, SuccessCopiesTheBody) {
    rec_io r;
    r.body = "{\"success\":true}";
    r.code = 404;
    const quendrel_io io = table(r);
    call c = run(&io, "http://nas/webapi/query.cgi?api=SYNO.API.Info");
    ASSERT_EQ(c.ret, 0);
    EXPECT_EQ(c.msg, poison); // success writes no message
    EXPECT_EQ(c.resp.code, 404);
    ASSERT_NE(c.resp.body, nullptr);
    EXPECT_STREQ(c.resp.body, "{\"success\":true}");
    EXPECT_EQ(c.resp.len, strlen("{\"success\":true}"));
    EXPECT_EQ(r.gets, 1);
    EXPECT_EQ(r.posts, 0);
    EXPECT_TRUE(r.reset_seen);
    EXPECT_EQ(r.url, "http://nas/webapi/query.cgi?api=SYNO.API.Info");
    EXPECT_EQ(r.released, r.handed);
    dsmpl_resp_free(&c.resp);
    expect_empty(c.resp);
    dsmpl_resp_free(&c.resp); // twice is harmless
}

TEST(UtilHttp, EmptyBodyIsAnAnswer) {
    rec_io r;
    r.body = "";
    const quendrel_io io = table(r);
    call c = run(&io, "http://nas/");
    ASSERT_EQ(c.ret, 0);
    EXPECT_STREQ(c.resp.body, "");
    EXPECT_EQ(c.resp.len, 0u);
    dsmpl_resp_free(&c.resp);
}

TEST(UtilHttp, BodyLengthStopsAtTheFirstNul) {
    rec_io r;
    r.body = "ab\0cd";
    r.body_len = 5;
    const quendrel_io io = table(r);
    call c = run(&io, "http://nas/");
    ASSERT_EQ(c.ret, 0);
    EXPECT_EQ(c.resp.len, 2u);
    EXPECT_EQ(memcmp(c.resp.body, "ab\0", 3), 0);
    dsmpl_resp_free(&c.resp);
}

TEST(UtilHttp, ErrorTextBesideAnAnswerIsReleasedUnread) {
    rec_io r;
    r.err = "ignored detail";
    const quendrel_io io = table(r);
    call c = run(&io, "http://nas/");
    ASSERT_EQ(c.ret, 0);
    EXPECT_EQ(c.msg, poison);
    EXPECT_STREQ(c.resp.body, "{}");
    EXPECT_EQ(r.handed, 2);
    EXPECT_EQ(r.released, 2);
    dsmpl_resp_free(&c.resp);
}

TEST(UtilHttp, FailureMessages) {
    const std::string words300(300, 'w');
    const struct {
        int rc;
        const char *body;
        const char *err;
        const char *want; // after "GET http://nas/x: "
    } cases[] = {
        {0, nullptr, nullptr, "transport failure"},
        {1, nullptr, nullptr, "transport failure"},
        {-1, "{}", nullptr, "transport failure"}, // a body beside a failure is not used
        {7, nullptr, "\r\nconnection refused\r\nsecond line", "connection refused"},
        {1, nullptr, "", ""},
        {1, nullptr, "\r\n", ""},
        {1, nullptr, "timed\tout   ", "timed out"},
        {1, nullptr, "caf\xC3\xA9 down", "caf   down"},
        {1, nullptr, words300.c_str(), nullptr},
        {0, nullptr, "body missing", "body missing"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.err ? k.err : "(no error text)");
        rec_io r;
        r.rc = k.rc;
        r.body = k.body;
        r.err = k.err;
        r.code = 500;
        const quendrel_io io = table(r);
        call c = run(&io, "http://nas/x");
        EXPECT_EQ(c.ret, RTPLG_E_NETWORK);
        expect_empty(c.resp); // the transport's code is dropped
        const std::string want =
            std::string("GET http://nas/x: ") + (k.want ? k.want : words300.substr(0, 160).c_str());
        EXPECT_EQ(c.msg, want);
        EXPECT_EQ(r.released, r.handed);
        EXPECT_EQ(r.foreign, 0);
    }
}

TEST(UtilHttp, PostUsesTheJsonContentType) {
    rec_io r;
    const quendrel_io io = table(r);
    call c = run(&io, "http://nas/post", "{\"a\":1}");
    ASSERT_EQ(c.ret, 0);
    EXPECT_EQ(r.posts, 1);
    EXPECT_EQ(r.gets, 0);
    EXPECT_EQ(r.post_body, "{\"a\":1}");
    EXPECT_EQ(r.content_type, "application/json");
    dsmpl_resp_free(&c.resp);

    r.rc = 3;
    r.body = nullptr;
    r.err = "reset by peer";
    c = run(&io, "http://nas/post", "{}");
    EXPECT_EQ(c.ret, RTPLG_E_NETWORK);
    EXPECT_EQ(c.msg, "POST http://nas/post: reset by peer");
}

TEST(UtilHttp, SecretsInAFailingUrlAreMasked) {
    rec_io r;
    r.rc = 1;
    r.body = nullptr;
    r.err = "refused";
    const quendrel_io io = table(r);
    const char *url = "https://bob:hunter22@nas:5001/webapi/auth.cgi?api=SYNO.API.Auth&account=bob"
                      "&passwd=hunter22&_sid=S1D-secret&format=sid";
    call c = run(&io, url);
    EXPECT_EQ(c.ret, RTPLG_E_NETWORK);
    EXPECT_EQ(c.msg, "GET https://nas:5001/webapi/auth.cgi?api=SYNO.API.Auth&account=bob"
                     "&passwd=***&_sid=***&format=sid: refused");
    EXPECT_EQ(r.url, url); // the transport gets the URL in clear
}

TEST(UtilHttp, MaskedUrlIsCutTo511Bytes) {
    rec_io r;
    r.rc = 1;
    r.body = nullptr;
    r.err = "down";
    const quendrel_io io = table(r);
    const std::string url = "http://nas/" + std::string(2000, 'p');
    call c = run(&io, url.c_str());
    EXPECT_EQ(c.msg, "GET " + url.substr(0, 511) + ": down");
}

TEST(UtilHttp, UrlLimitIsCheckedBeforeTheTransport) {
    const std::string head = "http://nas/?x=";
    const std::string at_limit = head + std::string(8192 - head.size(), 'u');
    ASSERT_EQ(at_limit.size(), 8192u);
    rec_io r;
    const quendrel_io io = table(r);
    call c = run(&io, at_limit.c_str());
    EXPECT_EQ(c.ret, 0);
    EXPECT_EQ(r.gets, 1);
    EXPECT_EQ(r.url, at_limit);
    dsmpl_resp_free(&c.resp);

    const std::string over = at_limit + "u";
    c = run(&io, over.c_str());
    EXPECT_EQ(c.ret, RTPLG_E_NETWORK);
    EXPECT_EQ(c.msg, "request URL longer than 8 KiB");
    expect_empty(c.resp);
    EXPECT_EQ(r.gets, 1);
    c = run(&io, over.c_str(), "{}");
    EXPECT_EQ(c.msg, "request URL longer than 8 KiB");
    EXPECT_EQ(r.posts, 0);
}

TEST(UtilHttp, NoTransport) {
    rec_io r;
    const quendrel_io tables[] = {
        {&r, nullptr, rec_post, rec_free},
        {&r, rec_get, nullptr, rec_free},
        {&r, nullptr, nullptr, nullptr},
    };
    call c = run(nullptr, "http://nas/");
    EXPECT_EQ(c.ret, RTPLG_E_NETWORK);
    EXPECT_EQ(c.msg, "no transport");
    expect_empty(c.resp);
    for (const auto &t : tables) {
        c = run(&t, "http://nas/");
        EXPECT_EQ(c.ret, RTPLG_E_NETWORK);
        EXPECT_EQ(c.msg, "no transport");
        expect_empty(c.resp);
    }
    EXPECT_EQ(r.gets + r.posts, 0);
}

TEST(UtilHttp, MessageCapacity) {
    rec_io r;
    r.rc = 1;
    r.body = nullptr;
    const quendrel_io io = table(r);
    dsmpl_resp resp{};
    char msg[8];
    memset(msg, '#', sizeof msg);
    EXPECT_EQ(dsmpl_http(&io, "http://nas/", nullptr, &resp, msg, 0), RTPLG_E_NETWORK);
    EXPECT_EQ(msg[0], '#');
    EXPECT_EQ(dsmpl_http(&io, "http://nas/", nullptr, &resp, msg, sizeof msg), RTPLG_E_NETWORK);
    EXPECT_STREQ(msg, "GET htt");
}

// Every combination of return value, body and error text: each buffer the
// transport handed out comes back exactly once, through free_buf.
TEST(UtilHttp, EveryTransportBufferIsReleasedOnce) {
    for (int rc : {0, 1, -2}) {
        for (const char *body : {static_cast<const char *>(nullptr), "", "{}"}) {
            for (const char *err : {static_cast<const char *>(nullptr), "", "boom"}) {
                SCOPED_TRACE(testing::Message() << "rc " << rc << " body " << (body ? body : "null")
                                                << " err " << (err ? err : "null"));
                rec_io r;
                r.rc = rc;
                r.body = body;
                r.err = err;
                const quendrel_io io = table(r);
                call c = run(&io, "http://nas/");
                EXPECT_EQ(c.ret, (rc == 0 && body) ? RTPLG_OK : RTPLG_E_NETWORK);
                EXPECT_EQ(r.handed, (body ? 1 : 0) + (err ? 1 : 0));
                EXPECT_EQ(r.released, r.handed);
                EXPECT_EQ(r.foreign, 0);
                EXPECT_TRUE(r.live.empty());
                if (c.ret == 0) {
                    EXPECT_EQ(c.msg, poison);
                    EXPECT_NE(c.resp.body, body);
                } else {
                    expect_empty(c.resp);
                }
                dsmpl_resp_free(&c.resp);
            }
        }
    }
}

// Without free_buf the library releases with free(). Blocks this large are
// always mapped on their own by glibc, so the mapped byte count shows whether
// the transport's two blocks came back.
TEST(UtilHttp, WithoutFreeBufTheLibraryUsesFree) {
#ifdef DSMPL_SANITIZED
    GTEST_SKIP() << "allocator statistics are not glibc's under a sanitizer";
#else
    // Below the answer limit of 32 MiB, so the threshold is fixed: glibc would
    // otherwise raise it (up to 32 MiB) after earlier large frees.
    const size_t big = size_t{24} << 20;
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    std::string body(big, 'b');
    std::string err(big, 'e');
    rec_io r;
    r.body = body.c_str();
    r.err = err.c_str();
    const quendrel_io io = table(r, false);
    const size_t before = mallinfo2().hblkhd;
    call c = run(&io, "http://nas/");
    ASSERT_EQ(c.ret, 0);
    const size_t during = mallinfo2().hblkhd;
    EXPECT_GE(during, before + big);       // the library's copy
    EXPECT_LT(during, before + 2 * big);   // and nothing of the transport's
    EXPECT_EQ(r.released, 0);              // free_buf was not there to call
    dsmpl_resp_free(&c.resp);
    EXPECT_EQ(mallinfo2().hblkhd, before);
    r.live.clear(); // released by the library with free()

    r.rc = 1;
    c = run(&io, "http://nas/");
    EXPECT_EQ(c.ret, RTPLG_E_NETWORK);
    EXPECT_EQ(mallinfo2().hblkhd, before);
    r.live.clear();
#endif
}

// Answers are taken up to 32 MiB; one byte more is refused before anything
// reads it, and the transport's block still goes back.
TEST(UtilHttp, AnswersAboveThirtyTwoMiBAreRefused) {
    const size_t limit = size_t{32} << 20;
    const struct {
        size_t size;
        int want;
    } cases[] = {{limit, RTPLG_OK}, {limit + 1, RTPLG_E_PROTOCOL}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.size);
        std::string body(k.size, 'b');
        rec_io r;
        r.body = body.c_str();
        const quendrel_io io = table(r);
        call c = run(&io, "http://nas/big");
        EXPECT_EQ(c.ret, k.want);
        if (k.want == RTPLG_OK) {
            EXPECT_EQ(c.resp.len, k.size);
        } else {
            EXPECT_EQ(c.msg, "the answer is larger than 32 MiB");
            expect_empty(c.resp);
        }
        EXPECT_EQ(r.released, r.handed);
        dsmpl_resp_free(&c.resp);
    }
}

} // namespace
