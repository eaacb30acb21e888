// Shared scaffolding for the session and operation tests: a transport that
// records every request URL in order and answers through the scripted fake
// transport (or through a test's own answer function), builders for the exact
// request URLs a NAS receives, and canned DSM answers.
#ifndef TEST_DIALECT_FIXTURE_H
#define TEST_DIALECT_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "dsmpl_internal.h"
#include "rtplg.h"

namespace dialect_test {

// The address as it appears in request URLs. The Dialect settings write it with a trailing slash,
// which must not lead to a double slash before webapi.
inline const std::string kBase = "http://nas:5000";
inline const std::string kWebapi = kBase + "/webapi";
// ["real_path","owner","time","size"] as it travels in a query (List
// version 2), and the comma list that version 1 reads instead.
inline const std::string kAdditional =
    "%5B%22real_path%22%2C%22owner%22%2C%22time%22%2C%22size%22%5D";
inline const std::string kAdditionalV1 = "real_path%2Cowner%2Ctime%2Csize";

// Percent-encoding of a query value: RFC 3986 unreserved bytes stay.
inline std::string enc(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string o;
    // The bytes must be unsigned: with a signed char, a byte such as 0xE4 would be negative and
    // index outside the digit table. As it is, 0xE4 gives %E4, and a space gives %20, not a plus.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            o += static_cast<char>(c);
        } else {
            o += '%';
            o += hex[c >> 4];
            o += hex[c & 15];
        }
    }
    return o;
}

// ---------------------------------------------------------------------------
// Request URLs.

inline std::string info_url(const std::string &webapi = kWebapi) {
    // The fake transport finds its answers by the whole URL, so the order and spelling of the
    // parameters in these builders are part of what the tests check.
    return webapi + "/query.cgi?api=SYNO.API.Info&version=1&method=query&query=all";
}

inline std::string login_url(const std::string &user = "u", const std::string &pw = "pw",
                             const std::string &ver = "6", const std::string &cgi = "auth.cgi",
                             const std::string &webapi = kWebapi) {
    return webapi + "/" + cgi + "?api=SYNO.API.Auth&version=" + ver +
           "&method=login&account=" + enc(user) + "&passwd=" + enc(pw) + "&format=sid";
}

inline std::string logout_url(const std::string &sid, const std::string &ver = "6",
                              const std::string &cgi = "auth.cgi") {
    return kWebapi + "/" + cgi + "?api=SYNO.API.Auth&version=" + ver + "&method=logout&_sid=" +
           enc(sid);
}

// The defaults describe the first page of the share list, with the session id that script_nas
// hands out and the List version that goes with the default nas_apis.
struct list_req {
    std::string folder;  // empty: the share list
    long long offset = 0;
    const char *pattern = nullptr;
    std::string sid = "SID1";
    std::string version = "2";
};

inline std::string list_url(const list_req &q, const std::string &webapi = kWebapi) {
    // An empty folder changes the method to list_share and also leaves folder_path out below. The
    // page size is fixed, so the second full page of a folder has offset=500&limit=500.
    std::string u = webapi + "/entry.cgi?api=SYNO.FileStation.List&version=" + q.version +
                    "&method=" +
                    (q.folder.empty() ? "list_share" : "list") +
                    "&offset=" + std::to_string(q.offset) + "&limit=500";
    if (!q.folder.empty()) u += "&folder_path=" + enc(q.folder);
    // Only a null pattern leaves the parameter out; an empty string would still add "&pattern=".
    if (q.pattern) u += "&pattern=" + enc(q.pattern);
    u += "&sort_by=name&sort_direction=asc&filetype=all&additional=" +
         (q.version == "1" ? kAdditionalV1 : kAdditional) +
         "&session=FileStation&_sid=" + enc(q.sid);
    return u;
}

inline std::string shares_url(const std::string &sid = "SID1") {
    list_req q;
    q.sid = sid;
    return list_url(q);
}

inline std::string folder_url(const std::string &folder, const char *pattern = nullptr,
                              long long offset = 0, const std::string &sid = "SID1") {
    list_req q;
    q.folder = folder;
    q.pattern = pattern;
    q.offset = offset;
    q.sid = sid;
    return list_url(q);
}

