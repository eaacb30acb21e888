// Secret hygiene, as a property over many random passwords and session ids:
// whatever the NAS answers and whatever the host transport reports, and
// however the secrets look (URL parts, escapes, repeats), no message in
// t_error, no error document and no list, check or download document
// carries the settings password or the session id.
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "mini_nas.h"
#include "rtplg.h"

namespace {

enum misbehaviour {
    m_none,          // a correct NAS: the documents must simply not carry secrets
    m_echo_500,      // the operation's request is answered 500 with the secrets in the body
    m_echo_404,      // the same with 404 (a missing folder or file)
    m_url_in_error,  // the transport fails the operation's request, quoting the raw URL
    m_login_error,   // the transport fails the login, quoting the raw URL and the password
    m_login_403,     // the login is answered 403 with the password in the body
    m_dsm_error,     // the operation's request gets a DSM error envelope
    m_gone_then_500, // the cached id is dead and the renewal's login fails with an echo
    m_count
};
const char *const k_names[m_count] = {"none",      "echo-500",  "echo-404",
                                      "url-error", "login-error", "login-403",
                                      "dsm-error", "gone-then-500"};

struct leaky {
    std::string pw, sid;
    int mode = m_none;
    bool dead = false; // the first id is dead (m_gone_then_500, second call)
};

char *dup(const std::string &s) { return mini::heap_text(s); }

int leaky_get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    leaky &L = *(leaky *)ctx;
    std::string u = url, api = mini::param(u, "api"), method = mini::param(u, "method");
    std::string echo = "denied: passwd=" + L.pw + " sid " + L.sid + " again " + L.pw + L.pw +
                       " url " + u;
    *code = 200;
    if (api == "SYNO.API.Info") {
        *body = dup("{\"success\":true,\"data\":{"
                    "\"SYNO.API.Auth\":{\"path\":\"entry.cgi\",\"maxVersion\":6},"
                    "\"SYNO.FileStation.List\":{\"path\":\"entry.cgi\",\"maxVersion\":2},"
                    "\"SYNO.FileStation.Download\":{\"path\":\"entry.cgi\",\"maxVersion\":2},"
                    "\"SYNO.DownloadStation.Task\":{\"path\":\"DownloadStation/task.cgi\","
                    "\"maxVersion\":3}}}");
        return 0;
    }
    if (api == "SYNO.API.Auth" && method == "login") {
        if (L.mode == m_login_error || (L.mode == m_gone_then_500 && L.dead)) {
            *err = dup("cannot reach " + u + " with password " + L.pw);
            return 7;
        }
        if (L.mode == m_login_403) {
            *code = 403;
            *body = dup(echo);
            return 0;
        }
        *body = dup("{\"success\":true,\"data\":{\"sid\":" + mini::jstr(L.sid) + "}}");
        return 0;
    }
    if (method == "logout") {
        *body = dup("{\"success\":true}");
        return 0;
    }
    if (L.mode == m_gone_then_500 && L.dead) {
        *body = dup("{\"success\":false,\"error\":{\"code\":119}}");
        return 0;
    }
    switch (L.mode) {
    case m_echo_500:
    case m_echo_404:
        *code = L.mode == m_echo_500 ? 500 : 404;
        *body = dup(echo);
        return 0;
    case m_url_in_error:
        *err = dup(echo);
        return 3;
    case m_dsm_error:
        *body = dup("{\"success\":false,\"error\":{\"code\":408,\"errors\":[{\"path\":" +
                    mini::jstr(L.pw) + "}]}}");
        return 0;
    default:
        break;
    }
    if (api == "SYNO.FileStation.List") {
        std::string folder = mini::param(u, "folder_path");
        if (mini::param(u, "method") == "list_share")
            *body = dup("{\"success\":true,\"data\":{\"total\":1,\"shares\":[{\"path\":\"/s\","
                        "\"name\":\"s\",\"isdir\":true}]}}");
        else
            *body = dup("{\"success\":true,\"data\":{\"total\":1,\"files\":[{\"path\":" +
                        mini::jstr(folder + "/a.mkv") + ",\"name\":\"a.mkv\"}]}}");
        return 0;
    }
    if (api == "SYNO.DownloadStation.Task") {
        *body = dup("{\"success\":true,\"data\":{\"id\":\"dbid_1\"}}");
        return 0;
    }
    *body = dup("{\"success\":false,\"error\":{\"code\":102}}");
    return 0;
}

