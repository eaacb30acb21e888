// Allocation-failure sweep. Every operation and export runs again and again
// with its k-th allocation failing, for k = 1, 2, ... until a run finishes
// without reaching the failure point; a second pass fails the k-th and every
// later allocation. Each run must end with a status (no crash, no abort),
// leak nothing, and never report success with a missing or partial document.
// The very next call without failures must give the right result, and the
// one after it must find the session id in the cache: the cache, the slots
// and the fake transport's table stayed consistent.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>

#include "alloc_hook.h"
#include "dsmpl_internal.h"
#include "rtplg.h"

namespace {

constexpr const char *k_settings =
    "{\"Host\":\"nas\",\"UserName\":\"admin\",\"Password\":\"pa ss&w0rd\",\"ID\":\"c1\"}";
// The same account with a one-time code: the first login sends the code, every
// later one the device token returned for it.
constexpr const char *k_settings_otp =
    "{\"Host\":\"nas\",\"UserName\":\"admin\",\"Password\":\"pa ss&w0rd\",\"ID\":\"c1\","
    "\"OtpCode\":\"123456\"}";
constexpr const char *k_info =
    "{\"success\":true,\"data\":{"
    "\"SYNO.API.Auth\":{\"path\":\"entry.cgi\",\"minVersion\":1,\"maxVersion\":6},"
    "\"SYNO.FileStation.List\":{\"path\":\"entry.cgi\",\"maxVersion\":2},"
    "\"SYNO.FileStation.Download\":{\"path\":\"entry.cgi\",\"maxVersion\":2},"
    "\"SYNO.DownloadStation.Task\":{\"path\":\"DownloadStation/task.cgi\",\"maxVersion\":3}}}";
constexpr const char *k_sid1 = "SIDone-1";
constexpr const char *k_sid2 = "SIDtwo-2";
constexpr const char *k_files =
    "{\"success\":true,\"data\":{\"total\":4,\"offset\":0,\"files\":["
    "{\"path\":\"/video/a.mkv\",\"name\":\"a.mkv\",\"isdir\":false,"
    "\"additional\":{\"size\":1234,\"time\":{\"mtime\":1700000000}}},"
    "{\"path\":\"/video/Films\",\"name\":\"Films\",\"isdir\":true},"
    "{\"path\":\"/video/a.mkv\",\"name\":\"dup\"},"
    "{\"path\":\"/video/caf\\u00e9 \\\"1\\\".mp4\",\"name\":\"caf\\u00e9/\\t\\\"1\\\"\","
    "\"additional\":{\"size\":5}},"
    "{\"path\":\"/video/Icon\\r\",\"name\":\"Icon\\r\"},"
    "{\"path\":\"/video/Show, The [1].mkv\",\"name\":\"Show, The [1].mkv\"}]}}";
constexpr const char *k_shares =
    "{\"success\":true,\"data\":{\"total\":2,\"shares\":["
    "{\"path\":\"/video\",\"name\":\"video\",\"isdir\":true},"
    "{\"path\":\"/music\",\"name\":\"music\",\"isdir\":true}]}}";
constexpr const char *k_create =
    "{\"success\":true,\"data\":{\"tasks\":[{\"id\":\"dbid_1\"},{\"id\":\"dbid_2\"}]}}";
constexpr const char *k_gone = "{\"success\":false,\"error\":{\"code\":119}}";

// Every login also returns a device token, so that remembering it and
// reporting it from the connection check are swept too.
std::string login_body(const char *sid) {
    return std::string("{\"success\":true,\"data\":{\"sid\":\"") + sid +
           "\",\"did\":\"DEVtok-1\"}}";
}

// The routes of the fake transport, learned from the URLs the library sends.
struct routes {
    std::string info, login;
    std::map<std::string, std::string> seen; // url -> kind
} g_routes;

const char *classify(const std::string &u) {
    if (u.find("api=SYNO.API.Info&") != std::string::npos) return "info";
    if (u.find("&method=login&") != std::string::npos) return "login";
    if (u.find("&method=logout&") != std::string::npos) return "logout";
    if (u.find("api=SYNO.DownloadStation.Task&") != std::string::npos) return "create";
    if (u.find("method=list_share&") != std::string::npos) return "shares";
    if (u.find("api=SYNO.FileStation.List&") != std::string::npos) return "files";
    return "";
}

std::string answer_for(const std::string &kind, const char *sid) {
    if (kind == "info") return k_info;
    if (kind == "login") return login_body(sid);
    if (kind == "logout") return "{\"success\":true}";
    if (kind == "create") return k_create;
    if (kind == "shares") return k_shares;
    return k_files;
}

// Runs `call` unarmed until every URL it sends has a route.
void learn(const std::function<int()> &call, const char *sid) {
    for (int i = 0; i < 12; i++) {
        call();
        std::string u = dsmpl_fake_last_url();
        if (u.empty() || g_routes.seen.count(u)) return;
        std::string kind = classify(u);
        ASSERT_FALSE(kind.empty()) << "unexpected request " << u;
        g_routes.seen[u] = kind;
        if (kind == "info") g_routes.info = u;
        if (kind == "login") g_routes.login = u;
        ASSERT_EQ(dsmpl_fake_set("GET", u.c_str(), 200, answer_for(kind, sid).c_str()), RTPLG_OK);
    }
}

// Scripts every learned route again (replacing bodies keeps the table's
// shape, so the number of heap blocks it holds stays the same).
void rescript(const char *sid, bool first_id_dead) {
    for (const auto &[u, kind] : g_routes.seen) {
        std::string body = answer_for(kind, sid);
        bool dead = first_id_dead && u.size() > strlen(k_sid1) &&
                    u.compare(u.size() - strlen(k_sid1), std::string::npos, k_sid1) == 0;
        if (dead) body = k_gone;
        dsmpl_fake_set("GET", u.c_str(), 200, body.c_str());
    }
}

char g_out[1 << 16];
constexpr int k_cap = (int)sizeof g_out;

struct result {
    int rc;
    char out[4096];
    char err[1024];
    char res[4096];
};

// Copies without touching the heap (no allocation may happen between the
// two counts of live blocks).
void copy(char *dst, size_t n, const char *src) {
    size_t len = src ? strnlen(src, n - 1) : 0;
    if (len) memcpy(dst, src, len);
    dst[len] = 0;
}

void take(result &r, int rc, const char *out) {
    r.rc = rc;
    copy(r.out, sizeof r.out, out);
    copy(r.err, sizeof r.err, dsmpl_last_error());
    copy(r.res, sizeof r.res, dsmpl_result_json());
}

struct scenario {
    const char *name;
    std::function<void()> setup;     // unarmed; brings the state to the start point
    std::function<int(char *)> run;  // the call under test; its text goes to the buffer
    bool session = true;             // the next call must find a cached id
    bool text_result = false;        // the result is a plain text, not a document
};

// Leaves every slot of this thread filled, so that the number of live blocks
// after a setup does not depend on what the call before it did.
void fill_slots() {
    (void)dsmpl_full_url(k_settings);
    (void)dsmpl_fake_last_url();
}

bool is_error_doc(const char *out, const char *err) {
    std::string o = out;
    if (o.compare(0, 10, "{\"error\":\"") != 0 || o.size() < 12 || o.substr(o.size() - 2) != "\"}")
        return false;
    if (!*err) return true; // the message slot itself could not be filled
    dsmpl_buf b{};
    bool ok = dsmpl_buf_adds(&b, "{\"error\":") == 0 && dsmpl_buf_json_str(&b, err) == 0 &&
              dsmpl_buf_adds(&b, "}") == 0 && o == b.p;
    dsmpl_buf_free(&b);
    return ok;
}

struct sweep_report {
    long points = 0;
    long oom_statuses = 0;
    std::map<std::string, std::string> faults; // kind -> first example
};

void sweep(const scenario &sc, ah::mode mode, sweep_report &rep) {
    SCOPED_TRACE(std::string(sc.name) + (mode == ah::once ? " (one failure)" : " (failures from k on)"));
    // The right result.
    sc.setup();
    memset(g_out, 'Q', sizeof g_out);
    result want{};
    take(want, sc.run(g_out), g_out);
    ASSERT_EQ(want.rc, RTPLG_OK) << want.err;
    ASSERT_TRUE(*want.out);

    for (long k = 1; k < 100000; k++) {
        SCOPED_TRACE("k = " + std::to_string(k));
        sc.setup();
        fill_slots();
        long live0 = ah::live();
        memset(g_out, 'Q', sizeof g_out);
        g_out[sizeof g_out - 1] = 0;
        ah::arm(k, mode);
        int rc = sc.run(g_out);
        ah::disarm();
        bool reached = ah::hit();
        result got{}, again{};
        take(got, rc, g_out);
        // The next call, without failures, and the one after it.
        long info0 = g_routes.info.empty() ? 0 : dsmpl_fake_calls("GET", g_routes.info.c_str());
        memset(g_out, 'Q', sizeof g_out);
        take(again, sc.run(g_out), g_out);
        long info1 = g_routes.info.empty() ? 0 : dsmpl_fake_calls("GET", g_routes.info.c_str());
        result third{};
        memset(g_out, 'Q', sizeof g_out);
        take(third, sc.run(g_out), g_out);
        long info2 = g_routes.info.empty() ? 0 : dsmpl_fake_calls("GET", g_routes.info.c_str());
        sc.setup();
        fill_slots();
        long live1 = ah::live();
        (void)info0;
        (void)info1;

        // Violations are collected by kind, with the first example of each,
        // so that one fault does not hide the others.
        auto bad = [&](const std::string &kind, const std::string &detail) {
            if (!rep.faults.count(kind))
                rep.faults[kind] = "k = " + std::to_string(k) + ": " + detail;
        };
        if (!(rc <= 0 && rc >= -9)) bad("unknown status", std::to_string(rc));
        if (rc == RTPLG_OK) {
            // The result slot may be empty when its own copy failed (a null
            // slot reads as the empty text); the caller's buffer is complete.
            if (strcmp(got.out, want.out) != 0 ||
                (!sc.text_result && *got.res && strcmp(got.res, want.res)))
                bad("success with another result", std::string(got.out) + "\n  want " + want.out);
            if (*got.err) bad("success with a message", got.err);
        } else {
            rep.oom_statuses++;
            if (!sc.text_result) {
                if (got.res[0]) bad("result slot after a failure", got.res);
                // The error document, or nothing when even that could not
                // be built.
                bool untouched = got.out[0] == 'Q' || got.out[0] == 0;
                if (!untouched && !is_error_doc(got.out, got.err))
                    bad("buffer after a failure", std::string(got.out) + " / " + got.err);
            }
        }
        if (again.rc != RTPLG_OK || strcmp(again.out, want.out))
            bad("next call without failures differs", std::to_string(again.rc) + " " + again.err);
        if (third.rc != RTPLG_OK || strcmp(third.out, want.out))
            bad("second call without failures differs", std::to_string(third.rc) + " " + third.err);
        if (sc.session && info2 != info1) bad("the cache did not hold a working session id", "");
        if (live1 != live0)
            bad("blocks leaked (or freed twice)", std::to_string(live1 - live0) + " blocks, status " +
                                                      std::to_string(rc) + " " + got.err);
        if (!reached) {
            if (rc != RTPLG_OK) bad("the run without a failure did not succeed", got.err);
            rep.points = k - 1;
            return;
        }
    }
    ADD_FAILURE() << "no end";
}

class AllocSweep : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dsmpl_use_fake();
        dsmpl_allow_writes(1);
    }
    static void TearDownTestSuite() {
        dsmpl_fake_reset();
        dsmpl_forget_tokens();
        dsmpl_allow_writes(0);
        dsmpl_set_io(nullptr);
    }
    void report(const char *name, const sweep_report &once, const sweep_report &from) {
        printf("  %-22s %4ld failure points (one failure), %4ld (failures from k on)%s\n", name,
               once.points, from.points, ah::covers_json() ? "" : " [library allocations only]");
        RecordProperty(std::string(name) + "_points", (int)once.points);
    }
    void run_scenario(const scenario &sc) {
        sweep_report a, b;
        sweep(sc, ah::once, a);
        sweep(sc, ah::from_then, b);
        report(sc.name, a, b);
        EXPECT_GT(a.points, 0);
        for (auto *r : {&a, &b})
            for (const auto &[kind, example] : r->faults)
                ADD_FAILURE() << sc.name << (r == &a ? " (one failure): " : " (failures from k on): ")
                              << kind << "\n  " << example;
    }
};