inline std::string dl_url(const std::string &path, const std::string &ver = "2",
                          const std::string &sid = "SID1", const std::string &cgi = "entry.cgi") {
    return kWebapi + "/" + cgi + "?api=SYNO.FileStation.Download&version=" + ver +
           "&method=download&path=" + enc(path) + "&mode=open&_sid=" + enc(sid);
}

inline std::string create_url(const std::string &link, const char *dest = nullptr,
                              const std::string &ver = "3", const std::string &sid = "SID1",
                              const std::string &cgi = "DownloadStation/task.cgi") {
    // The link is encoded once and its commas get no special treatment: a caller that expects
    // %252C must pass %2C.
    std::string u = kWebapi + "/" + cgi + "?api=SYNO.DownloadStation.Task&version=" + ver +
                    "&method=create&uri=" + enc(link);
    // The destination is taken as it should be sent, so the caller removes the leading slash. Null
    // leaves the parameter out, while an empty string would write it without a value.
    if (dest) u += "&destination=" + enc(dest);
    return u + "&session=DownloadStation&_sid=" + enc(sid);
}

// ---------------------------------------------------------------------------
// Answers.

struct nas_apis {
    // These defaults match the default versions and paths of the URL builders above. Change one
    // side alone and the scripted answers no longer fit the requests.
    int auth_max = 6;
    int list_max = 2;
    const char *dl_path = "entry.cgi";  // null: no SYNO.FileStation.Download
    int dl_max = 2;
    const char *task_path = "DownloadStation/task.cgi";  // null: no Download Station
    int task_max = 3;
};

inline std::string api_entry(const char *name, const char *path, int max) {
    // Name and path go into the JSON unescaped, so they must hold no quote or backslash. The same
    // goes for the session id in sid_body and the paths in entries_json.
    return std::string("\"") + name + "\":{\"maxVersion\":" + std::to_string(max) +
           ",\"minVersion\":1,\"path\":\"" + path + "\"}";
}

inline std::string info_body(const nas_apis &a = {}) {
    std::string d = api_entry("SYNO.API.Auth", "auth.cgi", a.auth_max) + "," +
                    api_entry("SYNO.FileStation.List", "entry.cgi", a.list_max);
    // The two entries before this one are always present, so each optional entry can bring its own
    // leading comma.
    if (a.dl_path) d += "," + api_entry("SYNO.FileStation.Download", a.dl_path, a.dl_max);
    if (a.task_path) d += "," + api_entry("SYNO.DownloadStation.Task", a.task_path, a.task_max);
    return "{\"data\":{" + d + "},\"success\":true}";
}

inline std::string sid_body(const std::string &sid) {
    return "{\"data\":{\"sid\":\"" + sid + "\"},\"success\":true}";
}

inline std::string fail_body(int code) {
    return "{\"error\":{\"code\":" + std::to_string(code) + "},\"success\":false}";
}

struct entry {
    std::string path;
    bool dir = false;
    long long size = 100;  // negative: no size in the answer
};

inline std::string entries_json(const std::vector<entry> &es) {
    std::string a;
    for (const entry &e : es) {
        if (!a.empty()) a += ",";
        // The name is what follows the last slash: "/v/a.mkv" gives cut 2 and "a.mkv". Without a
        // slash, npos + 1 wraps to 0 and the whole path is the name.
        const size_t cut = e.path.rfind('/');
        a += "{\"isdir\":" + std::string(e.dir ? "true" : "false") + ",\"name\":\"" +
             e.path.substr(cut + 1) + "\",\"path\":\"" + e.path + "\"";
        // A size of 0 is still written; only a negative one drops the whole additional object.
        if (e.size >= 0) a += ",\"additional\":{\"size\":" + std::to_string(e.size) + "}";
        a += "}";
    }
    return a;
}