int no_post(void *, const char *, const char *, const char *, char **, int64_t *, char **) {
    return -1;
}


// Random secrets, biased towards texts that look like parts of a URL or of
// the messages, and towards repeats.
struct gen {
    std::mt19937 r;
    explicit gen(unsigned seed) : r(seed) {}
    size_t pick(size_t n) { return r() % n; }
    std::string password() {
        static const char *const parts[] = {"passwd=", "_sid=", "&", "?", "=", "%2F", "%", "#",
                                            "@", "/", "http://", ":5000", "webapi", "entry.cgi",
                                            " ", "+", "\"", "\xc3\xa9", "ab", "abab", "x", "***",
                                            "SYNO", "error", ";", "~", "."};
        std::string p;
        size_t want = 4 + pick(28);
        while (p.size() < want) {
            if (pick(3) == 0)
                p += parts[pick(sizeof parts / sizeof *parts)];
            else
                p += (char)('!' + pick(94));
        }
        // Two asterisks in a row could be rebuilt by masking the session id.
        for (size_t i; (i = p.find("**")) != std::string::npos;) p.erase(i, 1);
        for (size_t i; (i = p.find('\\')) != std::string::npos;) p.erase(i, 1);
        while (p.size() < 4) p += 'z';
        return p;
    }
    std::string sid() {
        static const char set[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789,-.:_";
        static const char *const parts[] = {"webapi", "entry.cgi", "SYNO.API", "_sid", "sid",
                                            "passwd", "http:", "5000", "nas", "error", "item"};
        std::string s;
        size_t want = 4 + pick(40);
        while (s.size() < want) {
            if (pick(4) == 0)
                s += parts[pick(sizeof parts / sizeof *parts)];
            else
                s += set[pick(sizeof set - 1)];
        }
        return s.substr(0, 256);
    }
};

const char *const k_ops[6] = {"list", "shares", "stream", "stream (secret path)", "download",
                              "validate"};

struct outcome {
    int rc;
    std::string buf, err, res;
};

TEST(SecretHygiene, NoMessageOrDocumentCarriesPasswordOrSessionId) {
    gen g(20240611);
    leaky L;
    quendrel_io io{&L, leaky_get, no_post, mini::release};
    const rtplg_handler *h = rtplg_get();
    dsmpl_allow_writes(1);
    long checks = 0, failures_seen = 0;
    std::map<std::string, std::string> leaks; // kind of leak -> first example
    const int rounds = 300;
    // One scenario: the calls of one operation against one kind of NAS or
    // transport misbehaviour, with the given secrets.
    auto play = [&](const std::string &pw, const std::string &sid, int round, int mode, int op) {
        L.pw = pw;
        L.sid = sid;
        L.mode = mode;
        std::string settings = "{\"Host\":\"nas\",\"UserName\":\"admin\",\"Password\":" +
                               mini::json_str(pw) + ",\"ID\":\"c1\"}";
        std::string folder = "/v/" + std::to_string(round);
        std::string entry = "{\"path\":" + mini::json_str(folder + "/a.mkv") + "}";
        std::string entry_secret = "{\"path\":" + mini::json_str("/v/" + pw + "/" + sid + ".mkv") + "}";
        std::string config = "{\"Link\":" + mini::json_str("http://x/" + pw + "?" + sid) + "}";
        auto run = [&]() {
            outcome o;
            char out[4096];
            memset(out, 'Q', sizeof out);
            out[sizeof out - 1] = 0;
            switch (op) {
            case 0: o.rc = h->list(&io, settings.c_str(), folder.c_str(), out, sizeof out); break;
            case 1: o.rc = h->list(&io, settings.c_str(), nullptr, out, sizeof out); break;
            case 2: o.rc = h->stream_url(&io, settings.c_str(), entry.c_str(), out, sizeof out); break;
            case 3: o.rc = h->stream_url(&io, settings.c_str(), entry_secret.c_str(), out, sizeof out); break;
            case 4: o.rc = h->download(&io, settings.c_str(), config.c_str(), out, sizeof out); break;
            default: o.rc = h->validate(&io, settings.c_str(), out, sizeof out); break;
            }
            o.buf = out;
            o.err = dsmpl_last_error();
            o.res = dsmpl_result_json();
            return o;
        };
        dsmpl_forget_tokens();
        L.dead = false;
        std::vector<outcome> outs;
        outs.push_back(run());
        if (mode == m_gone_then_500) {
            L.dead = true; // the next call takes the cached, now dead, id
            outs.push_back(run());
        }
        return outs;
    };
    const std::string dummy_pw = "Zq9!Zq9!", dummy_sid = "ZQ9zz9QZ";
    for (int round = 0; round < rounds; round++) {
        const std::string pw = g.password(), sid = g.sid();
        for (int mode = 0; mode < m_count; mode++) {
            for (int op = 0; op < 6; op++) {
                // What the same calls produce with other secrets: a secret
                // that occurs there anyway (a password "http://", a session
                // id "entry.cgi") is not told by its presence.
                std::string natural;
                for (const outcome &o : play(dummy_pw, dummy_sid, round, mode, op))
                    natural += o.err + "\n" + o.buf + "\n" + o.res + "\n";
                bool check_pw = natural.find(pw) == std::string::npos;
                std::string enc = mini::pct(pw);
                // The id counts only where the NAS handed it to the library.
                bool check_sid = natural.find(sid) == std::string::npos &&
                                 mode != m_login_error && mode != m_login_403;
                for (const outcome &o : play(pw, sid, round, mode, op)) {
                    bool stream_ok = (op == 2 || op == 3) && o.rc == RTPLG_OK;
                    auto leak = [&](const char *what) {
                        std::string k = std::string(k_names[mode]) + ", op " + k_ops[op] + ": " + what;
                        if (!leaks.count(k))
                            leaks[k] = "password [" + pw + "] sid [" + sid + "] status " +
                                       std::to_string(o.rc) + " message [" + o.err + "]";
                    };
                    auto has = [](const std::string &t, const std::string &x) {
                        return t.find(x) != std::string::npos;
                    };
                    if (check_pw && has(o.err, pw)) leak("password in t_error");
                    // (Not where the host put the password into the link or
                    // path itself.)
                    if (check_pw && enc != pw && natural.find(enc) == std::string::npos &&
                        op != 3 && op != 4 && has(o.err, enc))
                        leak("percent-encoded password in t_error");
                    if (check_pw && has(o.buf, pw)) leak("password in the buffer");
                    if (check_pw && has(o.res, pw)) leak("password in the result");
                    if (check_sid && has(o.err, sid)) leak("session id in t_error");
                    if (check_sid && !stream_ok && has(o.buf, sid)) leak("session id in the buffer");
                    if (check_sid && !stream_ok && has(o.res, sid)) leak("session id in the result");
                    if (o.rc != RTPLG_OK) {
                        failures_seen++;
                        if (o.buf != "{\"error\":" + mini::json_str(o.err) + "}") leak("error document");
                    }
                    checks++;
                }
            }
        }
    }
    for (const auto &[what, example] : leaks) ADD_FAILURE() << what << "\n  e.g. " << example;
    dsmpl_allow_writes(0);
    dsmpl_forget_tokens();
    printf("secret hygiene: %d password/session-id pairs, %ld calls checked, %ld of them failures\n",
           rounds, checks, failures_seen);
}

} // namespace

