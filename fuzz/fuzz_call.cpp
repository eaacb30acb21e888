// Fuzz target: whole calls of dsmpl_list, dsmpl_stream_url, dsmpl_download and
// dsmpl_validate against the fake transport.
//
// Input: fields separated by the byte 0x1F:
//   0 control bytes (see below)      6 login body ("" = built from field 7)
//   1 address (or raw settings)      7 session id suffix
//   2 user name                      8 list page at offset 0
//   3 password suffix                9 list page at any other offset
//   4 folder / entry / config        10 task create answer
//   5 API-info body                  11 logout answer
// In an answer given with a status other than 2xx (the login's aside), some
// control bytes stand for echoes of a secret: see decode().
// Control bytes: c0 operation and settings form, c1 output capacity, c2..c7
// HTTP code or transport failure for each kind of request, c8 options.
//
// The routes are learned: each call is made, the URL it sent last is read back
// from the fake transport, and when that URL has no route yet, it is scripted
// with the answer for its kind and the call is made again (at most 10 calls).
// The session-id cache carries over from call to call, so later calls take
// the cached id, and with option bit 0 the cached id is then declared dead so
// that the renewal runs. Every call's outcome is checked.
#include <set>
#include <string>
#include <vector>

#include "fuzz_common.h"

#include "dsmpl_internal.h"

