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

TEST_F(Validate, RefusedShareListSkipsTheLogout) {
    script(shares_url(), 401, "");
    EXPECT_EQ(validate("id", nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(calls(logout_url("SID1")), 0);
    EXPECT_EQ(rec.urls, (V{info_url(), login_url(), shares_url()}));
}

TEST_F(Validate, FailedOpenSendsNothingMore) {
    script(login_url(), 200, fail_body(400));
    EXPECT_EQ(validate("id", nullptr), RTPLG_E_AUTH);
    EXPECT_EQ(rec.urls, (V{info_url(), login_url()}));
}

TEST_F(Validate, LogoutOutcomeIsIgnored) {
    ASSERT_EQ(validate("id", nullptr), RTPLG_OK);  // caches SID1
    // A cached session assumes SYNO.API.Auth at entry.cgi.
    const std::string out = logout_url("SID1", "6", "entry.cgi");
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

// The logged-out id stays cached; the next check meets a dead session, logs
// in once, lists again and logs the new id out.
TEST_F(Validate, SecondCheckRenewsTheLoggedOutSession) {
    ASSERT_EQ(validate("id", nullptr), RTPLG_OK) << m();
    script(shares_url("SID1"), 200, fail_body(119));
    script(login_url("u", "pw", "6", "entry.cgi"), 200, sid_body("SID2"));
    script(shares_url("SID2"), 200, page_body({{"/video", true}}, 1, true));
    script(logout_url("SID2", "6", "entry.cgi"), 200, R"({"success":true})");
    rec.urls.clear();
    std::string doc;
    ASSERT_EQ(validate("id", &doc), RTPLG_OK) << m();
    EXPECT_EQ(rec.urls, (V{shares_url("SID1"), login_url("u", "pw", "6", "entry.cgi"),
                           shares_url("SID2"), logout_url("SID2", "6", "entry.cgi")}));
}

}  // namespace