namespace {

// A host transport that answers API info and login, and fails the request
// named by `fail_kind` with an error text quoting the raw request URL, as an
// HTTP client's error message often does.
struct quoting {
    const char *fail_kind; // "login" or "list"
    const char *sid;
};

int quoting_get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    quoting &Q = *(quoting *)ctx;
    std::string u = url, api = mini::param(u, "api"), method = mini::param(u, "method");
    bool is_login = api == "SYNO.API.Auth" && method == "login";
    if ((is_login && !strcmp(Q.fail_kind, "login")) ||
        (api == "SYNO.FileStation.List" && !strcmp(Q.fail_kind, "list"))) {
        // The id, when the request carries one, first: the detail is cut
        // after 160 characters.
        std::string sid = mini::param(u, "_sid");
        *err = mini::heap_text(sid.empty() ? "could not connect to " + u
                                           : "session " + sid + " refused by " + u);
        return 1;
    }
    *code = 200;
    if (api == "SYNO.API.Info")
        *body = mini::heap_text(
            "{\"success\":true,\"data\":{\"SYNO.API.Auth\":{\"path\":\"entry.cgi\",\"maxVersion\":6},"
            "\"SYNO.FileStation.List\":{\"path\":\"entry.cgi\",\"maxVersion\":2},"
            "\"SYNO.DownloadStation.Task\":{\"path\":\"DownloadStation/task.cgi\",\"maxVersion\":3}}}");
    else if (is_login)
        *body = mini::heap_text(std::string("{\"success\":true,\"data\":{\"sid\":\"") + Q.sid + "\"}}");
    else
        *body = mini::heap_text("{\"success\":true}");
    return 0;
}