int op_stream_comma(char *out);

// Learns the routes of all session operations once, with the first id.
void learn_all() {
    if (!g_routes.seen.empty()) return;
    dsmpl_fake_reset();
    dsmpl_forget_tokens();
    auto list = [] { return dsmpl_list(k_settings, "/video", g_out, k_cap); };
    auto shares = [] { return dsmpl_list(k_settings, nullptr, g_out, k_cap); };
    auto stream = [] { return dsmpl_stream_url(k_settings, "{\"path\":\"/video/a.mkv\"}", g_out, k_cap); };
    auto dl = [] {
        return dsmpl_download(k_settings, "{\"Link\":\"http://x/a b?c=1\",\"Destination\":\"d\"}",
                              g_out, k_cap);
    };
    auto val = [] { return dsmpl_validate(k_settings, g_out, k_cap); };
    auto stream_comma = [] { return op_stream_comma(g_out); };
    for (auto *f : {+list, +shares, +stream, +dl, +val, +stream_comma}) {
        dsmpl_forget_tokens();
        learn(f, k_sid1); // cache miss
        learn(f, k_sid1); // cache hit
    }
    // The id handed out after a renewal.
    dsmpl_forget_tokens();
    rescript(k_sid2, false);
    learn(list, k_sid2);
    learn(stream, k_sid2);
    rescript(k_sid1, false);
    // The code login, then the token login of a renewal and of a check.
    auto list_otp = [] { return dsmpl_list(k_settings_otp, "/video", g_out, k_cap); };
    auto val_otp = [] { return dsmpl_validate(k_settings_otp, g_out, k_cap); };
    dsmpl_forget_tokens();
    learn(list_otp, k_sid1);
    learn(val_otp, k_sid1);
    rescript(k_sid2, true);
    learn(list_otp, k_sid2);
    rescript(k_sid1, false);
}