// A list answer; total < 0 leaves "total" out.
inline std::string page_body(const std::vector<entry> &es, long long total, bool shares = false) {
    std::string d = std::string("{\"") + (shares ? "shares" : "files") + "\":[" +
                    entries_json(es) + "]";
    // The total is independent of the number of entries, so a page can announce more records than
    // it holds. The offset says 0 whichever page was requested.
    if (total >= 0) d += ",\"offset\":0,\"total\":" + std::to_string(total);
    // The first closing brace ends the data object, which the first literal of d opened.
    return "{\"data\":" + d + "},\"success\":true}";
}

// n files /<folder>/f<first>.. /<folder>/f<first+n-1>.
inline std::vector<entry> files(const std::string &folder, int first, int n) {
    std::vector<entry> v;
    // The folder is used as given, so it needs its own leading slash: files("/v", 500, 2) gives
    // /v/f500 and /v/f501.
    for (int i = 0; i < n; ++i) v.push_back({folder + "/f" + std::to_string(first + i)});
    return v;
}

inline void script(const std::string &url, int code, const std::string &body) {
    // A failed ASSERT only returns from this helper, and GoogleTest allows it only in functions
    // returning void. The calling test goes on.
    ASSERT_EQ(dsmpl_fake_set("GET", url.c_str(), code, body.c_str()), RTPLG_OK);
}

// Counts what reached the fake transport. A request that recorder::answer took is in
// recorder::urls but not in this count.
inline int calls(const std::string &url) { return dsmpl_fake_calls("GET", url.c_str()); }

// ---------------------------------------------------------------------------
// Recording transport.

struct recorder {
    std::vector<std::string> urls;
    // When set and it returns true, it answers instead of the fake transport.
    std::function<bool(const std::string &url, long long *code, std::string *body)> answer;
};

inline char *heap_copy(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

inline int rec_get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    auto *r = static_cast<recorder *>(ctx);
    // Recorded before anything answers, so a request that then fails is in the list too.
    r->urls.push_back(url);
    if (r->answer) {
        long long c = 0;
        std::string b;
        if (r->answer(url, &c, &b)) {
            *code = c;
            *body = heap_copy(b);
            return 0;
        }
    }
    const quendrel_io *f = dsmpl_io_fake();
    // The fake transport gets its own context; the ctx of this function is the recorder and would
    // mean nothing to it.
    return f->http_get(f->ctx, url, body, code, err);
}

inline int rec_post(void *ctx, const char *url, const char *b, const char *ct, char **body,
                    int64_t *code, char **err) {
    // A POST is recorded in the same list as the GETs, but the answer function is not asked: it
    // goes straight to the fake transport.
    static_cast<recorder *>(ctx)->urls.push_back(url);
    const quendrel_io *f = dsmpl_io_fake();
    return f->http_post(f->ctx, url, b, ct, body, code, err);
}

// Uses free, so the memory must come from malloc, as that of heap_copy does.
inline void rec_free(void *, void *p) { free(p); }

// ---------------------------------------------------------------------------
// Fixture: a clean fake transport and cache, one settings document, and
// helpers that run an operation inside its own session.

class Dialect : public ::testing::Test {
protected:
    recorder rec;
    quendrel_io io{&rec, rec_get, rec_post, rec_free};
    // Must start out zeroed, because use_settings frees the old settings before it parses, even on
    // its first call from SetUp.
    dsmpl_cfg cfg{};
    char msg[768];

