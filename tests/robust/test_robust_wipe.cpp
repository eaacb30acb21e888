// Copies of secrets are wiped before their memory goes back to the
// allocator: the settings reader's copy of the document, the settings
// record, the call's set of secrets, the working copies of quoted texts and
// the blocks a buffer that holds secrets leaves behind as it grows.
// And a secret whose copy cannot be made is not let through.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/mman.h>
#include <string.h>

#include <string>
#include <vector>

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

// The wipe these tests watched: the build's, and the one a run asks for
// (DSMPL_EXPECT_WIPE=portable where the stage builds the portable wipe).
TEST(SecretWipe, TheWipeWatchedIsTheOneAskedFor) {
    printf("(wipe: %s)\n", dsmpl_wipe_kind());
    const char *want = getenv("DSMPL_EXPECT_WIPE");
    if (want) {
        EXPECT_STREQ(dsmpl_wipe_kind(), want);
    }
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

namespace {

// A buffer marked as holding secrets wipes every block it gives up: those
// its growth leaves behind (realloc() would free them as they were) and the
// last one. Each case writes a secret and then grows the buffer through
// several doublings, with a live block allocated after each growth so that
// the next one cannot happen in place.
struct grow_case {
    const char *name;
    int (*write)(dsmpl_buf *b, const char *secret);
};

const char k_grow_secret[] = "Grow-Secret-Sid-0123456789";

int by_add(dsmpl_buf *b, const char *s) { return dsmpl_buf_adds(b, s); }
int by_query(dsmpl_buf *b, const char *s) { return dsmpl_buf_query(b, "_sid", s); }
int by_json(dsmpl_buf *b, const char *s) { return dsmpl_buf_json_str(b, s); }
int by_long_format(dsmpl_buf *b, const char *s) { // past the formatter's stack area
    return dsmpl_buf_addf(b, "%s%600s", s, "");
}

const grow_case k_grow_cases[] = {
    {"append", by_add},
    {"query pair", by_query},
    {"JSON string", by_json},
    {"long format", by_long_format},
};

long freed_after_growth(bool secret, const grow_case &gc) {
    dsmpl_buf b{};
    b.secret = secret;
    void *blockers[8] = {};
    ah::watch(k_grow_secret);
    EXPECT_EQ(gc.write(&b, k_grow_secret), 0);
    const std::string filler(200, 'x');
    for (void *&blocker : blockers) {
        const size_t cap = b.cap;
        while (b.cap == cap) EXPECT_EQ(dsmpl_buf_adds(&b, filler.c_str()), 0);
        blocker = malloc(1);
    }
    EXPECT_NE(strstr(b.p, k_grow_secret), nullptr);
    dsmpl_buf_free(&b);
    const long n = ah::watched();
    ah::watch(nullptr);
    for (void *blocker : blockers) free(blocker);
    return n;
}

TEST(SecretWipe, GrowingSecretBufferLeavesNoCopy) {
    for (const grow_case &gc : k_grow_cases)
        EXPECT_EQ(freed_after_growth(true, gc), 0) << gc.name;
}

// The watch itself sees what an unmarked buffer leaves behind.
TEST(SecretWipe, GrowingPlainBufferIsSeen) {
    EXPECT_GT(freed_after_growth(false, k_grow_cases[0]), 0);
}

} // namespace

namespace {

// A stream result carries the session id: the result slot wipes it when the
// next result replaces it, and never hands its block on for reuse.
long freed_after_replacing_result(bool secret) {
    const char *sid = "Sid-Result-0123456789";
    dsmpl_buf doc{};
    doc.secret = secret;
    EXPECT_EQ(dsmpl_buf_addf(&doc, "{\"URL\":\"http://nas/x?_sid=%s\"}", sid), 0);
    dsmpl_slot_take(&t_result, &doc);
    if (secret) {
        dsmpl_buf next{};
        dsmpl_slot_lend(&t_result, &next, nullptr, nullptr);
        EXPECT_EQ(next.p, nullptr) << "a block that held a secret is reused";
        dsmpl_buf_free(&next);
    }
    ah::watch(sid);
    dsmpl_publish(RTPLG_OK, "", "{}");
    const long n = ah::watched();
    ah::watch(nullptr);
    return n;
}

TEST(SecretWipe, ReplacedStreamResultLeavesNoSessionId) {
    EXPECT_EQ(freed_after_replacing_result(true), 0);
}

// The watch itself sees a plain result that is freed as it is.
TEST(SecretWipe, ReplacedPlainResultIsSeen) {
    EXPECT_GT(freed_after_replacing_result(false), 0);
}

} // namespace

namespace {

// A connection check whose login returns a device token reports it in its
// result: the result slot treats that result as it treats a stream result.
constexpr char k_check_token[] = "Dev-Token-Check-0123456789";

int check_get(void *, const char *url, char **body, int64_t *code, char **) {
    const std::string u = url;
    std::string b = "{\"success\":true}";
    if (u.find("api=SYNO.API.Info&") != std::string::npos)
        b = "{\"success\":true,\"data\":{"
            "\"SYNO.API.Auth\":{\"path\":\"entry.cgi\",\"maxVersion\":6},"
            "\"SYNO.FileStation.List\":{\"path\":\"entry.cgi\",\"maxVersion\":2}}}";
    else if (u.find("&method=login&") != std::string::npos)
        b = std::string("{\"success\":true,\"data\":{\"sid\":\"Sid-Check-0123456789\",\"did\":\"") +
            k_check_token + "\"}}";
    else if (u.find("method=list_share&") != std::string::npos)
        b = "{\"success\":true,\"data\":{\"total\":1,\"shares\":["
            "{\"path\":\"/video\",\"name\":\"video\",\"isdir\":true}]}}";
    *body = strdup(b.c_str());
    *code = 200;
    return 0;
}

int check_post(void *, const char *, const char *, const char *, char **, int64_t *, char **) {
    return 1;
}

TEST(SecretWipe, ReplacedCheckResultLeavesNoDeviceToken) {
    const quendrel_io io = {nullptr, check_get, check_post, nullptr};
    ASSERT_EQ(dsmpl_set_io(&io), RTPLG_OK);
    const int rc =
        dsmpl_validate(R"({"Host":"nas","UserName":"u","Password":"p"})", nullptr, 0);
    dsmpl_set_io(nullptr);
    dsmpl_forget_tokens();
    ASSERT_EQ(rc, RTPLG_OK) << dsmpl_last_error();
    ASSERT_NE(strstr(dsmpl_result_json(), k_check_token), nullptr) << dsmpl_result_json();
    dsmpl_buf next{};
    dsmpl_slot_lend(&t_result, &next, nullptr, nullptr);
    EXPECT_EQ(next.p, nullptr) << "a block that held a device token is reused";
    dsmpl_buf_free(&next);
    ah::watch(k_check_token);
    dsmpl_publish(RTPLG_OK, "", "{}");
    EXPECT_EQ(ah::watched(), 0);
    ah::watch(nullptr);
}

} // namespace

namespace {

// A cold call logs in and reads the login answer, which carries the session
// id and a device token. No block the library frees holds either: not the
// transport's body (released by the library, or handed back to a transport
// that frees it), not the copy the answer is read in, not the reader's own
// blocks. Each call runs cold (the login memory forgotten first), through the
// runner's session and through the connection check's own session.
#define COLD_SID "Sid-Cold-Login-0123456789"
#define COLD_TOKEN "Dev-Token-Cold-0123456789"
constexpr char k_cold_sid[] = COLD_SID;
constexpr char k_cold_token[] = COLD_TOKEN;

// The answers are constants: a text the transport built and freed would be
// seen by the watch as well.
int cold_get(void *, const char *url, char **body, int64_t *code, char **) {
    const char *b = "{\"success\":true}";
    if (strstr(url, "api=SYNO.API.Info&"))
        b = "{\"success\":true,\"data\":{"
            "\"SYNO.API.Auth\":{\"path\":\"entry.cgi\",\"maxVersion\":6},"
            "\"SYNO.FileStation.List\":{\"path\":\"entry.cgi\",\"maxVersion\":2}}}";
    else if (strstr(url, "&method=login&"))
        b = "{\"success\":true,\"data\":{\"is_portal_port\":false,\"sid\":\"" COLD_SID
            "\",\"did\":\"" COLD_TOKEN "\",\"synotoken\":\"--\"}}";
    else if (strstr(url, "method=list_share&"))
        b = "{\"success\":true,\"data\":{\"total\":1,\"shares\":["
            "{\"path\":\"/video\",\"name\":\"video\",\"isdir\":true}]}}";
    *body = strdup(b);
    *code = 200;
    return 0;
}

// A transport that frees its bodies itself does so after the call here, so
// that the watch sees only what the library frees. Its bodies are its own:
// the library never writes to them (see ConstantAnswersOfATransportStayUntouched).
std::vector<void *> g_cold_kept;
void cold_free(void *, void *p) { g_cold_kept.push_back(p); }

int const_get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    char *b = nullptr;
    cold_get(ctx, url, &b, code, err);
    // The same answers in read-only pages: a write to one faults. The pages
    // are kept for the rest of the process (the table's free_buf does nothing).
    const size_t n = strlen(b) + 1;
    void *page = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        free(b);
        return -1;
    }
    memcpy(page, b, n);
    free(b);
    mprotect(page, n, PROT_READ);
    *body = static_cast<char *>(page);
    return 0;
}