// Each session operation, once on a cache miss and once on a hit.
std::function<void()> miss_setup() {
    return [] {
        dsmpl_forget_tokens();
        rescript(k_sid1, false);
    };
}
std::function<void()> hit_setup(std::function<int(char *)> prime) {
    return [prime] {
        dsmpl_forget_tokens();
        rescript(k_sid1, false);
        prime(g_out);
    };
}
// The cache holds the first id, which the NAS no longer accepts: the call
// must log in again (getting the second id) and repeat its request.
std::function<void()> renewal_setup(std::function<int(char *)> prime) {
    return [prime] {
        dsmpl_forget_tokens();
        rescript(k_sid1, false);
        prime(g_out);
        rescript(k_sid2, true);
    };
}

int op_list(char *out) { return dsmpl_list(k_settings, "/video", out, k_cap); }
int op_shares(char *out) { return dsmpl_list(k_settings, "", out, k_cap); }
int op_stream(char *out) {
    return dsmpl_stream_url(k_settings, "{\"path\":\"/video/a.mkv\"}", out, k_cap);
}
int op_download(char *out) {
    return dsmpl_download(k_settings, "{\"Link\":\"http://x/a b?c=1\",\"Destination\":\"/d\"}",
                          out, k_cap);
}
int op_validate(char *out) { return dsmpl_validate(k_settings, out, k_cap); }
// A name with glob characters (sent as a pattern of `?`) and a comma (sent to
// FileStation.Download as a JSON array).
int op_stream_comma(char *out) {
    return dsmpl_stream_url(k_settings, "{\"path\":\"/video/Show, The [1].mkv\"}", out, k_cap);
}
int op_list_otp(char *out) { return dsmpl_list(k_settings_otp, "/video", out, k_cap); }
int op_validate_otp(char *out) { return dsmpl_validate(k_settings_otp, out, k_cap); }
int op_list_nobuf(char *out) {
    int rc = dsmpl_list(k_settings, "/video", nullptr, 0);
    copy(out, 4096, dsmpl_result_json());
    return rc;
}
int op_list_table(char *out) {
    return rtplg_get()->list(dsmpl_io_fake(), k_settings, "/video", out, k_cap);
}

