// The operations end to end through the flat exports and the selected fake
// transport, as a host calls them.
#include "test_dialect_fixture.h"

using namespace dialect_test;

namespace {

constexpr const char *kSettings = kFlatSettings;

class Flat : public FlatCalls {};

TEST_F(Flat, ListThenStreamReuseOneLogin) {
    script(folder_url("/video"), 200, page_body({{"/video/a.mkv", false, 5}}, 1));
    ASSERT_EQ(dsmpl_list(kSettings, "/video", out, sizeof out), RTPLG_OK) << dsmpl_last_error();
    EXPECT_EQ(std::string(out).rfind(R"({"items":[{"name":"a.mkv","path":"/video/a.mkv",)", 0), 0u)
        << out;

    script(folder_url("/video", "a.mkv"), 200, page_body({{"/video/a.mkv", false, 5}}, 1));
    ASSERT_EQ(dsmpl_stream_url(kSettings, R"({"path":"/video/a.mkv"})", out, sizeof out),
              RTPLG_OK)
        << dsmpl_last_error();
    EXPECT_EQ(std::string(out), "{\"url\":\"" + dl_url("/video/a.mkv") +
                                    R"(","id":"/video/a.mkv","name":"a.mkv","size":5,"range":true})");
    EXPECT_EQ(dsmpl_fake_calls(nullptr, nullptr), 4);
    EXPECT_EQ(dsmpl_fake_calls("GET", login_url("u", "secret-pw").c_str()), 1);
}

// A folder id that is no FileStation path is refused before the session is
// opened: on a cold cache nothing at all is sent (no discovery, no login),
// through the flat export and the handler table alike.
TEST_F(Flat, BadFolderOnAColdCacheSendsNothing) {
    for (const char *folder : {"video", "/video/", "/a/../b"}) {
        SCOPED_TRACE(folder);
        dsmpl_cache_clear();
        EXPECT_EQ(dsmpl_list(kSettings, folder, out, sizeof out), RTPLG_E_NOTFOUND);
        EXPECT_STREQ(dsmpl_last_error(), "folder is not a FileStation path");
        EXPECT_STREQ(out, R"({"error":"folder is not a FileStation path"})");
        EXPECT_EQ(rtplg_get()->list(dsmpl_io_fake(), kSettings, folder, out, sizeof out),
                  RTPLG_E_NOTFOUND);
        EXPECT_EQ(dsmpl_fake_calls(nullptr, nullptr), 0);
    }
    // A settings error still comes first.
    EXPECT_EQ(dsmpl_list("{}", "video", out, sizeof out), RTPLG_E_CONFIG);
    // The share list ("" and null) and a good folder go out as before.
    script(shares_url(), 200, page_body({{"/video", true}}, 1, true));
    EXPECT_EQ(dsmpl_list(kSettings, "", out, sizeof out), RTPLG_OK) << dsmpl_last_error();
    EXPECT_EQ(dsmpl_list(kSettings, nullptr, out, sizeof out), RTPLG_OK) << dsmpl_last_error();
    EXPECT_EQ(dsmpl_fake_calls(nullptr, nullptr), 4);
}

TEST_F(Flat, DownloadWithoutTaskIdSucceeds) {
    ASSERT_EQ(dsmpl_allow_writes(1), 0);
    script(create_url("magnet:?xt=1", "home"), 200, R"({"data":{},"success":true})");
    ASSERT_EQ(dsmpl_download(kSettings, R"({"Link":"magnet:?xt=1","Destination":"home"})", out,
                             sizeof out),
              RTPLG_OK)
        << dsmpl_last_error();
    EXPECT_STREQ(out, R"({"InstantURL":null,"InstantName":null,"InstantSize":-1,"task":null,)"
                      R"("tasks":[],"Payload":{}})");
    EXPECT_STREQ(dsmpl_last_error(), "");
    EXPECT_EQ(dsmpl_fake_last_url(), create_url("magnet:?xt=1", "home"));
}

TEST_F(Flat, DownloadOnANasWithoutDownloadStation) {
    nas_apis a;
    a.task_path = nullptr;
    script(info_url(), 200, info_body(a));
    ASSERT_EQ(dsmpl_allow_writes(1), 0);
    EXPECT_EQ(dsmpl_download(kSettings, R"({"Link":"http://x/y"})", out, sizeof out),
              RTPLG_E_NOTSUPPORTED);
    EXPECT_STREQ(out, R"({"error":"the server does not list SYNO.DownloadStation.Task"})");
    EXPECT_EQ(dsmpl_fake_calls(nullptr, nullptr), 2);
}

TEST_F(Flat, ValidateLogsOutAndHidesThePassword) {
    script(shares_url(), 200, page_body({{"/video", true}}, 1, true));
    script(logout_url("SID1"), 200, R"({"success":true})");
    ASSERT_EQ(dsmpl_validate(R"({"URL":"http://nas:5000/","UserName":"u","Password":"secret-pw",)"
                             R"("ID":"x"})",
                             out, sizeof out),
              RTPLG_OK)
        << dsmpl_last_error();
    EXPECT_STREQ(out, R"({"URL":"http://nas:5000"})");
    EXPECT_EQ(dsmpl_fake_last_url(), logout_url("SID1"));

    // A login failure quotes the masked login URL; the password never shows.
    dsmpl_cache_clear();
    script(login_url("u", "secret-pw"), 500, "secret-pw rejected");
    EXPECT_EQ(dsmpl_validate(kSettings, out, sizeof out), RTPLG_E_NETWORK);
    EXPECT_EQ(std::string(dsmpl_last_error()).find("secret-pw"), std::string::npos)
        << dsmpl_last_error();
    EXPECT_NE(std::string(dsmpl_last_error()).find("passwd=***"), std::string::npos)
        << dsmpl_last_error();
}

// What a login answers for account and address states reaches the host as
// the Auth API's own meaning; the same codes from File Station keep theirs.
TEST_F(Flat, LoginCodesReachTheHostWithTheirAuthMeaning) {
    const struct {
        int code, status;
        const char *error;
    } cases[] = {
        {400, RTPLG_E_AUTH, "SYNO error 400 (No such account or incorrect password)"},
        {401, RTPLG_E_AUTH, "SYNO error 401 (Disabled account)"},
        {402, RTPLG_E_AUTH, "SYNO error 402 (Permission denied)"},
        {406, RTPLG_E_AUTH, "SYNO error 406 (2-step verification must be set up for this account)"},
        {407, RTPLG_E_RATE, "SYNO error 407 (Blocked IP source)"},
        {408, RTPLG_E_AUTH, "SYNO error 408 (Expired password cannot be changed)"},
        {409, RTPLG_E_AUTH, "SYNO error 409 (Password expired)"},
        {410, RTPLG_E_AUTH, "SYNO error 410 (Password must be changed)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        dsmpl_cache_clear();
        script(login_url("u", "secret-pw"), 200, fail_body(c.code));
        EXPECT_EQ(dsmpl_list(kSettings, "/video", out, sizeof out), c.status);
        EXPECT_STREQ(dsmpl_last_error(), c.error);
    }
    script(login_url("u", "secret-pw"), 200, sid_body("SID1"));
    script(folder_url("/video"), 200, fail_body(409));
    dsmpl_cache_clear();
    EXPECT_EQ(dsmpl_list(kSettings, "/video", out, sizeof out), RTPLG_E_PROTOCOL);
    EXPECT_STREQ(dsmpl_last_error(), "SYNO error 409 (Non-supported file system)");
}

}  // namespace