struct cold_case {
    const char *name;
    bool transport_frees; // the table has a free_buf (else the library frees)
    bool check;           // a connection check (else a share listing)
};

long freed_after_cold_login(const cold_case &c, const char *needle) {
    const quendrel_io io = {nullptr, cold_get, check_post, c.transport_frees ? cold_free : nullptr};
    const char *settings =
        R"({"Host":"nas","UserName":"u","Password":"p","OtpCode":"123456"})";
    dsmpl_forget_tokens();
    EXPECT_EQ(dsmpl_set_io(&io), RTPLG_OK);
    ah::watch(needle);
    const int rc = c.check ? dsmpl_validate(settings, nullptr, 0)
                           : dsmpl_list(settings, nullptr, nullptr, 0);
    dsmpl_publish(RTPLG_OK, "", "{}"); // a check's result carries the token: let it go
    dsmpl_forget_tokens();             // and the cached id and remembered token
    const long n = ah::watched();
    ah::watch(nullptr);
    for (void *p : g_cold_kept) free(p);
    g_cold_kept.clear();
    dsmpl_set_io(nullptr);
    EXPECT_EQ(rc, RTPLG_OK) << dsmpl_last_error();
    return n;
}

TEST(SecretWipe, ColdLoginFreesNoBlockHoldingTheIdOrToken) {
    const cold_case cases[] = {
        {"listing, the library frees the body", false, false},
        {"listing, the transport frees the body", true, false},
        {"check, the library frees the body", false, true},
        {"check, the transport frees the body", true, true},
    };
    for (const cold_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(freed_after_cold_login(c, k_cold_sid), 0) << "session id";
        EXPECT_EQ(freed_after_cold_login(c, k_cold_token), 0) << "device token";
    }
}

// Canned answers (a host's test transport, a replay) may live in read-only
// memory, with a free_buf that does nothing: a cold login over them works.
TEST(SecretWipe, ConstantAnswersOfATransportStayUntouched) {
    const quendrel_io io = {nullptr, const_get, check_post, [](void *, void *) {}};
    dsmpl_forget_tokens();
    ASSERT_EQ(dsmpl_set_io(&io), RTPLG_OK);
    const char *settings = R"({"Host":"nas","UserName":"u","Password":"p","OtpCode":"123456"})";
    EXPECT_EQ(dsmpl_list(settings, nullptr, nullptr, 0), RTPLG_OK) << dsmpl_last_error();
    EXPECT_EQ(dsmpl_validate(settings, nullptr, 0), RTPLG_OK) << dsmpl_last_error();
    dsmpl_set_io(nullptr);
    dsmpl_forget_tokens();
}

} // namespace