// The connection check scrubs only the password from its messages, so a
// transport error that quotes the share-list URL hands the session id to
// the host.
TEST(SecretHygiene, ValidateMessageKeepsTheSessionIdAQuotedUrlCarries) {
    quoting Q{"list", "SessQuoted42"};
    quendrel_io io{&Q, quoting_get, no_post, mini::release};
    dsmpl_forget_tokens();
    char out[2048];
    int rc = rtplg_get()->validate(&io, "{\"Host\":\"nas\",\"UserName\":\"u\",\"Password\":\"pw12\"}",
                                   out, sizeof out);
    EXPECT_EQ(rc, RTPLG_E_NETWORK);
    EXPECT_EQ(std::string(dsmpl_last_error()).find("SessQuoted42"), std::string::npos)
        << dsmpl_last_error();
    EXPECT_EQ(std::string(out).find("SessQuoted42"), std::string::npos) << out;
    // The list operation scrubs it.
    dsmpl_forget_tokens();
    rc = rtplg_get()->list(&io, "{\"Host\":\"nas\",\"UserName\":\"u\",\"Password\":\"pw12\"}", "/x",
                           out, sizeof out);
    EXPECT_EQ(rc, RTPLG_E_NETWORK);
    EXPECT_EQ(std::string(dsmpl_last_error()).find("SessQuoted42"), std::string::npos);
    dsmpl_forget_tokens();
}

// A transport error that quotes the login URL carries the password
// percent-encoded; the scrub masks only the password as typed, so the
// encoded form reaches the host.
TEST(SecretHygiene, TransportErrorQuotingTheLoginUrlShowsTheEncodedPassword) {
    quoting Q{"login", "S1"};
    quendrel_io io{&Q, quoting_get, no_post, mini::release};
    const rtplg_handler *h = rtplg_get();
    const char *settings = "{\"Host\":\"nas\",\"UserName\":\"u\",\"Password\":\"p@ss/w0rd\"}";
    char out[2048];
    for (int op = 0; op < 2; op++) {
        dsmpl_forget_tokens();
        int rc = op ? h->validate(&io, settings, out, sizeof out)
                    : h->list(&io, settings, "/x", out, sizeof out);
        EXPECT_EQ(rc, RTPLG_E_NETWORK);
        std::string msg = dsmpl_last_error();
        EXPECT_EQ(msg.find("p@ss/w0rd"), std::string::npos) << msg;
        EXPECT_EQ(msg.find("p%40ss%2Fw0rd"), std::string::npos) << msg;
    }
    dsmpl_forget_tokens();
}

} // namespace