TEST_F(AllocSweep, SessionOperations) {
    learn_all();
    ASSERT_FALSE(HasFailure());
    printf("allocation failure points per operation:\n");
    const scenario all[] = {
        {"list (miss)", miss_setup(), op_list},
        {"list (hit)", hit_setup(op_list), op_list},
        {"list (hit, renewal)", renewal_setup(op_list), op_list},
        {"list shares (miss)", miss_setup(), op_shares},
        {"list, no buffer (miss)", miss_setup(), op_list_nobuf},
        {"list, table (miss)", miss_setup(), op_list_table},
        {"stream (miss)", miss_setup(), op_stream},
        {"stream (hit, renewal)", renewal_setup(op_list), op_stream},
        {"stream, comma (miss)", miss_setup(), op_stream_comma},
        {"download (miss)", miss_setup(), op_download},
        {"download (hit)", hit_setup(op_list), op_download},
        // The check makes its own session: it neither uses nor fills the cache.
        {"validate (miss)", miss_setup(), op_validate, false},
        {"validate (hit)", hit_setup(op_list), op_validate, false},
        {"list, code (miss)", miss_setup(), op_list_otp},
        {"list, token (renewal)", renewal_setup(op_list_otp), op_list_otp},
        {"validate, code (miss)", miss_setup(), op_validate_otp, false},
        {"validate, token (hit)", hit_setup(op_list_otp), op_validate_otp, false},
    };
    for (const auto &sc : all) run_scenario(sc);
}