    void SetUp() override {
        dsmpl_fake_reset();
        dsmpl_cache_clear();
        use_settings(R"({"URL":"http://nas:5000/","UserName":"u","Password":"pw"})");
    }
    void TearDown() override {
        dsmpl_cfg_free(&cfg);
        dsmpl_fake_reset();
        dsmpl_cache_clear();
    }

    void use_settings(const char *json, int creds = 1) {
        dsmpl_cfg_free(&cfg);
        char m[768];
        ASSERT_EQ(dsmpl_cfg_parse(json, creds, &cfg, m, sizeof m), RTPLG_OK) << m;
    }

    // Discovery and login of one account.
    void script_nas(const nas_apis &a = {}, const std::string &sid = "SID1",
                    const std::string &user = "u", const std::string &pw = "pw") {
        script(info_url(), 200, info_body(a));
        // The login version expected for an advertised maximum: 1 to 5 are used as they are,
        // anything else gives 6. So 3 gives "3", while 0 and 7 both give "6".
        script(login_url(user, pw, std::to_string(a.auth_max >= 1 && a.auth_max <= 5 ? a.auth_max
                                                                                       : 6)),
               200, sid_body(sid));
    }

    // Fills the buffer with a text no operation writes, so a message left unset, or left over from
    // an earlier call, cannot pass a comparison. The terminator keeps m() within the buffer.
    void poison() { memset(msg, '#', sizeof msg - 1), msg[sizeof msg - 1] = '\0'; }

    // Runs one operation inside a session, as the runner does.
    template <class Op>
    int in_session(Op op) {
        poison();
        dsmpl_sess s{};
        int rc = dsmpl_sess_open(&s, &io, &cfg, msg, sizeof msg);
        // The operation runs only if the session opened; otherwise the code from opening is
        // returned. The close below runs in both cases.
        if (rc == RTPLG_OK) rc = op(&s);
        dsmpl_sess_close(&s);
        return rc;
    }

    int list(const char *folder, std::string *doc = nullptr) {
        return in_session([&](dsmpl_sess *s) {
            dsmpl_buf b{};
            int rc = dsmpl_do_list(s, folder, &b, msg, sizeof msg);
            // On failure doc keeps its old content here, unlike in collect, which empties it.
            if (rc == RTPLG_OK && doc) *doc = b.p ? b.p : "";
            dsmpl_buf_free(&b);
            return rc;
        });
    }

    // The records of an items document.
    static size_t records(const std::string &doc) {
        size_t n = 0;
        for (size_t at = 0; (at = doc.find("\"kind\":", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    int stream(const char *path, std::string *doc) {
        return in_session([&](dsmpl_sess *s) { return collect(doc, [&](dsmpl_buf *b) {
            return dsmpl_do_stream(s, path, b, msg, sizeof msg);
        }); });
    }

    int download(const char *link, const char *dest, std::string *doc) {
        return in_session([&](dsmpl_sess *s) { return collect(doc, [&](dsmpl_buf *b) {
            return dsmpl_do_download(s, link, dest, b, msg, sizeof msg);
        }); });
    }

    int validate(const char *id, std::string *doc) {
        // Validation gets the transport and settings directly instead of a session, so in_session
        // does not prepare the message buffer for it.
        poison();
        return collect(doc, [&](dsmpl_buf *b) {
            return dsmpl_do_validate(&io, &cfg, id, b, msg, sizeof msg);
        });
    }

    template <class Fn>
    static int collect(std::string *doc, Fn fn) {
        dsmpl_buf b{};
        int rc = fn(&b);
        // The text is copied before the buffer is freed. After a failure, doc is emptied so that
        // no earlier result can be mistaken for this one.
        if (doc) *doc = rc == RTPLG_OK && b.p ? b.p : "";
        dsmpl_buf_free(&b);
        return rc;
    }

    std::string m() const { return msg; }
};

// Calls through the flat exports with the fake transport selected, against a
// NAS that answers discovery and the login of kFlatSettings.
constexpr char kFlatSettings[] =
    R"({"URL":"http://nas:5000","UserName":"u","Password":"secret-pw"})";

class FlatCalls : public ::testing::Test {
protected:
    char out[4096];

    void SetUp() override {
        dsmpl_fake_reset();
        dsmpl_cache_clear();
        ASSERT_EQ(dsmpl_use_fake(), RTPLG_OK);
        script(info_url(), 200, info_body());
        // The password has to be that of kFlatSettings, since it is part of the login URL by which
        // the answer is found.
        script(login_url("u", "secret-pw"), 200, sid_body("SID1"));
        // Unlike poison, this leaves no terminator, so out is a string only once a call has
        // written one.
        memset(out, '#', sizeof out);
    }
    void TearDown() override {
        // The write permission and the selected transport outlive a test, so both are put back for
        // the next one.
        dsmpl_allow_writes(0);
        dsmpl_set_io(nullptr);
        dsmpl_fake_reset();
        dsmpl_cache_clear();
    }
};

}  // namespace dialect_test

#endif  // TEST_DIALECT_FIXTURE_H