namespace {

// A NAS that refuses a login and echoes the password as PHP writes JSON
// ("\/" for every '/'), through the built-in fake transport and the public
// call: the message names the login and its HTTP status and quotes nothing
// of that answer.
TEST(SecretEcho, LoginRefusalEchoingThePasswordAsPhpJsonIsNotQuoted) {
    const std::string info =
        "http://nas:5000/webapi/query.cgi?api=SYNO.API.Info&version=1&method=query&query=all";
    const std::string login =
        "http://nas:5000/webapi/entry.cgi?api=SYNO.API.Auth&version=6&method=login&account=u"
        "&passwd=my%2Fsecret%2Fpass-phrase&format=sid";
    const struct {
        const char *body, *want;
    } cases[] = {
        {R"(bad login for my\/secret\/pass-phrase)",
         "login: http://nas:5000/webapi/entry.cgi?api=SYNO.API.Auth&version=6&method=login"
         "&account=u&passwd=***&format=sid answered HTTP 403"},
        {"bad login for my&#x2F;secret&#x2F;pass-phrase",
         "login: http://nas:5000/webapi/entry.cgi?api=SYNO.API.Auth&version=6&method=login"
         "&account=u&passwd=***&format=sid answered HTTP 403"},
        // the library's own spelling is masked, the rest of the text quoted
        {"bad login for my/secret/pass-phrase",
         "login: http://nas:5000/webapi/entry.cgi?api=SYNO.API.Auth&version=6&method=login"
         "&account=u&passwd=***&format=sid answered HTTP 403: bad login for ***"},
    };
    dsmpl_use_fake();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        dsmpl_fake_reset();
        dsmpl_forget_tokens();
        ASSERT_EQ(dsmpl_fake_set("GET", info.c_str(), 200,
                                 "{\"success\":true,\"data\":{\"SYNO.API.Auth\":{\"path\":"
                                 "\"entry.cgi\",\"maxVersion\":6},\"SYNO.FileStation.List\":"
                                 "{\"path\":\"entry.cgi\",\"maxVersion\":2}}}"),
                  RTPLG_OK);
        ASSERT_EQ(dsmpl_fake_set("GET", login.c_str(), 403, c.body), RTPLG_OK);
        char out[1024];
        const int rc = dsmpl_list(
            R"({"Host":"nas","UserName":"u","Password":"my/secret/pass-phrase"})", "/v", out,
            sizeof out);
        EXPECT_NE(rc, RTPLG_OK);
        EXPECT_EQ(dsmpl_fake_calls("GET", login.c_str()), 1);
        const std::string msg = dsmpl_last_error();
        EXPECT_EQ(msg, c.want);
        EXPECT_EQ(msg.find("secret"), std::string::npos);
        EXPECT_EQ(std::string(out).find("secret"), std::string::npos) << out;
    }
    dsmpl_fake_reset();
    dsmpl_forget_tokens();
}

// No piece of a secret survives in a message, wherever a server or a
// transport echoes it: every echo is placed at each offset across the cut of
// a quoted line (160 characters), in each form a text may carry it (as is,
// percent-encoded, escaped as JSON, and each spelling the library itself
// never writes: JSON with "\/" and \u escapes, '+' for a space, %XX for
// every byte or twice, HTML entities), with secrets that hold non-ASCII
// bytes, '%', "&passwd=" and quotes.
struct echoing {
    std::string pw, sid, echo;
    enum { body_500, transport_error, login_403 } where;
};

int echoing_get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    echoing &E = *(echoing *)ctx;
    std::string u = url, api = mini::param(u, "api"), method = mini::param(u, "method");
    *code = 200;
    if (api == "SYNO.API.Info") {
        *body = mini::heap_text(
            "{\"success\":true,\"data\":{\"SYNO.API.Auth\":{\"path\":\"entry.cgi\",\"maxVersion\":6},"
            "\"SYNO.FileStation.List\":{\"path\":\"entry.cgi\",\"maxVersion\":2}}}");
        return 0;
    }
    const bool login = api == "SYNO.API.Auth" && method == "login";
    if (login && E.where != echoing::login_403) {
        *body = mini::heap_text("{\"success\":true,\"data\":{\"sid\":" + mini::json_str(E.sid) + "}}");
        return 0;
    }
    if (method == "logout") {
        *body = mini::heap_text("{\"success\":true}");
        return 0;
    }
    if (E.where == echoing::transport_error) {
        *err = mini::heap_text(E.echo);
        return 5;
    }
    *code = login ? 403 : 500;
    *body = mini::heap_text(E.echo);
    return 0;
}

// The fragments of `secret` that `text` shows and `natural` (the same call
// with other secrets) does not: every 6 bytes, or 4 for a shorter secret.
std::string shown_fragment(const std::string &text, const std::string &natural,
                           const std::string &secret) {
    const size_t k = secret.size() >= 6 ? 6 : 4;
    for (size_t i = 0; i + k <= secret.size(); i++) {
        const std::string f = secret.substr(i, k);
        if (text.find(f) != std::string::npos && natural.find(f) == std::string::npos) return f;
    }
    return "";
}

