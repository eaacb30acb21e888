// Masking of secrets in URLs and messages, and first-line extraction.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "../support/reference.h"
#include "dsmpl_internal.h"

namespace {

std::string redact(const char *url, size_t n = 4096) {
    std::vector<char> out(n + 1, '#');
    dsmpl_redact_into(url, out.data(), n);
    return out.data();
}

TEST(UtilRedact, Urls) {
    const struct {
        const char *in;
        const char *want;
    } cases[] = {
        {"https://nas:5001/webapi/auth.cgi?api=SYNO.API.Auth&account=bob&passwd=s3cr3t&format=sid",
         "https://nas:5001/webapi/auth.cgi?api=SYNO.API.Auth&account=bob&passwd=***&format=sid"},
        {"http://nas/x?PassWD=abc&b=1", "http://nas/x?PassWD=***&b=1"},
        {"http://nas/x?_SID=abc", "http://nas/x?_SID=***"},
        {"http://nas/x?password=a&pw=b&otp_code=123456&sid=c&_sid=d",
         "http://nas/x?password=***&pw=***&otp_code=***&sid=***&_sid=***"},
        // the one-time code and the trusted-device token of a login
        {"http://nas/webapi/entry.cgi?api=SYNO.API.Auth&account=u&passwd=p&format=sid&otp_code=123456"
         "&enable_device_token=yes&device_name=quendrel%20media%20player",
         "http://nas/webapi/entry.cgi?api=SYNO.API.Auth&account=u&passwd=***&format=sid&otp_code=***"
         "&enable_device_token=yes&device_name=quendrel%20media%20player"},
        {"http://nas/x?device_name=tv&device_id=Tok.EN-123&a=1",
         "http://nas/x?device_name=tv&device_id=***&a=1"},
        {"http://nas/x?DEVICE_ID=t&OTP_CODE=1&%64evice%5Fid=t",
         "http://nas/x?DEVICE_ID=***&OTP_CODE=***&%64evice%5Fid=***"},
        {"http://nas/x?device_idx=1&my_device_id=2", "http://nas/x?device_idx=1&my_device_id=2"},
        {"http://nas/x?sidx=1&sid", "http://nas/x?sidx=1&sid"},
        {"http://nas/x?asid=1&my_sid=2", "http://nas/x?asid=1&my_sid=2"},
        {"http://nas/x?_sid=abc#frag", "http://nas/x?_sid=***#frag"},
        {"http://nas/x?sid=a?b&c=1", "http://nas/x?sid=***&c=1"}, // a value ends at & or #
        {"http://nas/?pw=&a=1", "http://nas/?pw=***&a=1"},
        {"http://nas/?pw=", "http://nas/?pw=***"},
        {"http://nas?pw=1", "http://nas?pw=***"},
        {"http://nas/#a&pw=1", "http://nas/#a&pw=***"},
        {"http://nas/#pw=1", "http://nas/#pw=***"},
        {"http://nas/x;sid=abc;jsessionid=1", "http://nas/x;sid=***;jsessionid=1"},
        {"http://nas/x?a=1;_sid=abc&b=2", "http://nas/x?a=1;_sid=***&b=2"},
        {"http://nas/x?pw=a;b#c", "http://nas/x?pw=***;b#c"},
        // keys written percent-encoded
        {"http://nas/x?%5Fsid=abc&a=1", "http://nas/x?%5Fsid=***&a=1"},
        {"http://nas/x?%5fSID=abc", "http://nas/x?%5fSID=***"},
        {"http://nas/x?pass%77d=abc&%70%77=d", "http://nas/x?pass%77d=***&%70%77=***"},
        {"http://nas/x?%5Fsid%3Dabc", "http://nas/x?%5Fsid%3Dabc"}, // no '=': no value
        {"http://nas/x?%5_sid=abc&%zzpw=1", "http://nas/x?%5_sid=abc&%zzpw=1"},
        {"https://u@nas/x?a=b&pw=p#f&sid=s", "https://nas/x?a=b&pw=***#f&sid=***"},
        {"http://nas/a?b?pw=1", "http://nas/a?b?pw=***"},
        {"http://nas/dir&pw=1/x", "http://nas/dir&pw=***"},
        // user-info
        {"http://user:pw@nas:5000/x?a=1", "http://nas:5000/x?a=1"},
        {"http://a@b@nas/x", "http://nas/x"},
        {"http://u@nas", "http://nas"},
        {"http://u:p@nas?passwd=x", "http://nas?passwd=***"},
        {"http://nas/path@x?a", "http://nas/path@x?a"},
        {"http://nas?q=a@b", "http://nas?q=a@b"},
        {"HTTP+x.y-z://u@nas/", "HTTP+x.y-z://nas/"},
        // with any scheme or none: the user-info of an authority goes
        {"1http://u:p@nas/?passwd=x", "1http://nas/?passwd=***"},
        {"ht_tp://u@nas/?pw=1", "ht_tp://nas/?pw=***"},
        {"://u@nas?pw=1", "://nas?pw=***"},
        {"//admin:s3cret@nas:5000/webapi", "//nas:5000/webapi"},
        {"admin:s3cret@nas:5000/webapi?x=1", "nas:5000/webapi?x=1"},
        {"GET http://u:secret@nas/x: refused", "GET http://nas/x: refused"},
        {"see http://a:b@one/ and https://c:d@two/x", "see http://one/ and https://two/x"},
        {"http://nas/a//u:p@b/c", "http://nas/a//b/c"},
        {"mail bob@nas", "mail bob@nas"},
        {"nas/x?_sid=1", "nas/x?_sid=***"},
        {"sid=abc", "sid=abc"},
        {"", ""},
        {"plain text", "plain text"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(redact(c.in), c.want);
    }
}

TEST(UtilRedact, OutputArea) {
    char out[8];
    memset(out, '#', sizeof out);
    dsmpl_redact_into("http://nas", out, 0);
    EXPECT_EQ(out[0], '#');
    dsmpl_redact_into(nullptr, out, 1);
    EXPECT_STREQ(out, "");
    memset(out, '#', sizeof out);
    dsmpl_redact_into(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");

    // The cut happens after masking: a short area may shorten "***" but
    // never shows the value.
    EXPECT_EQ(redact("http://n/?pw=secret", 13), "http://n/?pw");
    EXPECT_EQ(redact("http://n/?pw=secret", 15), "http://n/?pw=*");

    const std::string longer = "http://nas/?_sid=" + std::string(700, 's') + "&x=" +
                               std::string(700, 'x');
    char area[512];
    dsmpl_redact_into(longer.c_str(), area, sizeof area);
    EXPECT_EQ(strlen(area), 511u);
    EXPECT_EQ(std::string(area), ("http://nas/?_sid=***&x=" + std::string(700, 'x')).substr(0, 511));
}

// Whatever the URL, the masked form is at most 1.75 times as long, so the
// area of twice the length plus 16 always holds it whole.
TEST(UtilRedact, GrowthBoundOverGeneratedUrls) {
    static const char *const pieces[] = {
        "?", "&", "#", "/", "@", ":", "pw=", "PW=", "sid=", "_sid=", "passwd=", "otp_code=",
        "password=", "x", "val", "http://", "https://u:p@", "1a://", "=", "?pw=", "&pw=",
        ";", ";pw=", "#pw=", "%5Fsid=", "//", "u:p@",
    };
    std::mt19937 rng(12345);
    for (int i = 0; i < 5000; ++i) {
        std::string url;
        const int k = static_cast<int>(rng() % 24);
        for (int j = 0; j < k; ++j) url += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        SCOPED_TRACE(url);
        std::vector<char> out(2 * url.size() + 16 + 1, '#');
        dsmpl_redact_into(url.c_str(), out.data(), 2 * url.size() + 16);
        const size_t got = strlen(out.data());
        ASSERT_LE(4 * got, 7 * url.size());
        ASSERT_LT(got, 2 * url.size() + 16);
    }
    // The worst case is reached by a run of empty short keys.
    EXPECT_EQ(redact("&pw=&pw=;pw=#pw="), "&pw=***&pw=***;pw=***#pw=***");
}

TEST(UtilRedact, Scrub) {
    dsmpl_cfg cfg{};
    char pw3[] = "abc";
    char pw4[] = "abcd";
    const struct {
        const char *msg;
        const char *password; // null: no settings
        const char *sid;
        const char *want;
    } cases[] = {
        {"login abc failed", pw3, nullptr, "login abc failed"},
        {"login abcd failed abcd", pw4, nullptr, "login *** failed ***"},
        {"abcdabcdabcd", pw4, nullptr, "*********"},
        {"xx***", "x***", nullptr, "***"}, // an occurrence formed by the asterisks
        {"pw hunter22 sid S1D-value", "hunter22", "S1D-value", "pw *** sid ***"},
        {"abcdefgh", "abcdef", "cdefgh", "***"}, // overlapping secrets go together
        {"ababab-abcd", "abab", nullptr, "***-abcd"},
        {"sid S1D-value pw hunter22", nullptr, "S1D-value", "sid *** pw hunter22"},
        {"sid abc", nullptr, "abc", "sid abc"},
        {"nothing here", "", "", "nothing here"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        char buf[128];
        snprintf(buf, sizeof buf, "%s", c.msg);
        cfg.password = const_cast<char *>(c.password);
        dsmpl_scrub(buf, c.password ? &cfg : nullptr, c.sid);
        EXPECT_STREQ(buf, c.want);
    }
    // The one-time code and the device token of the settings, like the
    // password.
    char otp[] = "12345678", token[] = "DevTok-abcdef";
    dsmpl_cfg two_step{};
    two_step.password = pw4;
    two_step.otp = otp;
    two_step.device_id = token;
    char msg[] = "code 12345678, token DevTok-abcdef, pw abcd, 1234567 is not it";
    dsmpl_scrub(msg, &two_step, nullptr);
    EXPECT_STREQ(msg, "code ***, token ***, pw ***, 1234567 is not it");
    char cut[] = "a message cut inside the token: DevTok-ab";
    dsmpl_scrub(cut, &two_step, nullptr);
    EXPECT_STREQ(cut, "a message cut inside the token: ***");
    dsmpl_cfg zero{};
    char buf[] = "abcd";
    dsmpl_scrub(buf, &zero, nullptr); // a settings record without password
    EXPECT_STREQ(buf, "abcd");
    dsmpl_scrub(nullptr, &cfg, "abcd");
}

std::string quote(const char *text, size_t n = 512) {
    std::vector<char> out(n + 1, '#');
    dsmpl_quote_line(text, out.data(), n);
    return out.data();
}

// The secrets of the call in progress are masked in every form a quoted text
// may carry them, over the whole text, before it is cut to its line.
TEST(UtilRedact, SecretsOfTheCallInProgress) {
    char pw[] = "pw/Se\"cret!", otp[] = "12345678", token[] = "DevTok-abcdef";
    dsmpl_cfg cfg{};
    cfg.password = pw;
    cfg.otp = otp;
    cfg.device_id = token;
    const std::string wide(150, 'w');
    const std::string cut_echo = wide + " " + pw + " tail " + std::string(40, 't');
    const std::string split = std::string("x\r\n") + "pw/Se\"cr";
    const struct {
        std::string text, want;
    } cases[] = {
        {"code 12345678 token DevTok-abcdef sid SessId-42xx", "code *** token *** sid ***"},
        {"sent pw%2FSe%22cret%21 and pw%2fSe%22cret%21", "sent *** and ***"},
        {R"(body {"p":"pw/Se\"cret!"})", R"(body {"p":"***"})"},
        {"non-ASCII d\xc3\xa9j\xc3\xa0-vu SessId-42xx", "non-ASCII d  j  -vu ***"},
        {cut_echo, wide + " *** tail"}, // cut at 160 characters, the trailing space dropped
        {"\r\n" + std::string(pw) + "\nsecond line", "***"},
        {"ends inside: pw/Se\"c", "ends inside: ***"},
        {split, "x"}, // the second line is not quoted at all
        {"pw/S is too short to tell", "pw/S is too short to tell"},
    };
    dsmpl_secrets_begin(&cfg);
    dsmpl_secrets_add("SessId-42xx");
    dsmpl_secrets_add("SessId-42xx"); // once is enough
    dsmpl_secrets_add("abc");         // too short to be masked
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(quote(c.text.c_str()), c.want);
    }
    EXPECT_EQ(quote("abc SessId-42xx", 6), "abc *");
    EXPECT_EQ(redact("http://nas/x/DevTok-abcdef/y?a=pw%2FSe%22cret%21"), "http://nas/x/***/y?a=***");
    char msg[] = "gave 12345678 and DevTok-abcdef";
    dsmpl_scrub(msg, nullptr, nullptr);
    EXPECT_STREQ(msg, "gave *** and ***");
    dsmpl_secrets_end();
    EXPECT_EQ(quote("code 12345678 sid SessId-42xx"), "code 12345678 sid SessId-42xx");
    dsmpl_secrets_add("SessId-42xx"); // no call in progress: not kept
    EXPECT_EQ(quote("sid SessId-42xx"), "sid SessId-42xx");
}

// A server may echo a secret in a spelling the library never writes (JSON
// with "\/" or \u escapes, '+' for a space, %XX for every byte or twice,
// HTML entities): then nothing of that text is quoted. The library's own
// spellings stay masked as they are, and a text that merely looks escaped
// is quoted.
TEST(UtilRedact, SecretsInSpellingsTheLibraryDoesNotWriteStopTheQuote) {
    char pw[] = "my/secret/pass-phrase";
    char otp[] = "12345678";
    dsmpl_cfg cfg{};
    cfg.password = pw;
    cfg.otp = otp;
    const char *const pre = "bad login for ";
    const struct {
        std::string text, want;
    } cases[] = {
        {R"(bad login for my\/secret\/pass-phrase)", ""},
        {R"(bad login for my\/secret/pass-phrase and more)", ""},   // one escape is enough
        {R"(bad login for \u006dy\u002Fsecret\u002fpass-phrase)", ""},
        {R"({"error":"bad login for my\/secret\/pa)", ""},         // cut inside it
        {"bad login for my%2Fsecret%2Fpass%2Dphrase", ""}, // more than the library escapes
        {"bad login for %6d%79%2f%73ecret/pass-phrase", ""},
        {"bad login for my%252Fsecret%252Fpass-phrase", ""},          // twice
        {"bad login for my%25%32%46secret%2fpass-phrase", ""},        // twice, mixed
        {"bad login for my&#47;secret&#x2F;pass-phrase", ""},
        {"bad login for my&#x2f;secret&#X2F;pass&#45;phrase", ""},
        {"bad login for my&#0047;secret&#x00002F;pass-phrase", ""},
        {"<p>bad login for <b>my&sol;secret&sol;pass-phrase</b>", ""},
        {"code &#49;2345678 refused", ""},
        {"code 1234%35678 refused", ""},
        {R"(code \u0031\u0032345678 refused)", ""},
        // the library's own spellings: masked, the rest quoted
        {"bad login for my/secret/pass-phrase", "bad login for ***"},
        {"bad login for my%2Fsecret%2Fpass-phrase", "bad login for ***"},
        {"bad login for my%2fsecret%2fpass-phrase!", "bad login for ***!"},
        {R"({"passwd":"my/secret/pass-phrase"})", R"({"passwd":"***"})"},
        // an echo on a line that is not quoted does not matter
        {std::string("first line\r\n") + pre + R"(my\/secret\/pass-phrase)", "first line"},
        {std::string(200, 'w') + " my\\/secret\\/pass-phrase", std::string(160, 'w')},
    };
    // Texts in which nothing decodes to a secret are quoted as they are.
    const char *const as_is[] = {
        R"(bad login for my\/secret\/pass-phrasE)",
        R"(a \/ b \u00e4 c+d %41 &amp; &#47; &#x2F;)",
        R"(bad \uD83D\uDE00 \uDE00\uD83D \uD83D x &#1114111; &#x110000; &#0; &)",
        R"(my\/sec is too short to tell)",
        "&bogus; &#; &#x; &#xZ; &amp &#47 my&sol;secreT",
        "my%2%4secret%2Fpass-phrase%",
    };
    dsmpl_secrets_begin(&cfg);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(quote(c.text.c_str()), c.want);
    }
    for (const char *text : as_is) EXPECT_EQ(quote(text), text);
    // Each foreign spelling of secrets with non-ASCII bytes, spaces, HTML's
    // own bytes, a code point beyond the BMP and '+', anywhere on the line.
    char pw2[] = "p\xc3\xa4ss w\xc3\xb6rd<&>\"'+\xf0\x9f\x98\x80/\xc2\xa0x";
    cfg.password = pw2;
    for (int f = 0; f < static_cast<int>(ref::foreign::count); f++) {
        const std::string form = ref::foreign_form(pw2, static_cast<ref::foreign>(f));
        for (const std::string &text : {std::string(pre) + form, form + " refused",
                                        "[" + form + "]", std::string(150, 'x') + form}) {
            SCOPED_TRACE(std::string(ref::k_foreign_names[f]) + ": " + text);
            EXPECT_EQ(quote(text.c_str()), "");
        }
    }
    dsmpl_secrets_end();
    // Without a call in progress there is nothing to look for.
    EXPECT_EQ(quote(R"(bad login for my\/secret\/pass-phrase)"),
              R"(bad login for my\/secret\/pass-phrase)");
}

// User information is judged on the whole authority, also when the quoted
// line is cut before the '@' that ends it.
TEST(UtilRedact, QuoteDropsUserInformationPastTheCut) {
    const std::string pad(100, 'x'), pw(100, 'p');
    const struct {
        std::string text, want;
    } cases[] = {
        {pad + " http://admin:" + pw + "@nas/x", pad + " http://"},
        {"admin:" + pw + pw + "@nas/x", ""},
        {pad + " http://admin:pp@nas/" + pw, (pad + " http://nas/" + pw).substr(0, 160)},
        {pad + " http://nas:5000/" + pw + "@x", (pad + " http://nas:5000/" + pw).substr(0, 160)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(quote(c.text.c_str()), c.want);
    }
}

// A secret that cannot be kept cannot be masked: then no foreign text is
// quoted until the call ends; URLs keep their masked query values.
TEST(UtilRedact, ASecretThatCannotBeKeptStopsAllQuoting) {
    dsmpl_cfg cfg{};
    dsmpl_secrets_begin(&cfg);
    for (int i = 0; i < 9; i++) dsmpl_secrets_add(("session-" + std::to_string(i)).c_str());
    EXPECT_EQ(quote("session-8 was refused"), "");
    EXPECT_EQ(redact("http://nas/?_sid=session-8"), "http://nas/?_sid=***");
    dsmpl_secrets_end();
    EXPECT_EQ(quote("session-8 was refused"), "session-8 was refused");
}

TEST(UtilRedact, BodyLine) {
    const std::string long_line(300, 'w');
    const struct {
        const char *body;
        size_t n;
        std::string want;
    } cases[] = {
        {"\r\n\r\nsome words here\r\nsecond line", 200, "some words here"},
        {"first\nsecond", 200, "first"},
        {"first\rsecond", 200, "first"},
        {long_line.c_str(), 200, long_line.substr(0, 160)},
        {long_line.c_str(), 100, long_line.substr(0, 99)},
        {nullptr, 200, ""},
        {"", 200, ""},
        {"\r\n\n\r", 200, ""},
        {"a\tb   ", 200, "a b"},
        {"  lead", 200, "  lead"},
        {"   \nlater text", 200, ""},
        {"caf\xC3\xA9", 200, "caf"},
        {"\xC3\xA9x\x7f", 200, "  x"},
        {"abcdef", 4, "abc"},
        {"ab   cd", 5, "ab"},
        {"abc", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body ? c.body : "(null)");
        char out[256];
        memset(out, '#', sizeof out);
        dsmpl_body_line(c.body, out, c.n);
        EXPECT_EQ(std::string(out), c.want);
    }
    char out[4] = "###";
    dsmpl_body_line("text", out, 0);
    EXPECT_STREQ(out, "###");
}

} // namespace