TEST_F(AllocSweep, OfflineExports) {
    static const char *body = k_files;
    const scenario all[] = {
        {"parse_items", [] {},
         [](char *out) { return dsmpl_parse_items(body, "/video", out, k_cap); }, false},
        {"full_url", [] {},
         [](char *out) {
             const char *u = dsmpl_full_url(k_settings);
             copy(out, 4096, u);
             return u ? RTPLG_OK : RTPLG_E_CONFIG;
         },
         false, true},
    };
    for (const auto &sc : all) run_scenario(sc);
}

// dsmpl_redact reports nothing: under memory pressure it returns the empty
// text or a prefix of the masked URL that never shows a masked value.
TEST_F(AllocSweep, Redact) {
    const char *url = "https://me:pw@nas:5001/webapi/entry.cgi?api=SYNO.API.Auth&account=me"
                      "&passwd=TopSecret&format=sid&_sid=SessionXYZ#frag";
    std::string want = dsmpl_redact(url);
    ASSERT_EQ(want.find("TopSecret"), std::string::npos);
    long points = 0;
    for (ah::mode mode : {ah::once, ah::from_then}) {
        for (long k = 1;; k++) {
            fill_slots();
            (void)dsmpl_redact("x");
            long live0 = ah::live();
            ah::arm(k, mode);
            const char *r = dsmpl_redact(url);
            ah::disarm();
            bool reached = ah::hit();
            char got[1024];
            snprintf(got, sizeof got, "%s", r ? r : "(null)");
            fill_slots();
            (void)dsmpl_redact("x");
            long live1 = ah::live();
            ASSERT_NE(r, nullptr);
            std::string g = got;
            EXPECT_EQ(want.compare(0, g.size(), g), 0) << "not a prefix: " << g;
            EXPECT_EQ(g.find("TopSecret"), std::string::npos) << g;
            EXPECT_EQ(g.find("SessionXYZ"), std::string::npos) << g;
            EXPECT_EQ(g.find(":pw@"), std::string::npos) << g;
            EXPECT_EQ(live1, live0) << "k = " << k;
            EXPECT_EQ(std::string(dsmpl_redact(url)), want) << "next call differs";
            if (HasFailure()) return;
            if (!reached) {
                EXPECT_EQ(g, want);
                if (mode == ah::once) points = k - 1;
                break;
            }
        }
    }
    printf("  %-22s %4ld failure points\n", "redact", points);
}