namespace {

enum kind { k_info, k_login, k_list1, k_list2, k_create, k_logout, k_kinds };

constexpr long long k_codes[16] = {200, 200, 200, 200, 401, 403, 404, 410,
                                   429, 500, 302, -1,  408, 503, 204, 200};

constexpr const char *k_refusal =
    "{\"error\":\"SYNOLOGY writes are not allowed (call dsmpl_allow_writes(1))\"}";

struct input {
    unsigned char c[9] = {};
    std::string addr, user, pw, arg, body[k_kinds], sid1, sid2;
    std::string settings;
    int op = 0;
    bool null_arg = false, table = false, renew = false, forget_each = false;
    int cap = 0;
    bool check_pw = false, check_sid = false, all_utf8 = false;
    std::string others; // every input text but the password, before the echoes
    bool echo_sid = false; // an answer echoes the first session id
    bool echo_form[(int)ref::foreign::count] = {}; // an answer echoes that spelling
    bool echo_sid_form = false; // an answer echoes the first id as %XX for every byte
};

bool sid_char(char c) {
    return isalnum((unsigned char)c) || c == ',' || c == '-' || c == '.' || c == ':' || c == '_';
}

std::string login_body(const std::string &sid) {
    return "{\"success\":true,\"data\":{\"sid\":" + fz::json_str(sid) + "}}";
}

bool plain_secret(const std::string &s) {
    for (unsigned char ch : s)
        if (ch < 0x20 || ch >= 0x7F || ch == '*' || ch == '\\' || ch == '"') return false;
    return true;
}

void decode(const uint8_t *data, size_t size, input &in) {
    fz::fields f(data, size, "\x1f", 12);
    std::string ctl = f.get(0);
    for (size_t i = 0; i < sizeof in.c && i < ctl.size(); i++) in.c[i] = (unsigned char)ctl[i];
    in.op = in.c[0] & 3;
    int mode = (in.c[0] >> 2) & 3;
    bool writes = in.c[0] & 16, with_id = in.c[0] & 32;
    in.table = in.c[0] & 64;
    in.null_arg = in.c[0] & 128;
    static const int caps[8] = {0, 16, 73, 256, 4096, 65536, 72, 1 << 20};
    in.cap = caps[in.c[1] & 7];
    in.renew = in.c[8] & 1;
    in.forget_each = in.c[8] & 2;

    in.addr = f.get(1);
    in.user = f.get(2);
    in.pw = "S3cr" + f.get(3);
    in.arg = f.get(4);
    in.body[k_info] = f.get(5);
    std::string suffix = f.get(7);
    std::string clean;
    for (char ch : suffix)
        if (sid_char(ch)) clean += ch;
    in.sid1 = "Sd9Q" + clean;
    in.sid2 = "Sd9Q" + clean + "R2";
    if (f.has(6) && !f.f[6].empty()) {
        // A login answer of the input's own: its id, if it has one, is the
        // first id.
        in.body[k_login] = f.get(6);
        fz::doc d(in.body[k_login]);
        yyjson_val *v = yyjson_obj_get(yyjson_obj_get(d.root(), "data"), "sid");
        in.sid1 = yyjson_is_str(v) ? yyjson_get_str(v) : "";
        in.sid2 = in.sid1 + "R2";
    } else {
        in.body[k_login] = login_body(in.sid1);
    }
    in.body[k_list1] = f.get(8);
    in.body[k_list2] = f.get(9);
    in.body[k_create] = f.get(10);
    in.body[k_logout] = f.get(11);

    if (mode == 2) {
        in.settings = in.addr;
    } else {
        std::string s = "{";
        if (mode == 0) s += "\"FullUrl\":" + fz::json_str(in.addr);
        if (mode == 3) s += "\"URL\":" + fz::json_str(in.addr);
        if (mode == 1) {
            s += "\"Host\":" + fz::json_str(in.addr);
            if (in.c[8] & 4) s += ",\"Port\":" + std::to_string(1 + (in.c[8] >> 3) * 2000);
            if (in.c[8] & 8) s += ",\"UseHttps\":true";
        }
        if (!in.user.empty() || !(in.c[8] & 0x80)) s += ",\"UserName\":" + fz::json_str(in.user);
        s += ",\"Password\":" + fz::json_str(in.pw);
        if (with_id) s += ",\"ID\":\"conn-7\"";
        s += ",\"RuntimeType\":\"SYNOLOGY\"}";
        in.settings = s;
    }
    dsmpl_allow_writes(writes ? 1 : 0);

    // The secrets are recognisable by their markers as long as no other input
    // carries the marker.
    std::string others = in.addr + in.user + in.arg;
    for (int k = 0; k < k_kinds; k++)
        if (k != k_login) others += in.body[k];
    in.check_pw = mode != 2 && plain_secret(in.pw) && !fz::contains(others, "S3cr");
    // The id counts as handed out only by a login answered with a 2xx status
    // (a failed login's body is the NAS's own text, quoted as such).
    long long lc = k_codes[in.c[2 + k_login] & 15];
    in.check_sid = lc >= 200 && lc <= 299 && !fz::contains(others, "Sd9Q") &&
                   !fz::contains(in.pw, "Sd9Q") &&
                   !fz::contains(in.user, "Sd9Q");
    // Echoes: in the answers that are not a success (the login's aside),
    // which the library quotes but never turns into a document, the byte
    // 0x1E stands for the password, 0x1D for its percent-encoded form and
    // 0x1C for the first session id (where the request carries one), as a
    // NAS that quotes the request would send them; the bytes 0x14 to 0x1B
    // stand for the password in the spellings the library never writes
    // (ref::foreign, in its order) and 0x13 for the first session id as %XX
    // for every byte, as a NAS's own software may write them.
    // (The login's own answer is taken as it is: it holds the first id.)
    in.others = others + in.body[k_login];
    for (int k = 0; k < k_kinds; k++) {
        const long long code = k_codes[in.c[2 + k] & 15];
        if (k == k_login || (code >= 200 && code <= 299)) continue;
        // (Only a request that carries the id can have it echoed.)
        const bool with_session = k == k_list1 || k == k_list2 || k == k_create;
        std::string e;
        for (char ch : in.body[k]) {
            if (ch == '\x1e') e += in.pw;
            else if (ch == '\x1d') e += fz::pct(in.pw);
            else if (ch == '\x1c' && with_session) e += in.sid1, in.echo_sid = true;
            else if (ch >= '\x14' && ch <= '\x1b') {
                const int f = ch - '\x14';
                e += ref::foreign_form(in.pw, (ref::foreign)f);
                in.echo_form[f] = true;
            } else if (ch == '\x13' && with_session) {
                e += ref::foreign_form(in.sid1, ref::foreign::pct_all);
                in.echo_sid = in.echo_sid_form = true;
            } else e += ch;
        }
        in.body[k] = e;
    }
    in.all_utf8 = fz::utf8_valid(in.settings) && fz::utf8_valid(in.arg);
    for (auto &b : in.body) in.all_utf8 = in.all_utf8 && fz::utf8_valid(b);
}

// The session id is the last parameter of every authenticated request.
bool has_sid(const std::string &url, const std::string &sid) {
    std::string tail = "&_sid=" + fz::pct(sid);
    return !sid.empty() && url.size() >= tail.size() &&
           url.compare(url.size() - tail.size(), tail.size(), tail) == 0;
}

int kind_of(const std::string &url) {
    if (fz::contains(url, "api=SYNO.API.Info&")) return k_info;
    if (fz::contains(url, "&method=login&")) return k_login;
    if (fz::contains(url, "&method=logout&")) return k_logout;
    if (fz::contains(url, "api=SYNO.DownloadStation.Task&")) return k_create;
    if (fz::contains(url, "api=SYNO.FileStation.List&"))
        return fz::contains(url, "&offset=0&") ? k_list1 : k_list2;
    return -1;
}

void script(const input &in, const std::string &url, int k, const std::string &body) {
    long long code = k_codes[in.c[2 + k] & 15];
    int rc;
    if (code < 0) {
        rc = dsmpl_fake_fail("GET", url.c_str(),
                             (in.c[2 + k] & 16) ? nullptr : "connection reset\r\nby peer");
    } else {
        rc = dsmpl_fake_set("GET", url.c_str(), (int)code, body.c_str());
    }
    FZ_CHECK(rc == RTPLG_OK, "scripting failed: %d", rc);
}

// Checks one call's outcome: status, caller buffer, slots, secrets, UTF-8.
void check_call(const input &in, int rc, const char *out, const std::string &sid) {
    // Ids that carry the marker are checked; the marker is in no other input.
    std::string ids[2];
    int nids = 0;
    // (An echoed id counts only while it is the id in use: a call that
    // never saw the first id cannot mask its echo.)
    for (const std::string *s : {&in.sid1, &in.sid2})
        if (in.check_sid && s->size() >= 4 && s->compare(0, 4, "Sd9Q") == 0 && plain_secret(*s) &&
            (!in.echo_sid || *s == sid))
            ids[nids++] = *s;
    FZ_CHECK(fz::known_status(rc), "status %d", rc);
    std::string err = dsmpl_last_error(), res = dsmpl_result_json();
    bool usable = out && in.cap > 0;
    std::string got = usable ? std::string(out, strnlen(out, (size_t)in.cap)) : "";
    if (usable) FZ_CHECK(got.size() < (size_t)in.cap, "buffer not terminated");

    if (rc == RTPLG_OK || (rc == RTPLG_E_BUFFER && !res.empty())) {
        FZ_CHECK(!res.empty() && fz::json_valid(res), "result is not JSON: %.300s", res.c_str());
        if (rc == RTPLG_OK) {
            FZ_CHECK(err.empty(), "error slot after success: %s", err.c_str());
            if (usable) FZ_CHECK(got == res, "buffer differs from the result slot");
        } else {
            FZ_CHECK(err == "output buffer too small", "error slot: %s", err.c_str());
            FZ_CHECK(!usable || got.empty(), "too small buffer not emptied");
        }
        fz::doc d(res);
        yyjson_val *r = d.root();
        FZ_CHECK(yyjson_is_obj(r), "result not an object");
        switch (in.op) {
        case 0:
            FZ_CHECK(yyjson_is_arr(yyjson_obj_get(r, "items")) && yyjson_obj_size(r) == 1,
                     "list result: %.300s", res.c_str());
            break;
        case 1: {
            yyjson_val *u = yyjson_obj_get(r, "url");
            FZ_CHECK(yyjson_is_str(u) && yyjson_obj_size(r) == 5 &&
                         yyjson_get_bool(yyjson_obj_get(r, "range")),
                     "stream result: %.300s", res.c_str());
            std::string url = yyjson_get_str(u);
            FZ_CHECK(url.size() > fz::pct(sid).size() + 6 &&
                         url.compare(url.size() - fz::pct(sid).size() - 6, std::string::npos,
                                     "&_sid=" + fz::pct(sid)) == 0,
                     "stream URL %s does not end in the session id %s", url.c_str(), sid.c_str());
            break;
        }
        case 2: {
            // The first task id twice and all of them in "tasks"; an answer
            // without ids gives null and an empty list.
            yyjson_val *t = yyjson_obj_get(r, "tasks");
            yyjson_val *first = yyjson_arr_get_first(t);
            bool none = yyjson_arr_size(t) == 0;
            FZ_CHECK(yyjson_is_arr(t) && yyjson_obj_size(r) == 6 &&
                         (none ? yyjson_is_null(yyjson_obj_get(r, "task")) &&
                                     yyjson_is_null(yyjson_obj_get(r, "InstantURL"))
                               : yyjson_equals(yyjson_obj_get(r, "task"), first) &&
                                     yyjson_equals(yyjson_obj_get(r, "InstantURL"), first)),
                     "download result: %.300s", res.c_str());
            break;
        }
        case 3:
            FZ_CHECK(yyjson_is_str(yyjson_obj_get(r, "URL")) &&
                         (yyjson_obj_size(r) == 1 || yyjson_obj_size(r) == 2),
                     "check result: %.300s", res.c_str());
            break;
        }
    } else {
        FZ_CHECK(res.empty(), "result slot after failure %d: %.200s", rc, res.c_str());
        // (The message may be empty: DSM codes 400 to 407 map to a status
        // without one.)
        if (rc == RTPLG_E_REFUSED_WRITE) {
            FZ_CHECK(err == "SYNOLOGY writes are not allowed (call dsmpl_allow_writes(1))",
                     "refusal message %s", err.c_str());
            if (usable) FZ_CHECK(got == (in.cap >= 73 ? k_refusal : ""), "refusal document");
        } else if (usable) {
            std::string doc = "{\"error\":" + fz::json_str(err) + "}";
            bool untouched = out[0] == 'Q';
            bool keeps = in.op == 2 && (rc == RTPLG_E_CONFIG || rc == RTPLG_E_NOTSUPPORTED);
            if (doc.size() + 1 <= (size_t)in.cap && !(keeps && untouched)) {
                fz::check_error_doc(got, err);
            } else if (!(keeps && untouched)) {
                FZ_CHECK(got.empty(), "error document that does not fit: %s", got.c_str());
            }
        }
    }

    // Secrets: never in a message, never in a document other than a stream
    // result.
    if (in.check_pw) {
        FZ_CHECK(!fz::contains(err, in.pw), "password in the message: %s", err.c_str());
        FZ_CHECK(!fz::contains(got, in.pw) || (in.op == 1 && rc == RTPLG_OK),
                 "password in the buffer: %.300s", got.c_str());
        FZ_CHECK(!fz::contains(res, in.pw) || in.op == 1, "password in the result");
    }
    // Not even a piece: no 6 bytes of a secret (4 of a shorter one) that
    // start inside its marker, where no other input supplies them.
    auto no_piece = [&](const std::string &secret, const char *what) {
        const size_t k = secret.size() >= 6 ? 6 : 4;
        for (size_t i = 0; i < 2 && i + k <= secret.size(); i++) {
            const std::string f = secret.substr(i, k);
            if (fz::contains(in.others, f) || fz::contains(in.user, f)) continue;
            FZ_CHECK(!fz::contains(err, f), "piece of the %s in the message: %s", what,
                     err.c_str());
            FZ_CHECK(!fz::contains(got, f) || (in.op == 1 && rc == RTPLG_OK),
                     "piece of the %s in the buffer: %.300s", what, got.c_str());
            FZ_CHECK(!fz::contains(res, f) || in.op == 1, "piece of the %s in the result", what);
        }
    };
    if (in.check_pw) {
        no_piece(in.pw, "password");
        no_piece(fz::pct(in.pw), "encoded password");
        for (int f = 0; f < (int)ref::foreign::count; f++)
            if (in.echo_form[f])
                no_piece(ref::foreign_form(in.pw, (ref::foreign)f), ref::k_foreign_names[f]);
    }
    for (int i = 0; i < nids; i++) no_piece(ids[i], "session id");
    for (int i = 0; i < nids && in.echo_sid_form; i++)
        no_piece(ref::foreign_form(ids[i], ref::foreign::pct_all), "session id as %XX");
    for (int i = 0; i < nids; i++) {
        const std::string &id = ids[i];
        FZ_CHECK(!fz::contains(err, id), "session id in the message: %s", err.c_str());
        FZ_CHECK(!fz::contains(got, id) || (in.op == 1 && rc == RTPLG_OK),
                 "session id in the buffer: %.300s", got.c_str());
        FZ_CHECK(!fz::contains(res, id) || in.op == 1, "session id in the result");
    }
    if (in.all_utf8) {
        FZ_CHECK(fz::utf8_valid(err), "message is not UTF-8");
        FZ_CHECK(fz::utf8_valid(res), "result is not UTF-8");
        FZ_CHECK(fz::utf8_valid(got), "buffer is not UTF-8");
        if (!got.empty()) FZ_CHECK(fz::json_valid(got), "buffer is not JSON: %.300s", got.c_str());
    }
}

int call(const input &in, char *out) {
    const char *arg = in.null_arg ? nullptr : in.arg.c_str();
    const char *s = in.settings.c_str();
    int cap = out ? in.cap : 0;
    if (in.table) {
        const rtplg_handler *h = rtplg_get();
        const quendrel_io *io = dsmpl_io_fake();
        switch (in.op) {
        case 0: return h->list(io, s, arg, out, cap);
        case 1: return h->stream_url(io, s, arg, out, cap);
        case 2: return h->download(io, s, arg, out, cap);
        default: return h->validate(io, s, out, cap);
        }
    }
    switch (in.op) {
    case 0: return dsmpl_list(s, arg, out, cap);
    case 1: return dsmpl_stream_url(s, arg, out, cap);
    case 2: return dsmpl_download(s, arg, out, cap);
    default: return dsmpl_validate(s, out, cap);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in;
    decode(data, size, in);
    dsmpl_fake_reset();
    dsmpl_forget_tokens();
    dsmpl_use_fake();

    std::set<std::string> scripted;
    std::vector<char> buf(in.cap > 0 ? (size_t)in.cap : 1);
    std::string sid = in.sid1; // the id the NAS currently hands out
    int phase = 0;
    for (int iter = 0; iter < 10; iter++) {
        if (in.forget_each) dsmpl_forget_tokens();
        char *out = in.cap > 0 ? buf.data() : nullptr;
        if (out) memset(out, 'Q', buf.size());
        int rc = call(in, out);
        check_call(in, rc, out, sid);

        bool changed = false;
        std::string url = dsmpl_fake_last_url();
        if (!url.empty() && !scripted.count(url)) {
            int k = kind_of(url);
            if (k >= 0) {
                script(in, url, k, k == k_login && phase ? login_body(in.sid2) : in.body[k]);
                scripted.insert(url);
                changed = true;
            }
        }
        // Once a request with the first id got its answer, that id dies: its
        // routes answer "SID not found" (or HTTP 401) and new logins get the
        // second id.
        if (in.renew && phase == 0) {
            bool used = false;
            for (const auto &u : scripted)
                if (has_sid(u, in.sid1) && dsmpl_fake_calls("GET", u.c_str()) > 0)
                    used = true;
            if (used) {
                for (const auto &u : scripted) {
                    if (has_sid(u, in.sid1)) {
                        int rc2 = (in.c[8] & 0x40)
                                      ? dsmpl_fake_set("GET", u.c_str(), 401, "")
                                      : dsmpl_fake_set("GET", u.c_str(), 200,
                                                       "{\"success\":false,\"error\":{\"code\":119}}");
                        FZ_CHECK(rc2 == RTPLG_OK, "scripting failed");
                    } else if (kind_of(u) == k_login) {
                        script(in, u, k_login, login_body(in.sid2));
                    }
                }
                phase = 1;
                sid = in.sid2;
                changed = true;
            }
        }
        if (!changed) break;
    }
    dsmpl_fake_reset();
    dsmpl_forget_tokens();
    dsmpl_allow_writes(0);
    return 0;
}
