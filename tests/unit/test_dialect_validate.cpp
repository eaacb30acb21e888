// Connection check: its own session, the share list, a logout, and the
// normalised URL with a new GUID when the settings carry no ID.
#include "test_dialect_fixture.h"

using namespace dialect_test;

namespace {

using V = std::vector<std::string>;

bool is_guid(const std::string &s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')))
            return false;
    }
    return s[14] == '4';
}

class Validate : public Dialect {
protected:
    void SetUp() override {
        Dialect::SetUp();
        script_nas();
        script(shares_url(), 200, page_body({{"/video", true}}, 1, true));
        script(logout_url("SID1"), 200, R"({"success":true})");
    }
};

TEST_F(Validate, WithAnIdReportsTheNormalisedUrlOnly) {
    std::string a, b;
    ASSERT_EQ(validate("my-id", &a), RTPLG_OK) << m();
    EXPECT_EQ(a, R"({"URL":"http://nas:5000"})");
    EXPECT_EQ(rec.urls, (V{info_url(), login_url(), shares_url(), logout_url("SID1")}));
    EXPECT_EQ(validate("my-id", &b), RTPLG_OK) << m();
    EXPECT_EQ(a, b);
}

TEST_F(Validate, WithoutAnIdAddsAFreshGuid) {
    std::string a, b;
    ASSERT_EQ(validate(nullptr, &a), RTPLG_OK) << m();
    ASSERT_EQ(validate("", &b), RTPLG_OK) << m();
    const std::string head = R"({"URL":"http://nas:5000","ID":")";
    for (const std::string *doc : {&a, &b}) {
        ASSERT_EQ(doc->rfind(head, 0), 0u) << *doc;
        ASSERT_EQ(doc->size(), head.size() + 38) << *doc;
        EXPECT_TRUE(is_guid(doc->substr(head.size(), 36))) << *doc;
        EXPECT_EQ(doc->substr(doc->size() - 2), "\"}");
    }
    EXPECT_NE(a, b);
}

TEST_F(Validate, EmptyShareListStillLogsOut) {
    script(shares_url(), 200, page_body({}, 0, true));
    EXPECT_EQ(validate("id", nullptr), RTPLG_E_NOTFOUND);
    EXPECT_EQ(m(), "the server lists no shares");
    EXPECT_EQ(calls(logout_url("SID1")), 1);
}

TEST_F(Validate, NotFoundListingStillLogsOut) {
    script(shares_url(), 200, fail_body(408));
    EXPECT_EQ(validate("id", nullptr), RTPLG_E_NOTFOUND);
    EXPECT_EQ(m(), "SYNO error 408 (No such file or directory)");
    EXPECT_EQ(calls(logout_url("SID1")), 1);
}

// Whatever the share list answers after a successful login, the check logs
// out the session it made, and the share list's failure is the message.
TEST_F(Validate, EveryFailedShareListStillLogsOut) {
    const struct {
        const char *name;
        int http;          // 0: the transport fails
        std::string body;  // or the transport's error text
        int rc;
        std::string msg;   // "": the envelope tests pin it
    } cases[] = {
        {"HTTP 401", 401, "", RTPLG_E_AUTH, "list: " + shares_url().substr(0, shares_url().find("&_sid=")) + " answered HTTP 401"},
        {"HTTP 500", 500, "busy", RTPLG_E_NETWORK, "list: " + shares_url().substr(0, shares_url().find("&_sid=")) + " answered HTTP 500: busy"},
        {"DSM 105", 200, fail_body(105), RTPLG_E_AUTH, "SYNO error 105 (The logged in session does not have permission)"},
        {"DSM 119", 200, fail_body(119), RTPLG_E_AUTH, "SYNO error 119 (SID not found)"},
        {"not JSON", 200, "<html>", RTPLG_E_PROTOCOL, ""},
        {"transport", 0, "connection reset", RTPLG_E_NETWORK, "GET " + shares_url().substr(0, shares_url().find("&_sid=")) + "&_sid=***: connection reset"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dsmpl_fake_reset();
        dsmpl_cache_clear();
        script_nas();
        script(logout_url("SID1"), 200, R"({"success":true})");
        if (c.http) {
            script(shares_url(), c.http, c.body);
        } else {
            ASSERT_EQ(dsmpl_fake_fail("GET", shares_url().c_str(), c.body.c_str()), RTPLG_OK);
        }
        rec.urls.clear();
        EXPECT_EQ(validate("id", nullptr), c.rc);
        EXPECT_EQ(rec.urls, (V{info_url(), login_url(), shares_url(), logout_url("SID1")}));
        if (!c.msg.empty()) {
            EXPECT_EQ(m(), c.msg);
        }
        EXPECT_EQ(m().find("logout"), std::string::npos) << m();
    }
}

TEST_F(Validate, TransportErrorEchoingTheUrlDoesNotLeakTheSessionId) {
    // A transport that quotes the failed request's session parameter.
    const std::string echo = "cannot reach nas: request _sid=SID1 timed out";
    ASSERT_EQ(dsmpl_fake_fail("GET", shares_url().c_str(), echo.c_str()), RTPLG_OK);
    EXPECT_EQ(validate("id", nullptr), RTPLG_E_NETWORK);
    EXPECT_EQ(m().find("SID1"), std::string::npos) << m();
    EXPECT_NE(m().find("cannot reach"), std::string::npos) << m();
}

TEST_F(Validate, FailedOpenSendsNothingMore) {
    script(login_url(), 200, fail_body(400));
    EXPECT_EQ(validate("id", nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(rec.urls, (V{info_url(), login_url()}));
}

TEST_F(Validate, LogoutOutcomeIsIgnored) {
    const std::string out = logout_url("SID1");
    script(out, 500, "server error");
    std::string doc;
    EXPECT_EQ(validate("id", &doc), RTPLG_OK);
    EXPECT_EQ(doc, R"({"URL":"http://nas:5000"})");
    EXPECT_EQ(msg[0], '#');  // untouched
    ASSERT_EQ(dsmpl_fake_fail("GET", out.c_str(), "reset by peer"), RTPLG_OK);
    EXPECT_EQ(validate("id", &doc), RTPLG_OK);
    EXPECT_EQ(doc, R"({"URL":"http://nas:5000"})");
    EXPECT_EQ(msg[0], '#');
    EXPECT_EQ(calls(out), 2);
}

// The check logs in and out on its own: a session id that other calls (and
// stream URLs already handed out) use is neither logged out nor replaced.
TEST_F(Validate, CheckNeverEndsOrReplacesTheCachedSession) {
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();  // caches SID1
    script(login_url(), 200, sid_body("SID9"));
    script(shares_url("SID9"), 200, page_body({{"/video", true}}, 1, true));
    script(logout_url("SID9"), 200, R"({"success":true})");
    rec.urls.clear();
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(validate("id", nullptr), RTPLG_OK) << m();
        EXPECT_EQ(rec.urls,
                  (V{info_url(), login_url(), shares_url("SID9"), logout_url("SID9")}));
        rec.urls.clear();
    }
    EXPECT_EQ(calls(logout_url("SID1")), 0);
    // The cached id still serves, without a login.
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
    EXPECT_EQ(rec.urls, (V{shares_url("SID1")}));
}

// A password the NAS now refuses is reported although calls with the same
// settings still have a working cached session.
TEST_F(Validate, ChangedPasswordIsReportedDespiteACachedSession) {
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
    script(login_url(), 200, fail_body(400));
    EXPECT_EQ(validate("id", nullptr), RTPLG_E_AUTH);
    rec.urls.clear();
    ASSERT_EQ(list(nullptr), RTPLG_OK) << m();
    EXPECT_EQ(rec.urls, (V{shares_url("SID1")}));
}

}  // namespace
