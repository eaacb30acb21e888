// Sessions: discovery and login on a miss, the session-id cache, and the one
// renewal of a dead cached session id.
#include "test_dialect_fixture.h"

#include <mutex>
#include <thread>

using namespace dialect_test;

namespace {

using V = std::vector<std::string>;

// The question whether a session id still lives: one share of the share list.
std::string probe_url(const std::string &sid, const std::string &version = "2") {
    return kWebapi + "/entry.cgi?api=SYNO.FileStation.List&version=" + version +
           "&method=list_share&offset=0&limit=1&_sid=" + enc(sid);
}

class Session : public Dialect {
protected:
    // A nas with one share, listed under `sid`.
    void script_shares(const std::string &sid, int code = 200, const std::string &body = "") {
        script(shares_url(sid), code, body.empty() ? page_body({{"/video", true}}, 1, true) : body);
    }
};

TEST_F(Session, NoUserNameFailsBeforeAnyRequest) {
    use_settings(R"({"URL":"http://nas:5000"})", 0);
    EXPECT_EQ(list(nullptr), RTPLG_E_CONFIG);
    EXPECT_EQ(m(), "UserName is required");
    EXPECT_TRUE(rec.urls.empty());
}

TEST_F(Session, MissSendsThreeRequestsAndHitSendsOne) {
    script_nas();
    script_shares("SID1");
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
    EXPECT_EQ(rec.urls, (V{info_url(), login_url(), shares_url("SID1")}));

    rec.urls.clear();
    ASSERT_EQ(list(""), RTPLG_OK) << m();
    EXPECT_EQ(rec.urls, (V{shares_url("SID1")}));
    EXPECT_EQ(calls(info_url()), 1);
    EXPECT_EQ(calls(login_url()), 1);
}

TEST_F(Session, EveryPartOfTheKeyCountsWithItsLetterCase) {
    script_nas();
    script_shares("SID1");
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();

    const struct {
        const char *settings;
        std::string webapi, user, pw;
    } cases[] = {
        {R"({"URL":"http://nas:5000","UserName":"u","Password":"PW"})", kWebapi, "u", "PW"},
        {R"({"URL":"http://nas:5000","UserName":"U","Password":"pw"})", kWebapi, "U", "pw"},
        {R"({"URL":"http://NAS:5000","UserName":"u","Password":"pw"})",
         "http://NAS:5000/webapi", "u", "pw"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        use_settings(c.settings);
        script(info_url(c.webapi), 200, info_body());
        script(login_url(c.user, c.pw, "6", "auth.cgi", c.webapi), 200, sid_body("SID2"));
        list_req q;
        q.sid = "SID2";
        script(list_url(q, c.webapi), 200, page_body({{"/video", true}}, 1, true));
        rec.urls.clear();
        ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
        EXPECT_EQ(rec.urls.size(), 3u);
    }
}

TEST_F(Session, ClearingTheCacheMakesTheNextCallLogInAgain) {
    script_nas();
    script_shares("SID1");
    ASSERT_EQ(list(nullptr), RTPLG_OK);
    dsmpl_cache_clear();
    rec.urls.clear();
    ASSERT_EQ(list(nullptr), RTPLG_OK);
    EXPECT_EQ(rec.urls.size(), 3u);
}

TEST_F(Session, SeventeenthKeyReplacesTheLeastRecentlyUsedSlot) {
    script(info_url(), 200, info_body());
    auto key = [&](int i) {
        const std::string user = "user" + std::to_string(i), sid = "S" + std::to_string(i);
        use_settings(("{\"URL\":\"http://nas:5000\",\"UserName\":\"" + user +
                      "\",\"Password\":\"pw\"}").c_str());
        script(login_url(user, "pw"), 200, sid_body(sid));
        script_shares(sid);
        rec.urls.clear();
        EXPECT_EQ(list(nullptr), RTPLG_OK) << m();
        return rec.urls.size();
    };
    for (int i = 0; i < 16; ++i) ASSERT_EQ(key(i), 3u) << i;
    ASSERT_EQ(key(0), 1u);   // hit: user0 is now the most recent
    ASSERT_EQ(key(16), 3u);  // evicts user1, the oldest stamp
    EXPECT_EQ(key(0), 1u);
    for (int i = 2; i <= 16; ++i) EXPECT_EQ(key(i), 1u) << i;
    EXPECT_EQ(key(1), 3u);
}

TEST_F(Session, LoginVersionFollowsTheAdvertisedMaximum) {
    const struct {
        int auth_max;
        const char *sent;
    } cases[] = {{0, "6"}, {-1, "6"}, {1, "1"}, {3, "3"}, {5, "5"}, {6, "6"}, {9, "6"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.auth_max);
        dsmpl_fake_reset();
        dsmpl_cache_clear();
        nas_apis a;
        a.auth_max = c.auth_max;
        script(info_url(), 200, info_body(a));
        script(login_url("u", "pw", c.sent), 200, sid_body("SID1"));
        script_shares("SID1");
        ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
        EXPECT_EQ(calls(login_url("u", "pw", c.sent)), 1);
    }
}

// A cached id that the NAS has forgotten: drop it, log in once more (at the
// Auth location the server gave, auth.cgi as on DSM 6) and repeat the
// request with the new id.
TEST_F(Session, DeadCachedSessionIsRenewedOnce) {
    const struct {
        const char *name;
        int code;
        std::string body;
    } cases[] = {
        {"HTTP 401", 401, ""},            {"HTTP 403", 403, ""},
        {"DSM 106", 200, fail_body(106)}, {"DSM 107", 200, fail_body(107)},
        {"DSM 119", 200, fail_body(119)},
        {"DSM 150", 200, fail_body(150)}, // the client's address changed since the login
    };
    // (105 first asks whether the session lives: see below.)
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dsmpl_fake_reset();
        dsmpl_cache_clear();
        script_nas();
        script_shares("SID1");
        ASSERT_EQ(list(nullptr), RTPLG_OK);

        script_shares("SID1", c.code, c.body.empty() ? "denied" : c.body);
        script(login_url(), 200, sid_body("SID2"));
        script_shares("SID2");
        rec.urls.clear();
        ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
        EXPECT_EQ(rec.urls, (V{shares_url("SID1"), login_url(), shares_url("SID2")}));

        // The cache now holds the new id.
        rec.urls.clear();
        ASSERT_EQ(list(nullptr), RTPLG_OK);
        EXPECT_EQ(rec.urls, (V{shares_url("SID2")}));
    }
}

TEST_F(Session, RenewedRequestIsNotRepeatedAgain) {
    script_nas();
    script_shares("SID1");
    ASSERT_EQ(list(nullptr), RTPLG_OK);
    script_shares("SID1", 401, "no");
    script(login_url(), 200, sid_body("SID2"));
    script_shares("SID2", 401, "still no");
    rec.urls.clear();
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(rec.urls.size(), 3u);
    EXPECT_EQ(m(), "list: " + kWebapi +
                       "/entry.cgi?api=SYNO.FileStation.List&version=2&method=list_share&offset=0"
                       "&limit=500&sort_by=name&sort_direction=asc&filetype=all&additional=" +
                       kAdditional + "&session=FileStation answered HTTP 401: still no");
}

// 105 on a cached id is either a dead session or a folder the account may
// not read. The NAS is asked with one share of the share list: an answer that
// says the id is gone renews it as above; any other answer, and an exchange
// that fails, leave the 105 as the outcome, without a login.
TEST_F(Session, PermissionAnswerOnACachedIdAsksWhetherTheSessionLives) {
    const std::string k105 = "SYNO error 105 (The logged in session does not have permission)";
    const struct {
        const char *name;
        int http;          // 0: the exchange fails
        std::string body;  // or the transport's error text
        bool gone;
    } cases[] = {
        {"HTTP 401", 401, "", true},
        {"HTTP 403", 403, "", true},
        {"DSM 106", 200, fail_body(106), true},
        {"DSM 107", 200, fail_body(107), true},
        {"DSM 119", 200, fail_body(119), true},
        {"DSM 105 again", 200, fail_body(105), true},
        {"shares", 200, page_body({{"/video", true}}, 3, true), false},
        {"DSM 408", 200, fail_body(408), false},
        {"DSM 100", 200, fail_body(100), false},
        {"HTTP 500", 500, "busy", false},
        {"HTTP 404", 404, "", false},
        {"not JSON", 200, "<html>", false},
        {"exchange fails", 0, "connection reset", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dsmpl_fake_reset();
        dsmpl_cache_clear();
        script_nas();
        script_shares("SID1");
        ASSERT_EQ(list(nullptr), RTPLG_OK);

        script(folder_url("/private", nullptr, 0, "SID1"), 200, fail_body(105));
        if (c.http) {
            script(probe_url("SID1"), c.http, c.body.empty() ? "denied" : c.body);
        } else {
            ASSERT_EQ(dsmpl_fake_fail("GET", probe_url("SID1").c_str(), c.body.c_str()), RTPLG_OK);
        }
        script(login_url(), 200, sid_body("SID2"));
        script(folder_url("/private", nullptr, 0, "SID2"), 200, page_body(files("/private", 0, 2), 2));
        rec.urls.clear();
        if (c.gone) {
            ASSERT_EQ(list("/private"), RTPLG_OK) << m();
            EXPECT_EQ(rec.urls, (V{folder_url("/private", nullptr, 0, "SID1"), probe_url("SID1"),
                                   login_url(), folder_url("/private", nullptr, 0, "SID2")}));
        } else {
            EXPECT_EQ(list("/private"), RTPLG_E_AUTH);
            EXPECT_EQ(m(), k105);
            EXPECT_EQ(rec.urls, (V{folder_url("/private", nullptr, 0, "SID1"), probe_url("SID1")}));
            // The id stays cached: the next call asks again and still logs in not.
            rec.urls.clear();
            EXPECT_EQ(list("/private"), RTPLG_E_AUTH);
            EXPECT_EQ(rec.urls, (V{folder_url("/private", nullptr, 0, "SID1"), probe_url("SID1")}));
            EXPECT_EQ(calls(login_url()), 1);
        }
    }
}

// The question goes to the List location and version the server named (DSM
// 5 offers List version 1 only, under its own CGI path).
TEST_F(Session, TheQuestionUsesTheDiscoveredListVersion) {
    nas_apis a;
    a.list_max = 1;
    script_nas(a);
    list_req q;
    q.version = "1";
    script(list_url(q), 200, page_body({{"/video", true}}, 1, true));
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
    q.folder = "/private";
    script(list_url(q), 200, fail_body(105));
    script(probe_url("SID1", "1"), 200, page_body({{"/video", true}}, 1, true));
    rec.urls.clear();
    EXPECT_EQ(list("/private"), RTPLG_E_AUTH);
    EXPECT_EQ(rec.urls, (V{list_url(q), probe_url("SID1", "1")}));
}

// 105 again on the renewed id is a permission answer, not a dead session: it
// is reported without another question, and the new id stays cached.
TEST_F(Session, PermissionAnswerAfterARenewalIsReported) {
    script_nas();
    script_shares("SID1");
    ASSERT_EQ(list(nullptr), RTPLG_OK);
    script_shares("SID1", 200, fail_body(105));
    script(probe_url("SID1"), 200, fail_body(119));
    script(login_url(), 200, sid_body("SID2"));
    script_shares("SID2", 200, fail_body(105));
    rec.urls.clear();
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(m(), "SYNO error 105 (The logged in session does not have permission)");
    EXPECT_EQ(rec.urls, (V{shares_url("SID1"), probe_url("SID1"), login_url(), shares_url("SID2")}));

    // The next call starts with the cached SID2: asked, the NAS says it lives.
    script(probe_url("SID2"), 200, page_body({{"/video", true}}, 1, true));
    rec.urls.clear();
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(rec.urls, (V{shares_url("SID2"), probe_url("SID2")}));
}

// A 105 on the call's own fresh id is the answer: nothing is asked.
TEST_F(Session, PermissionAnswerOnAFreshIdAsksNothing) {
    script_nas();
    script(folder_url("/private"), 200, fail_body(105));
    EXPECT_EQ(list("/private"), RTPLG_E_AUTH);
    EXPECT_EQ(rec.urls, (V{info_url(), login_url(), folder_url("/private")}));
}

// A cached id the NAS binds to another address (150) is renewed once; the
// new id answering 150 too (the client keeps moving) is final.
TEST_F(Session, AddressMismatchAfterARenewalIsReported) {
    script_nas();
    script_shares("SID1");
    ASSERT_EQ(list(nullptr), RTPLG_OK);
    script_shares("SID1", 200, fail_body(150));
    script(login_url(), 200, sid_body("SID2"));
    script_shares("SID2", 200, fail_body(150));
    rec.urls.clear();
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(m(), "SYNO error 150 (request source IP does not match the login IP)");
    EXPECT_EQ(rec.urls, (V{shares_url("SID1"), login_url(), shares_url("SID2")}));
}

TEST_F(Session, FreshSessionIsNotRenewed) {
    for (int code : {401, 119, 150}) {
        SCOPED_TRACE(code);
        dsmpl_fake_reset();
        dsmpl_cache_clear();
        script_nas();
        if (code == 401)
            script_shares("SID1", 401, "x");
        else
            script_shares("SID1", 200, fail_body(code));
        rec.urls.clear();
        EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
        EXPECT_EQ(rec.urls, (V{info_url(), login_url(), shares_url("SID1")}));
    }
}

TEST_F(Session, FailedRenewalReportsTheLoginAndForgetsTheKey) {
    script_nas();
    script_shares("SID1");
    ASSERT_EQ(list(nullptr), RTPLG_OK);
    script_shares("SID1", 200, fail_body(119));
    script(login_url(), 502, "");
    rec.urls.clear();
    EXPECT_EQ(list(nullptr), RTPLG_E_NETWORK);
    EXPECT_EQ(rec.urls, (V{shares_url("SID1"), login_url()}));

    script(login_url(), 200, sid_body("SID1"));
    script_shares("SID1");
    rec.urls.clear();
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
    EXPECT_EQ(rec.urls, (V{info_url(), login_url(), shares_url("SID1")}));
}

TEST_F(Session, HttpFailureMessagesQuoteTheMaskedUrl) {
    script(info_url(), 500, "Internal error\r\nsecond line");
    EXPECT_EQ(list(nullptr), RTPLG_E_NETWORK);
    EXPECT_EQ(m(), "api info: " + info_url() + " answered HTTP 500: Internal error");

    script(info_url(), 200, info_body());
    script(login_url(), 502, "");
    EXPECT_EQ(list(nullptr), RTPLG_E_NETWORK);
    EXPECT_EQ(m(), "login: " + kWebapi +
                       "/auth.cgi?api=SYNO.API.Auth&version=6&method=login&account=u"
                       "&passwd=***&format=sid answered HTTP 502");
}

TEST_F(Session, LoginAndDiscoveryAnswersAreMapped) {
    script(info_url(), 200, fail_body(102));
    EXPECT_EQ(list(nullptr), RTPLG_E_PROTOCOL);
    EXPECT_EQ(m(), "SYNO error 102 (The requested API does not exist)");

    script(info_url(), 200, "<html>");
    EXPECT_EQ(list(nullptr), RTPLG_E_PROTOCOL);
    EXPECT_EQ(m(), "SYNO.API.Info " + info_url() + ": the answer is not a JSON object");

    script_nas();
    script(login_url(), 200, fail_body(403));
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(m(), "2FA required: SYNO.API.Auth answered 403 (2-step verification code "
                   "required); give the current code as OtpCode");

    script(login_url(), 200, R"({"data":{"sid":"a b"},"success":true})");
    EXPECT_EQ(list(nullptr), RTPLG_E_PROTOCOL);
    EXPECT_EQ(m(), "the login returned a malformed sid");
    EXPECT_EQ(calls(shares_url("SID1")), 0);
}

TEST_F(Session, TransportFailureIsANetworkError) {
    ASSERT_EQ(dsmpl_fake_fail("GET", info_url().c_str(), "connection refused"), RTPLG_OK);
    EXPECT_EQ(list(nullptr), RTPLG_E_NETWORK);
    EXPECT_EQ(m(), "GET " + info_url() + ": connection refused");
}

TEST_F(Session, ClosingTwiceOrAfterAFailedOpenIsHarmless) {
    script(info_url(), 500, "");
    dsmpl_sess s{};
    EXPECT_EQ(dsmpl_sess_open(&s, &io, &cfg, msg, sizeof msg), RTPLG_E_NETWORK);
    dsmpl_sess_close(&s);
    dsmpl_sess_close(&s);
    EXPECT_EQ(s.sid, nullptr);
    EXPECT_EQ(s.apis.auth_path, nullptr);
}

// A hit fills the session from the table the server gave at discovery,
// including the APIs it lacks.
TEST_F(Session, CacheHitKeepsTheDiscoveredApiTable) {
    nas_apis a;
    a.auth_max = 3;
    a.list_max = 1;
    a.dl_path = nullptr;
    a.task_path = "ds.cgi";
    a.task_max = 2;
    script_nas(a, "SID1");
    list_req q;
    q.version = "1"; // the server's maximum
    script(list_url(q), 200, page_body({{"/video", true}}, 1, true));
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
    dsmpl_sess s{};
    ASSERT_EQ(dsmpl_sess_open(&s, &io, &cfg, msg, sizeof msg), RTPLG_OK);
    EXPECT_EQ(s.from_cache, 1);
    EXPECT_STREQ(s.sid, "SID1");
    EXPECT_STREQ(s.apis.auth_path, "auth.cgi");
    EXPECT_EQ(s.apis.auth_max, 3);
    EXPECT_STREQ(s.apis.fs_list_path, "entry.cgi");
    EXPECT_EQ(s.apis.fs_list_max, 1);
    EXPECT_EQ(s.apis.fs_dl_path, nullptr);
    EXPECT_STREQ(s.apis.task_path, "ds.cgi");
    EXPECT_EQ(s.apis.task_max, 2);
    dsmpl_sess_close(&s);
}

// A transport for many threads: each key's first login answers A<k>, every
// later one B<k>; a share list with an A id says the session is gone.
struct renewing_nas {
    std::mutex m;
    int logins[4] = {};
};

int renewing_get(void *ctx, const char *url, char **body, int64_t *code, char **) {
    auto *n = static_cast<renewing_nas *>(ctx);
    const std::string u = url;
    std::string b;
    if (u.find("SYNO.API.Info") != std::string::npos) {
        b = info_body();
    } else if (u.find("method=login") != std::string::npos) {
        const int k = u[u.find("account=user") + 12] - '0';
        std::lock_guard<std::mutex> g(n->m);
        b = sid_body((n->logins[k]++ ? "B" : "A") + std::to_string(k));
    } else if (u.find("_sid=A") != std::string::npos) {
        b = fail_body(119);
    } else {
        b = page_body({{"/video", true}}, 1, true);
    }
    *body = heap_copy(b);
    *code = 200;
    return 0;
}

// Many threads over a few keys, with dead sessions renewed along the way:
// every call succeeds and the cache stays consistent (run under TSan too).
TEST_F(Session, ConcurrentCallsShareTheCache) {
    renewing_nas nas;
    const quendrel_io nio{&nas, renewing_get, rec_post, rec_free};
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures, &nio] {
            for (int i = 0; i < 40; ++i) {
                const int k = (t + i) % 4;
                dsmpl_cfg c{};
                char m[768];
                const std::string settings = "{\"URL\":\"http://nas:5000\",\"UserName\":\"user" +
                                             std::to_string(k) + "\",\"Password\":\"pw\"}";
                if (dsmpl_cfg_parse(settings.c_str(), 1, &c, m, sizeof m) != RTPLG_OK) {
                    ++failures[t];
                    continue;
                }
                dsmpl_sess s{};
                int rc = dsmpl_sess_open(&s, &nio, &c, m, sizeof m);
                dsmpl_buf doc{};
                if (rc == RTPLG_OK) rc = dsmpl_do_list(&s, nullptr, &doc, m, sizeof m);
                // The first login (A<k>) meets 119 without renewal.
                if (rc != RTPLG_OK && !(rc == RTPLG_E_AUTH && s.sid && s.sid[0] == 'A'))
                    ++failures[t];
                dsmpl_buf_free(&doc);
                dsmpl_sess_close(&s);
                dsmpl_cfg_free(&c);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
    for (int k = 0; k < 4; ++k) EXPECT_LE(nas.logins[k], 2) << k;
}

// ---------------------------------------------------------------------------
// Two-step login: a one-time code is sent once; the device token the NAS
// returns for it is used for every later login of the key.

const std::string kDev = "quendrel%20media%20player";

std::string code_login(const std::string &code, const std::string &name = kDev) {
    return login_url() + "&otp_code=" + code + "&enable_device_token=yes&device_name=" + name;
}

std::string token_login(const std::string &token, const std::string &name = kDev) {
    return login_url() + "&device_name=" + name + "&device_id=" + enc(token);
}

std::string sid_token_body(const std::string &sid, const std::string &data) {
    return "{\"data\":{\"sid\":\"" + sid + "\"," + data + "},\"success\":true}";
}

class TwoStep : public Session {
protected:
    void SetUp() override {
        Session::SetUp();
        script(info_url(), 200, info_body());
        script_shares("SID1");
        script_shares("SID2");
        script(logout_url("SID3"), 200, R"({"success":true})");
        script(shares_url("SID3"), 200, page_body({{"/video", true}}, 1, true));
    }
    void TearDown() override {
        dsmpl_login_tune(0, 0);
        Session::TearDown();
    }
};

TEST_F(TwoStep, CodeIsSentOnceAndTheReturnedTokenAfterwards) {
    use_settings(R"({"URL":"http://nas:5000","UserName":"u","Password":"pw","OtpCode":" 123456 "})");
    script(code_login("123456"), 200, sid_token_body("SID1", R"("did":"T/6+x")"));
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
    EXPECT_EQ(rec.urls, (V{info_url(), code_login("123456"), shares_url("SID1")}));

    // The renewal of a dead id logs in with the token, never with the code.
    script_shares("SID1", 200, fail_body(119));
    script(token_login("T/6+x"), 200, sid_body("SID2"));
    rec.urls.clear();
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
    EXPECT_EQ(rec.urls, (V{shares_url("SID1"), token_login("T/6+x"), shares_url("SID2")}));

    // So does the connection check with the same settings, which reports the token.
    script(token_login("T/6+x"), 200, sid_body("SID3"));
    std::string doc;
    ASSERT_EQ(validate("id", &doc), RTPLG_OK) << m();
    EXPECT_EQ(doc, R"({"URL":"http://nas:5000","DeviceId":"T/6+x"})");
    EXPECT_EQ(calls(code_login("123456")), 1);

    // A new code goes out as a code.
    use_settings(R"({"URL":"http://nas:5000","UserName":"u","Password":"pw","OtpCode":"654321"})");
    script(code_login("654321"), 200, sid_body("SID3"));
    ASSERT_EQ(validate("id", &doc), RTPLG_OK) << m();
    EXPECT_EQ(calls(code_login("654321")), 1);
}

TEST_F(TwoStep, TokenIsReadFromDidOrDeviceId) {
    const struct {
        const char *data;
        const char *token;  // null: none
    } cases[] = {
        {R"("did":"D6")", "D6"},
        {R"("device_id":"D7")", "D7"},
        {R"("did":"D6","device_id":"D7")", "D6"},
        {R"("did":"","device_id":"D7")", "D7"},
        {R"("did":"")", nullptr},
        {R"("did":5)", nullptr},
    };
    use_settings(R"({"URL":"http://nas:5000","UserName":"u","Password":"pw","OtpCode":"123456"})");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        dsmpl_cache_clear();
        script(code_login("123456"), 200, sid_token_body("SID3", c.data));
        std::string doc;
        ASSERT_EQ(validate(nullptr, &doc), RTPLG_OK) << m();
        const std::string tail =
            c.token ? std::string(R"(","DeviceId":")") + c.token + "\"}" : std::string("\"}");
        EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail) << doc;
        EXPECT_EQ(doc.find("DeviceId") != std::string::npos, c.token != nullptr) << doc;
    }
}

TEST_F(TwoStep, SettingsTokenAndDeviceName) {
    use_settings(R"({"URL":"http://nas:5000","UserName":"u","Password":"pw",)"
                 R"("DeviceId":"tok en","DeviceName":"Salon, TV"})");
    script(token_login("tok en", "Salon%2C%20TV"), 200, sid_body("SID1"));
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
    EXPECT_EQ(rec.urls, (V{info_url(), token_login("tok en", "Salon%2C%20TV"), shares_url("SID1")}));
    // The check reports no token of its own: the settings' token is the host's.
    std::string doc;
    script(token_login("tok en", "Salon%2C%20TV"), 200, sid_body("SID3"));
    ASSERT_EQ(validate("id", &doc), RTPLG_OK) << m();
    EXPECT_EQ(doc, R"({"URL":"http://nas:5000"})");
}

const char k_code_asked[] = "2FA required: SYNO.API.Auth answered 403 (2-step verification code "
                            "required); give the current code as OtpCode";

// 403 although a token was sent: the NAS no longer trusts the device; the
// remembered token is dropped and the host is asked for a code. The code of
// the settings has logged in once: it is not sent again, and the host is
// asked for the current one without a request; a new code goes out.
TEST_F(TwoStep, RevokedTokenIsDropped) {
    use_settings(R"({"URL":"http://nas:5000","UserName":"u","Password":"pw","OtpCode":"123456"})");
    script(code_login("123456"), 200, sid_token_body("SID1", R"("did":"TK")"));
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
    script_shares("SID1", 200, fail_body(119));
    script(token_login("TK"), 200, fail_body(403));
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(m(), k_code_asked);
    std::string doc;
    rec.urls.clear();
    EXPECT_EQ(validate("id", &doc), RTPLG_E_AUTH);
    EXPECT_TRUE(rec.urls.empty());
    EXPECT_EQ(m(), k_code_asked);
    EXPECT_EQ(calls(code_login("123456")), 1);

    use_settings(R"({"URL":"http://nas:5000","UserName":"u","Password":"pw","OtpCode":"654321"})");
    script(code_login("654321"), 200, sid_token_body("SID3", R"("did":"TK2")"));
    ASSERT_EQ(validate("id", &doc), RTPLG_OK) << m();
    EXPECT_EQ(doc, R"({"URL":"http://nas:5000","DeviceId":"TK2"})");
}

// A NAS that returns no device token for a code (DSM 5, Auth version 3):
// the code has logged in once and is never sent again. Every later login of
// the account with that code (the renewal of the call's id, a later cold
// call, a connection check) fails from memory with the two-step message, and
// sends nothing; a token in the settings is sent instead of it, and a new
// code goes out as a code.
TEST_F(TwoStep, SpentCodeWithoutATokenIsNotSentAgain) {
    use_settings(R"({"URL":"http://nas:5000","UserName":"u","Password":"pw","OtpCode":"123456"})");
    script(code_login("123456"), 200, sid_body("SID1"));
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
    EXPECT_EQ(calls(code_login("123456")), 1);

    // The renewal of the dead id.
    script_shares("SID1", 200, fail_body(119));
    rec.urls.clear();
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(m(), k_code_asked);
    EXPECT_EQ(rec.urls, (V{shares_url("SID1")}));

    // A cold call (the dead id is gone from the cache) and a check.
    rec.urls.clear();
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(m(), k_code_asked);
    EXPECT_EQ(validate("id", nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(m(), k_code_asked);
    EXPECT_TRUE(rec.urls.empty());
    EXPECT_EQ(calls(code_login("123456")), 1);

    // The same code with a token of the host's: the token goes out.
    use_settings(R"({"URL":"http://nas:5000","UserName":"u","Password":"pw","OtpCode":"123456",)"
                 R"("DeviceId":"HT"})");
    script(token_login("HT"), 200, sid_body("SID2"));
    rec.urls.clear();
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
    EXPECT_EQ(rec.urls, (V{info_url(), token_login("HT"), shares_url("SID2")}));

    // A new code goes out as a code, once.
    use_settings(R"({"URL":"http://nas:5000","UserName":"u","Password":"pw","OtpCode":"654321"})");
    script(code_login("654321"), 200, sid_body("SID3"));
    ASSERT_EQ(validate("id", nullptr), RTPLG_OK) << m();
    EXPECT_EQ(validate("id", nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(m(), k_code_asked);
    EXPECT_EQ(calls(code_login("654321")), 1);

    // Forgetting forgets the spent codes too.
    dsmpl_cache_clear();
    ASSERT_EQ(validate("id", nullptr), RTPLG_OK) << m();
    EXPECT_EQ(calls(code_login("654321")), 2);
}

TEST_F(TwoStep, ForgettingDropsTheToken) {
    use_settings(R"({"URL":"http://nas:5000","UserName":"u","Password":"pw","OtpCode":"123456"})");
    script(code_login("123456"), 200, sid_token_body("SID3", R"("did":"TK")"));
    ASSERT_EQ(validate("id", nullptr), RTPLG_OK) << m();
    dsmpl_cache_clear();
    ASSERT_EQ(validate("id", nullptr), RTPLG_OK) << m();
    EXPECT_EQ(calls(code_login("123456")), 2);
    EXPECT_EQ(calls(token_login("TK")), 0);
}

// ---------------------------------------------------------------------------
// A refused login is answered from memory for 30 s, for the same settings.

TEST_F(TwoStep, RefusedLoginIsNotRepeated) {
    for (int code : {400, 401, 402, 404, 406, 407, 408, 409, 410}) {
        SCOPED_TRACE(code);
        dsmpl_cache_clear();
        dsmpl_login_tune(0, 0);
        use_settings(R"({"URL":"http://nas:5000","UserName":"u","Password":"pw"})");
        script(login_url(), 200, fail_body(code));
        const int st = list(nullptr);
        EXPECT_NE(st, RTPLG_OK);
        const std::string first = m();
        rec.urls.clear();
        EXPECT_EQ(list(nullptr), st);
        EXPECT_EQ(m(), first);
        EXPECT_EQ(validate("id", nullptr), st);
        EXPECT_EQ(m(), first);
        EXPECT_TRUE(rec.urls.empty());

        // 29 s later still refused; after 30 s it goes out again.
        dsmpl_login_tune(0, 29000);
        EXPECT_EQ(list(nullptr), st);
        EXPECT_TRUE(rec.urls.empty());
        dsmpl_login_tune(0, 30000);
        EXPECT_EQ(list(nullptr), st);
        EXPECT_EQ(rec.urls, (V{info_url(), login_url()}));
    }
}

// Each refusal the NAS itself sends in a row for the same key doubles the
// time it is answered from memory: 30 s, 60 s, 120 s ... at most 15 minutes.
// Answers from memory do not count; a successful login starts again at 30 s.
TEST_F(TwoStep, RefusalMemoryGrowsWithEachRefusalOfTheNas) {
    script(login_url(), 200, fail_body(400));
    long long at = 0;  // the clock shift of the last refusal the NAS sent
    dsmpl_login_tune(0, at);
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    const long long spans_s[] = {30, 60, 120, 240, 480, 900, 900, 900};
    for (long long span : spans_s) {
        SCOPED_TRACE(span);
        rec.urls.clear();
        // (1 s short of the end: the real clock moves on during the test.)
        for (long long later : {1000LL, span * 500, span * 1000 - 1000}) {
            dsmpl_login_tune(0, at + later);
            EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
            EXPECT_EQ(validate("id", nullptr), RTPLG_E_AUTH);
        }
        EXPECT_TRUE(rec.urls.empty()) << "answered from memory";
        at += span * 1000;
        dsmpl_login_tune(0, at);
        EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
        EXPECT_EQ(rec.urls, (V{info_url(), login_url()}));
    }

    // A success resets the count: the next refusal (a renewal's) holds 30 s.
    at += 900 * 1000;
    dsmpl_login_tune(0, at);
    script(login_url(), 200, sid_body("SID1"));
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
    script_shares("SID1", 200, fail_body(119));
    script(login_url(), 200, fail_body(400));
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    rec.urls.clear();
    dsmpl_login_tune(0, at + 29000);
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    EXPECT_TRUE(rec.urls.empty());
    dsmpl_login_tune(0, at + 30000);
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(rec.urls, (V{info_url(), login_url()}));

    // Another key's refusals are counted apart.
    use_settings(R"({"URL":"http://nas:5000","UserName":"u","Password":"pw2"})");
    script(login_url("u", "pw2"), 200, fail_body(400));
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    rec.urls.clear();
    dsmpl_login_tune(0, at + 30000 + 30000);
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(rec.urls, (V{info_url(), login_url("u", "pw2")}));
}

// A connection check that logs in forgets the refusal and the count of
// refusals in a row, as a listing's login does: the next refusal holds 30 s.
TEST_F(TwoStep, CheckThatLogsInStartsTheRefusalCountAgain) {
    script(login_url(), 200, fail_body(400));
    long long at = 0;
    dsmpl_login_tune(0, at);
    EXPECT_EQ(validate("id", nullptr), RTPLG_E_AUTH); // held 30 s
    at += 30000;
    dsmpl_login_tune(0, at);
    EXPECT_EQ(validate("id", nullptr), RTPLG_E_AUTH); // the second in a row: 60 s
    at += 60000;
    dsmpl_login_tune(0, at);
    script(login_url(), 200, sid_body("SID3"));
    ASSERT_EQ(validate("id", nullptr), RTPLG_OK) << m();

    script(login_url(), 200, fail_body(400));
    EXPECT_EQ(validate("id", nullptr), RTPLG_E_AUTH);
    rec.urls.clear();
    dsmpl_login_tune(0, at + 29000);
    EXPECT_EQ(validate("id", nullptr), RTPLG_E_AUTH);
    EXPECT_TRUE(rec.urls.empty()) << "answered from memory";
    dsmpl_login_tune(0, at + 30000);
    EXPECT_EQ(validate("id", nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(rec.urls, (V{info_url(), login_url()}));
}

TEST_F(TwoStep, ChangedCredentialsGoThroughAtOnce) {
    script(login_url(), 200, fail_body(400));
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    const struct {
        const char *settings;
        std::string login;
    } cases[] = {
        {R"({"URL":"http://nas:5000","UserName":"u","Password":"pw2"})", login_url("u", "pw2")},
        {R"({"URL":"http://nas:5000","UserName":"u","Password":"pw","OtpCode":"111111"})",
         code_login("111111")},
        {R"({"URL":"http://nas:5000","UserName":"u","Password":"pw","OtpCode":"222222"})",
         code_login("222222")},
        {R"({"URL":"http://nas:5000","UserName":"u","Password":"pw","DeviceId":"D"})",
         token_login("D")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        use_settings(c.settings);
        script(c.login, 200, fail_body(404));
        rec.urls.clear();
        EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
        EXPECT_EQ(rec.urls, (V{info_url(), c.login}));
    }
    // The last refusal holds for its settings until forgotten.
    script(token_login("D"), 200, sid_body("SID1"));
    rec.urls.clear();
    EXPECT_EQ(list(nullptr), RTPLG_E_AUTH);
    EXPECT_TRUE(rec.urls.empty());
    dsmpl_cache_clear();
    EXPECT_EQ(list(nullptr), RTPLG_OK) << m();
}

TEST_F(TwoStep, FailuresThatAreNotRefusalsAreNotRemembered) {
    const struct {
        const char *name;
        int http;
        std::string body;
    } cases[] = {
        {"HTTP 502", 502, ""},
        {"HTTP 401", 401, ""},
        {"2FA asked", 200, fail_body(403)},
        {"not JSON", 200, "<html>"},
        {"DSM 105", 200, fail_body(105)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dsmpl_cache_clear();
        script(login_url(), c.http, c.body);
        EXPECT_NE(list(nullptr), RTPLG_OK);
        rec.urls.clear();
        EXPECT_NE(list(nullptr), RTPLG_OK);
        EXPECT_EQ(rec.urls, (V{info_url(), login_url()}));
    }
    dsmpl_cache_clear();
    ASSERT_EQ(dsmpl_fake_fail("GET", login_url().c_str(), "reset"), RTPLG_OK);
    EXPECT_EQ(list(nullptr), RTPLG_E_NETWORK);
    script(login_url(), 200, sid_body("SID1"));
    EXPECT_EQ(list(nullptr), RTPLG_OK) << m();
}

}  // namespace