TEST(SecretFragments, NoSixBytesOfASecretInAnyMessage) {
    const struct {
        const char *pw, *sid;
    } secrets[] = {
        {"p\xc3\xa4ssw\xc3\xb6rd-\xc3\xb1" "and-more", "Sid\xc3\xa9-0123456789abcdef"},
        {"100%-sure%41%", "sid%2Fwith%25percent"},
        {"a&passwd=b&sid=c", "x&_sid=y&passwd=z0"},
        {"quo\"te's\\back", "s\"i'd\\Q-42-quoted"},
        {"tab\tand spaces  x", "plainSessionId4242abcd"},
        {"sh\xc3\xa9rt", "Sh0rt"}, // below 6 bytes: no 4 bytes may show
    };
    const std::string dummy_pw = "Zq9!Zq9!Zq9!Zq9!", dummy_sid = "ZQ9zz9QZZQ9zz9QZ";
    const rtplg_handler *h = rtplg_get();
    long calls = 0;
    // form -1: the library's own spellings; else one foreign spelling (of
    // the password alone where the login fails: no session id exists then).
    auto echo_of = [](int form, const std::string &pad, const std::string &pw,
                      const std::string &sid) {
        if (form >= 0) {
            const auto f = static_cast<ref::foreign>(form);
            return pad + ref::foreign_form(pw, f) +
                   (sid.empty() ? "" : " " + ref::foreign_form(sid, f));
        }
        return pad + pw + " " + mini::pct(pw) + " " + sid + " " + mini::pct(sid) + " " +
               mini::json_str(pw) + " " + mini::json_str(sid) + " passwd=" + pw + "&sid=" + sid;
    };
    for (const auto &s : secrets) {
        for (int form = -1; form < static_cast<int>(ref::foreign::count); form++) {
            for (int where = echoing::body_500; where <= echoing::login_403; where++) {
                for (size_t off = 0; off <= 170; off++) {
                    for (int op = 0; op < 2; op++) { // the list and the check
                        auto call = [&](const std::string &pw, const std::string &sid) {
                            const bool no_sid = form >= 0 && where == echoing::login_403;
                            echoing E{pw, sid,
                                      echo_of(form, std::string(off, 'w'), pw, no_sid ? "" : sid),
                                      (decltype(echoing::where))where};
                            quendrel_io io{&E, echoing_get, no_post, mini::release};
                            const std::string settings =
                                "{\"Host\":\"nas\",\"UserName\":\"u\",\"Password\":" +
                                mini::json_str(pw) + "}";
                            char out[4096];
                            dsmpl_forget_tokens();
                            const char *set = settings.c_str();
                            const int rc = op ? h->validate(&io, set, out, sizeof out)
                                              : h->list(&io, set, "/v", out, sizeof out);
                            EXPECT_NE(rc, RTPLG_OK);
                            return std::string(dsmpl_last_error()) + "\n" + out + "\n" +
                                   dsmpl_result_json();
                        };
                        const std::string natural = call(dummy_pw, dummy_sid);
                        const std::string got = call(s.pw, s.sid);
                        calls++;
                        SCOPED_TRACE("echo at " + std::to_string(off) + ", kind " +
                                     std::to_string(where) + ", op " + std::to_string(op) +
                                     ", form " + (form < 0 ? "own" : ref::k_foreign_names[form]) +
                                     ": " + got);
                        auto forms = [&](const std::string &secret) {
                            std::vector<std::string> v{secret, mini::pct(secret)};
                            if (form >= 0)
                                v.push_back(
                                    ref::foreign_form(secret, static_cast<ref::foreign>(form)));
                            return v;
                        };
                        for (const std::string &f : forms(s.pw)) {
                            ASSERT_EQ(shown_fragment(got, natural, f), "") << "password";
                        }
                        if (where != echoing::login_403) {
                            for (const std::string &f : forms(s.sid)) {
                                ASSERT_EQ(shown_fragment(got, natural, f), "") << "session id";
                            }
                        }
                    }
                }
            }
        }
    }
    dsmpl_forget_tokens();
    printf("secret fragments: %ld calls checked\n", calls);
}

} // namespace