// The fake transport's scripting functions under memory pressure: a failed
// call reports RTPLG_E_BUFFER and the table stays usable and consistent.
TEST_F(AllocSweep, FakeScripting) {
    const char *url33 = "http://nas:5000/route-33";
    auto fill = [] {
        dsmpl_fake_reset();
        char u[64];
        // 31 GET routes and one POST route fill the first 32 slots, so the
        // next new route makes the table grow.
        for (int i = 0; i < 31; i++) {
            snprintf(u, sizeof u, "http://nas:5000/route-%02d", i);
            dsmpl_fake_set("GET", u, 200, "{\"n\":1}");
        }
        dsmpl_fake_set("POST", "http://nas:5000/post", 201, "posted");
        fill_slots();
    };
    auto get = [](const char *u, long long *code, char *body, size_t n) {
        dsmpl_resp r{};
        char msg[256] = "";
        int ok = dsmpl_http(dsmpl_io_fake(), u, nullptr, &r, msg, sizeof msg);
        *code = r.code;
        snprintf(body, n, "%s", ok == 0 ? r.body : msg);
        dsmpl_resp_free(&r);
        return ok;
    };
    struct op {
        const char *name;
        std::function<int()> call;
    } ops[] = {
        {"fake_set (grows)", [&] { return dsmpl_fake_set("GET", url33, 200, "{\"n\":33}"); }},
        {"fake_set (update)",
         [&] { return dsmpl_fake_set("GET", "http://nas:5000/route-05", 202, "{\"n\":5}"); }},
        {"fake_fail", [&] { return dsmpl_fake_fail("GET", url33, "reset by peer"); }},
        {"fake_last_url",
         [&] {
             long long c;
             char b[64];
             get("http://nas:5000/route-07", &c, b, sizeof b);
             return *dsmpl_fake_last_url() ? RTPLG_OK : RTPLG_E_BUFFER;
         }},
        {"fake_last_body",
         [&] {
             dsmpl_resp r{};
             char msg[64];
             (void)dsmpl_http(dsmpl_io_fake(), "http://nas:5000/post", "{\"b\":2}", &r, msg,
                              sizeof msg);
             dsmpl_resp_free(&r);
             return strcmp(dsmpl_fake_last_body("http://nas:5000/post"), "{\"b\":2}") == 0
                        ? RTPLG_OK
                        : RTPLG_E_BUFFER;
         }},
        {"fake exchange",
         [&] {
             long long c;
             char b[64];
             return get("http://nas:5000/route-09", &c, b, sizeof b) == 0 && c == 200
                        ? RTPLG_OK
                        : RTPLG_E_NETWORK;
         }},
    };
    for (auto &o : ops) {
        long points = 0;
        for (long k = 1;; k++) {
            SCOPED_TRACE(std::string(o.name) + " k = " + std::to_string(k));
            fill();
            long live0 = ah::live();
            ah::arm(k);
            int rc = o.call();
            ah::disarm();
            bool reached = ah::hit();
            EXPECT_TRUE(rc == RTPLG_OK || rc == RTPLG_E_BUFFER || rc == RTPLG_E_NETWORK) << rc;
            // Every route answers as scripted, or (the one being scripted)
            // not at all, or with a failed exchange when it lost its answer.
            long long code;
            char body[256];
            for (int i = 0; i < 31; i++) {
                char u[64];
                snprintf(u, sizeof u, "http://nas:5000/route-%02d", i);
                int f = get(u, &code, body, sizeof body);
                bool touched = (i == 5 && !strcmp(o.name, "fake_set (update)"));
                if (touched && rc != RTPLG_OK) {
                    EXPECT_TRUE((f == 0 && code == 200 && !strcmp(body, "{\"n\":1}")) ||
                                f != 0)
                        << body;
                } else if (touched) {
                    EXPECT_TRUE(f == 0 && code == 202 && !strcmp(body, "{\"n\":5}")) << body;
                } else {
                    EXPECT_TRUE(f == 0 && code == 200 && !strcmp(body, "{\"n\":1}")) << u << body;
                }
            }
            int f33 = get(url33, &code, body, sizeof body);
            if (!strcmp(o.name, "fake_set (grows)") && rc == RTPLG_OK)
                EXPECT_TRUE(f33 == 0 && code == 200 && !strcmp(body, "{\"n\":33}")) << body;
            else if (!strcmp(o.name, "fake_fail") && rc == RTPLG_OK)
                EXPECT_TRUE(f33 != 0 && strstr(body, "reset by peer")) << body;
            else
                EXPECT_TRUE(f33 != 0 || code == 404) << body;
            // Scripting again without failures always works.
            EXPECT_EQ(dsmpl_fake_set("GET", url33, 200, "{\"n\":33}"), RTPLG_OK);
            EXPECT_EQ(get(url33, &code, body, sizeof body), 0);
            EXPECT_STREQ(body, "{\"n\":33}");
            EXPECT_GE(dsmpl_fake_calls("GET", url33), 1);
            fill();
            long live1 = ah::live();
            EXPECT_EQ(live1, live0) << "blocks leaked";
            if (HasFailure()) return;
            if (!reached) {
                EXPECT_EQ(rc, RTPLG_OK);
                points = k - 1;
                break;
            }
        }
        printf("  %-22s %4ld failure points\n", o.name, points);
    }
}

} // namespace

