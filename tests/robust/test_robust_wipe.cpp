// Copies of secrets are wiped before their memory goes back to the
// allocator: the settings reader's copy of the document, the settings
// record, the call's set of secrets and the working copies of quoted texts.
// And a secret whose copy cannot be made is not let through.
#include <gtest/gtest.h>

#include <string>

#include "alloc_hook.h"
#include "dsmpl_internal.h"

namespace {

// Parses the settings, opens the call's secrets with a session id, quotes a
// text and a URL that echo both, and releases everything, while the blocks
// freed on this thread are watched for `needle`.
long freed_holding(const char *needle, const std::string &settings, const char *sid,
                   const std::string &echo) {
    char msg[256] = {};
    char line[512], url[512];
    ah::watch(needle);
    dsmpl_cfg c{};
    const int rc = dsmpl_cfg_parse(settings.c_str(), 1, &c, msg, sizeof msg);
    dsmpl_secrets_begin(&c);
    dsmpl_secrets_add(sid);
    dsmpl_quote_line(echo.c_str(), line, sizeof line);
    dsmpl_redact_into(echo.c_str(), url, sizeof url);
    dsmpl_secrets_end();
    dsmpl_cfg_free(&c);
    const long n = ah::watched();
    ah::watch(nullptr);
    EXPECT_EQ(rc, RTPLG_OK) << msg;
    return n;
}

TEST(SecretWipe, FreedBlocksHoldNoSecret) {
    const char *pw = "Wipe-Me-Pass-77", *sid = "Sid-Wipe-0123456789";
    const std::string settings =
        std::string(R"({"Host":"nas","UserName":"u","Password":")") + pw + R"("})";
    const std::string echo = std::string("http://u:") + pw + "@nas/x/" + sid + "?a=" + pw +
                             " said " + sid + " and " + pw;
    EXPECT_EQ(freed_holding(pw, settings, sid, echo), 0) << "password";
    EXPECT_EQ(freed_holding(sid, settings, sid, echo), 0) << "session id";
    if (!ah::covers_json()) printf("(the JSON reader's own blocks are not watched here)\n");
}

} // namespace

namespace {

// A session id that cannot be copied into the call's secrets cannot be
// masked: the call then quotes no foreign text at all.
TEST(SecretWipe, AnIdThatCannotBeKeptIsNeverQuoted) {
    dsmpl_cfg c{};
    char pw[] = "Wipe-Me-Pass-77";
    c.password = pw;
    dsmpl_secrets_begin(&c);
    ah::arm(1);
    dsmpl_secrets_add("Sid-Lost-0123456789");
    const bool failed = ah::hit();
    ah::disarm();
    char line[512];
    dsmpl_quote_line("refused Sid-Lost-0123456789", line, sizeof line);
    dsmpl_secrets_end();
    EXPECT_TRUE(failed);
    EXPECT_STREQ(line, "");
    dsmpl_quote_line("refused Sid-Lost-0123456789", line, sizeof line);
    EXPECT_STREQ(line, "refused Sid-Lost-0123456789") << "the next call quotes again";
}

} // namespace