// One list page with one entry, read with its k-th allocation failing: the
// page either fails, or holds the entry exactly as the answer gives it. An
// entry must not vanish (or lose its name) because a copy of its path (or
// name) could not be made, while the page still reports success.
void page_under_failures(const char *body, const char *path, const char *name) {
    for (long k = 1;; k++) {
        dsmpl_records it{};
        dsmpl_listing l{&dsmpl_records_sink, &it, 0, nullptr, 0};
        size_t page_n = 0;
        long long total = 0;
        char msg[256] = "";
        ah::arm(k);
        int rc = dsmpl_parse_list_page(body, strlen(body), "files", &l, &page_n, &total, msg,
                                       sizeof msg);
        ah::disarm();
        bool reached = ah::hit();
        if (rc == 0) {
            EXPECT_EQ(it.n, 1u) << "k = " << k << ": the entry was dropped and the page succeeded";
            if (it.n == 1) {
                EXPECT_STREQ(it.v[0].path, path) << "k = " << k;
                EXPECT_STREQ(it.v[0].name, name) << "k = " << k << ": another name";
            }
        } else {
            EXPECT_EQ(rc, RTPLG_E_PROTOCOL);
        }
        dsmpl_list_free(&l);
        dsmpl_records_free(&it);
        if (!reached || ::testing::Test::HasFailure()) return;
    }
}

TEST(AllocRegression, ListPageDropsAnEntryWhenItsPathCopyFails) {
    page_under_failures("{\"success\":true,\"data\":{\"files\":[{\"path\":\"/v/a.mkv\"}]}}",
                        "/v/a.mkv", "a.mkv");
}

TEST(AllocRegression, ListPageFallsBackToThePathNameWhenTheNameCopyFails) {
    page_under_failures(
        "{\"success\":true,\"data\":{\"files\":[{\"path\":\"/v/a.mkv\",\"name\":\"Film\"}]}}",
        "/v/a.mkv", "Film");
}

// The HTTP exchange under failures: when the library cannot keep the answer
// it got, the status says so (PROTOCOL), unlike a transport failure (NETWORK).
TEST(AllocRegression, HttpSaysWhichKindOfFailureItWas) {
    dsmpl_fake_reset();
    ASSERT_EQ(dsmpl_fake_set("GET", "http://nas:5000/x", 200, "{\"n\":1}"), RTPLG_OK);
    int protocol = 0;
    for (long k = 1;; k++) {
        dsmpl_resp r{};
        char msg[256] = "";
        ah::arm(k);
        int rc = dsmpl_http(dsmpl_io_fake(), "http://nas:5000/x", nullptr, &r, msg, sizeof msg);
        ah::disarm();
        bool reached = ah::hit();
        if (rc == RTPLG_E_PROTOCOL) {
            ++protocol;
            EXPECT_STREQ(msg, "out of memory") << "k = " << k;
        } else if (rc != RTPLG_OK) {
            EXPECT_EQ(rc, RTPLG_E_NETWORK) << "k = " << k << ": " << msg;
        }
        if (rc != RTPLG_OK) {
            EXPECT_EQ(r.body, nullptr);
        }
        dsmpl_resp_free(&r);
        if (!reached || ::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(protocol, 0);
    dsmpl_fake_reset();
}
