// dsmpl_wire.cpp - reading DSM answers: the envelope, the one table of DSM
// error codes (status, text and what a code says about the session or the
// login) and the mapping of HTTP statuses, and the API-info, login and
// task-create answers. List pages are read in dsmpl_list.
//
// The reading rules shared by every reader are written in dsmpl_json.h.
#include <stdio.h>
#include <string.h>

#include "dsmpl_internal.h"
#include "dsmpl_json.h"

namespace {

using namespace dsmpl_json;

// ---------------------------------------------------------------------------
// DSM error codes: what each means to the API that answered it.

// The APIs whose codes 400 and up have meanings of their own. `other` is any
// API but those two; `any` is every API.
enum class api_kind : unsigned char { auth, task, other, any };

api_kind kind_of(const char *api_name) {
    if (api_name && strcmp(api_name, "SYNO.API.Auth") == 0) return api_kind::auth;
    if (api_name && strcmp(api_name, "SYNO.DownloadStation.Task") == 0) return api_kind::task;
    return api_kind::other;
}

constexpr const char k_syno_fmt[] = "SYNO error %d (%s)";
constexpr const char k_two_step_fmt[] =
    "2FA required: SYNO.API.Auth answered %d (%s); give the current code as OtpCode";

// What a code says beyond its status (dsmpl_code_flags).
constexpr unsigned k_gone = DSMPL_CODE_SESSION_GONE;
constexpr unsigned k_gone_if_first = DSMPL_CODE_SESSION_GONE | DSMPL_CODE_GONE_IF_FIRST;
constexpr unsigned k_refused = DSMPL_CODE_LOGIN_REFUSED;
constexpr unsigned k_inner = DSMPL_CODE_INNER;

constexpr const char k_busy[] = "network unstable or system busy";

// One meaning of a code; `fmt` takes the code and the text.
struct syno_row {
    int code;
    api_kind api;
    int status;
    unsigned flags;
    const char *text;
    const char *fmt = k_syno_fmt;
};

// The texts of the vendor's guides (the common codes, File Station,
// Download Station and the login API). The first row of the code whose API
// matches counts; a code without a row is PROTOCOL with the generic text.
// The fourth column says what the code tells beyond its status: a session id
// the NAS no longer accepts (for every API; 105 only on the id a call
// started with), a login the NAS refused on the credentials themselves
// (remembered for a while, not sent again), or an answer whose `errors`
// member carries the code that caused it (named in the message).
constexpr syno_row k_syno[] = {
    {100, api_kind::any, RTPLG_E_PROTOCOL, 0, "Unknown error"},
    {101, api_kind::any, RTPLG_E_PROTOCOL, 0, "No parameter of API, method or version"},
    {102, api_kind::any, RTPLG_E_PROTOCOL, 0, "The requested API does not exist"},
    {103, api_kind::any, RTPLG_E_PROTOCOL, 0, "The requested method does not exist"},
    {104, api_kind::any, RTPLG_E_PROTOCOL, 0,
     "The requested version does not support the functionality"},
    {105, api_kind::any, RTPLG_E_AUTH, k_gone_if_first,
     "The logged in session does not have permission"},
    {106, api_kind::any, RTPLG_E_AUTH, k_gone, "Session timeout"},
    {107, api_kind::any, RTPLG_E_AUTH, k_gone, "Session interrupted by duplicate login"},
    {108, api_kind::any, RTPLG_E_PROTOCOL, 0, "Failed to upload the file"},
    {109, api_kind::any, RTPLG_E_PROTOCOL, 0, k_busy},
    {110, api_kind::any, RTPLG_E_PROTOCOL, 0, k_busy},
    {111, api_kind::any, RTPLG_E_PROTOCOL, 0, k_busy},
    {114, api_kind::any, RTPLG_E_PROTOCOL, 0, "Lost parameters for this API"},
    {117, api_kind::any, RTPLG_E_NETWORK, 0, k_busy},
    {118, api_kind::any, RTPLG_E_PROTOCOL, 0, k_busy},
    {119, api_kind::any, RTPLG_E_AUTH, k_gone, "SID not found"},
    {150, api_kind::any, RTPLG_E_AUTH, k_gone, "request source IP does not match the login IP"},
    {160, api_kind::any, RTPLG_E_AUTH, 0, "insufficient application privilege"},

    {400, api_kind::auth, RTPLG_E_AUTH, k_refused, "No such account or incorrect password"},
    {400, api_kind::task, RTPLG_E_PROTOCOL, 0, "File upload failed"},
    {400, api_kind::other, RTPLG_E_NOTFOUND, 0, "Invalid parameter of file operation"},
    {401, api_kind::auth, RTPLG_E_AUTH, k_refused, "Disabled account"},
    {401, api_kind::task, RTPLG_E_RATE, 0, "Max number of tasks reached"},
    {401, api_kind::other, RTPLG_E_AUTH, 0, "Unknown error of file operation"},
    {402, api_kind::auth, RTPLG_E_AUTH, k_refused, "Permission denied"},
    {402, api_kind::task, RTPLG_E_AUTH, 0, "Destination denied"},
    {402, api_kind::other, RTPLG_E_RATE, 0, "System is too busy"},
    {403, api_kind::auth, RTPLG_E_AUTH, 0, "2-step verification code required", k_two_step_fmt},
    {403, api_kind::task, RTPLG_E_NOTFOUND, 0, "Destination does not exist"},
    {403, api_kind::other, RTPLG_E_AUTH, 0, "Invalid user does this file operation"},
    {404, api_kind::auth, RTPLG_E_AUTH, k_refused,
     "Failed to authenticate 2-step verification code", k_two_step_fmt},
    {404, api_kind::task, RTPLG_E_NOTFOUND, 0, "Invalid task id"},
    {404, api_kind::other, RTPLG_E_AUTH, 0, "Invalid group does this file operation"},
    // The login API documents no 405: it is an unknown code there.
    {405, api_kind::task, RTPLG_E_PROTOCOL, 0, "Invalid task action"},
    {405, api_kind::other, RTPLG_E_AUTH, 0, "Invalid user and group does this file operation"},
    {406, api_kind::auth, RTPLG_E_AUTH, k_refused,
     "2-step verification must be set up for this account"},
    {406, api_kind::task, RTPLG_E_CONFIG, 0, "No default destination"},
    {406, api_kind::other, RTPLG_E_AUTH, 0,
     "Can't get user/group information from the account server"},
    {407, api_kind::auth, RTPLG_E_RATE, k_refused, "Blocked IP source"},
    {407, api_kind::task, RTPLG_E_PROTOCOL, 0, "Set destination failed"},
    {407, api_kind::other, RTPLG_E_AUTH, 0, "Operation not permitted"},
    {408, api_kind::auth, RTPLG_E_AUTH, k_refused, "Expired password cannot be changed"},
    {408, api_kind::task, RTPLG_E_NOTFOUND, 0, "File does not exist"},
    {408, api_kind::any, RTPLG_E_NOTFOUND, 0, "No such file or directory"},
    {409, api_kind::auth, RTPLG_E_AUTH, k_refused, "Password expired"},
    {409, api_kind::any, RTPLG_E_PROTOCOL, 0, "Non-supported file system"},
    {410, api_kind::auth, RTPLG_E_AUTH, k_refused, "Password must be changed"},
    {410, api_kind::any, RTPLG_E_PROTOCOL, 0,
     "Failed to connect internet-based file system (e.g., CIFS)"},
    {411, api_kind::any, RTPLG_E_PROTOCOL, 0, "Read-only file system"},
    {412, api_kind::any, RTPLG_E_PROTOCOL, 0, "Filename too long in the non-encrypted file system"},
    {413, api_kind::any, RTPLG_E_PROTOCOL, 0, "Filename too long in the encrypted file system"},
    {414, api_kind::any, RTPLG_E_PROTOCOL, 0, "File already exists"},
    {415, api_kind::any, RTPLG_E_PROTOCOL, 0, "Disk quota exceeded"},
    {416, api_kind::any, RTPLG_E_PROTOCOL, 0, "No space left on device"},
    {417, api_kind::any, RTPLG_E_PROTOCOL, 0, "Input/output error"},
    {418, api_kind::any, RTPLG_E_PROTOCOL, 0, "Illegal name or path"},
    {419, api_kind::any, RTPLG_E_PROTOCOL, 0, "Illegal file name"},
    {420, api_kind::any, RTPLG_E_PROTOCOL, 0, "Illegal file name on FAT file system"},
    {421, api_kind::any, RTPLG_E_PROTOCOL, 0, "Device or resource busy"},
    {599, api_kind::any, RTPLG_E_NOTFOUND, 0, "No such task of the file operation"},
    {1100, api_kind::any, RTPLG_E_PROTOCOL, k_inner, "Failed to create a folder"},
};

constexpr syno_row k_syno_unknown = {0, api_kind::any, RTPLG_E_PROTOCOL, 0, "Synology error"};

const syno_row &syno_lookup(int code, api_kind k) {
    for (const syno_row &r : k_syno)
        if (r.code == code && (r.api == k || r.api == api_kind::any)) return r;
    return k_syno_unknown;
}

// The first code of an error's `errors` array (the cause of a code such as
// 1100), or 0 when it has none: only the low 32 bits count, and a code that
// is not positive is none.
int inner_code(yyjson_val *error) {
    yyjson_val *c = member(yyjson_arr_get_first(member(error, "errors")), "code");
    const int got = yyjson_is_int(c) ? static_cast<int>(static_cast<uint32_t>(int_bits(c))) : 0;
    return got > 0 ? got : 0;
}

// Writes the message of a code (and of its cause, when the row names one
// and `inner` is not 0) and returns its status.
int say_syno(int code, int inner, api_kind k, char *msg, size_t mn) {
    const syno_row &r = syno_lookup(code, k);
    if (inner && (r.flags & k_inner))
        dsmpl_say(msg, mn, "SYNO error %d (%s; inner error %d: %s)", code, r.text, inner,
                  syno_lookup(inner, k).text);
    else
        dsmpl_say(msg, mn, r.fmt, code, r.text);
    return r.status;
}

// nginx's answer to plain HTTP sent to an HTTPS port (its HTTP 400 page).
constexpr char k_plain_to_https[] = "The plain HTTP request was sent to HTTPS port";

// ---------------------------------------------------------------------------
// Answer fields.

// A fresh copy of a non-empty string member, or null (also when the copy
// cannot be allocated).
char *str_of(yyjson_val *o, const char *k) {
    size_t n = 0;
    const char *s = text_of(member(o, k), &n);
    return s ? dsmpl_strndup(s, n) : nullptr;
}

// A fresh copy of the API's path (null when the API is absent, has no
// non-empty path, or the copy fails) and its highest version.
char *api_desc(yyjson_val *root, const char *api, int *maxv) {
    yyjson_val *e = member(root, api);
    if (maxv) *maxv = static_cast<int>(static_cast<uint32_t>(num_of(e, "maxVersion", 0)));
    return str_of(e, "path");
}

// Whether the API is listed with a usable path (tells a failed copy from an
// absent API).
bool api_listed(yyjson_val *root, const char *api) {
    size_t n = 0;
    return text_of(member(member(root, api), "path"), &n) != nullptr;
}

// The characters of a session id: ASCII digits and letters and , - . : _
constexpr bool sid_byte_ok(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           c == ',' || c == '-' || c == '.' || c == ':' || c == '_';
}

constexpr size_t k_sid_max = 256;
constexpr size_t k_token_max = 1024;

// The device token of a login answer's `data`: did, else device_id; an
// empty text (or one of unusable size) is no token. -1 when the copy failed.
[[nodiscard]] int token_of(yyjson_val *data, char **out) {
    *out = nullptr;
    for (const char *k : {"did", "device_id"}) {
        yyjson_val *v = member(data, k);
        size_t n = 0;
        if (!text_of(v, &n)) continue;
        if (n > k_token_max) return 0;
        *out = dsmpl_strndup(unsafe_yyjson_get_str(v), n);
        return *out ? 0 : -1;
    }
    return 0;
}

// A copy of a secret text, wiped when the scope ends unless handed out.
struct secret_copy {
    char *p;
    ~secret_copy() { dsmpl_free_secret(p); }
};

// Appends a task id (a non-empty string; anything else is passed over),
// after a comma unless it is the first.
int take_id(yyjson_val *v, dsmpl_buf *ids, size_t *first_n, char *msg, size_t mn) {
    size_t n = 0;
    const char *id = text_of(v, &n);
    if (!id) return 0;
    const size_t from = ids->n;
    if ((*first_n && dsmpl_buf_add(ids, ",", 1) != 0) || dsmpl_buf_json_str(ids, id) != 0)
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    if (!*first_n) *first_n = ids->n - from;
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Reading, the envelope and status mapping.

// The body is only read: without YYJSON_READ_INSITU yyjson copies what it
// keeps, so casting away const is safe.
yyjson_doc *dsmpl_read(const char *body, size_t len, yyjson_read_flag more) {
    if (!body) return nullptr;
    return yyjson_read_opts(const_cast<char *>(body), len, more, nullptr, nullptr);
}

yyjson_doc *dsmpl_read_own(char *body, size_t len, yyjson_read_flag more) {
    if (!body) return nullptr;
    return yyjson_read_opts(body, len, YYJSON_READ_INSITU | more, nullptr, nullptr);
}

int dsmpl_envelope(yyjson_doc *doc, const char *api, yyjson_val **data, int *code, char *msg,
                   size_t mn) {
    if (data) *data = nullptr;
    if (code) *code = 0;
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        say_text(msg, mn, "the answer is not a JSON object");
        return RTPLG_E_PROTOCOL;
    }
    // The code is read before success is judged: a successful answer that
    // carries an error object reports its code too. Its low 32 bits count.
    yyjson_val *c = member(member(root, "error"), "code");
    const int got = yyjson_is_int(c) ? static_cast<int>(static_cast<uint32_t>(int_bits(c))) : 0;
    if (code) *code = got;
    if (is_true(root, "success")) {
        if (data) *data = member(root, "data");
        return RTPLG_OK;
    }
    // A negative (or zero) error.code counts as no code at all.
    if (got > 0) return say_syno(got, inner_code(member(root, "error")), kind_of(api), msg, mn);
    say_text(msg, mn, "the answer says success:false with no error code");
    return RTPLG_E_PROTOCOL;
}

int dsmpl_map_status(long long code, int not_found_code) {
    if (code >= 200 && code <= 299) return RTPLG_OK;
    if (code == 401 || code == 403) return RTPLG_E_AUTH;
    if (code == 404 || code == 410) return not_found_code;
    if (code == 429) return RTPLG_E_RATE;
    if (code >= 500) return RTPLG_E_NETWORK;
    if (code == 0 || code == 408) return RTPLG_E_NETWORK;
    return RTPLG_E_PROTOCOL;
}

int dsmpl_map_syno(int code, const char *api_name, char *msg, size_t mn) {
    return say_syno(code, 0, kind_of(api_name), msg, mn);
}

int dsmpl_envelope_at(yyjson_doc *doc, const char *api, const char *url, yyjson_val **data,
                      int *code, char *msg, size_t mn) {
    if (yyjson_is_obj(yyjson_doc_get_root(doc)))
        return dsmpl_envelope(doc, api, data, code, msg, mn);
    if (data) *data = nullptr;
    if (code) *code = 0;
    char masked[512];
    dsmpl_redact_into(url, masked, sizeof masked);
    dsmpl_say(msg, mn, "%s %s: the answer is not a JSON object", api ? api : "", masked);
    return RTPLG_E_PROTOCOL;
}

void dsmpl_say_http_failure(const char *what, const char *url, const dsmpl_resp *r, char *msg,
                            size_t mn) {
    char masked[512];
    dsmpl_redact_into(url, masked, sizeof masked);
    // The transport hands over no Location: a redirect of a plain-HTTP
    // request is taken for the NAS's "redirect to HTTPS" setting.
    const char *hint = nullptr;
    if ((r->code == 301 || r->code == 302) && url && strncmp(url, "http://", 7) == 0)
        hint = "the NAS redirects to HTTPS: use https:// and its HTTPS port (5001 by default)";
    else if (r->code == 400 && r->body && strstr(r->body, k_plain_to_https))
        hint = "plain HTTP was sent to the HTTPS port: use https:// with this port";
    if (hint) {
        dsmpl_say(msg, mn, "%s: %s answered HTTP %lld; %s", what, masked,
                  static_cast<long long>(r->code), hint);
        return;
    }
    char line[512];
    dsmpl_quote_line(r->body, line, sizeof line);
    dsmpl_say(msg, mn, "%s: %s answered HTTP %lld%s%s", what, masked,
              static_cast<long long>(r->code), line[0] ? ": " : "", line);
}

unsigned dsmpl_code_flags(int code, const char *api_name) {
    return syno_lookup(code, kind_of(api_name)).flags;
}

// ---------------------------------------------------------------------------
// API-info, login and task-create answers.

void dsmpl_apis_free(dsmpl_apis *a) {
    for (const dsmpl_api_desc &d : k_dsmpl_api) free(a->*d.path);
    *a = dsmpl_apis{};
}

int dsmpl_apis_copy(dsmpl_apis *to, const dsmpl_apis *from) {
    *to = *from;
    bool ok = true;
    for (const dsmpl_api_desc &d : k_dsmpl_api) {
        to->*d.path = dsmpl_strdup(from->*d.path);
        if (from->*d.path && !(to->*d.path)) ok = false;
    }
    if (ok) return 0;
    dsmpl_apis_free(to);
    return -1;
}

int dsmpl_parse_apis(yyjson_doc *doc, dsmpl_apis *out, char *msg, size_t mn) {
    *out = dsmpl_apis{};
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        say_text(msg, mn, "the api-info answer is not a JSON object");
        return RTPLG_E_PROTOCOL;
    }
    // The success flag is the caller's business; the table is `data` when
    // that is an object, else the root itself.
    yyjson_val *data = member(root, "data");
    yyjson_val *table = yyjson_is_obj(data) ? data : root;
    for (const dsmpl_api_desc &d : k_dsmpl_api)
        out->*d.path = api_desc(table, d.name, &(out->*d.max));

    // FileStation.Download and DownloadStation.Task are optional (both come
    // with packages a NAS may lack): absent, they read as null path and
    // version 0. A listed path that could not be copied still fails.
    bool ok = out->auth_path && out->fs_list_path;
    for (const dsmpl_api_desc &d : {k_dsmpl_api[DSMPL_API_DOWNLOAD], k_dsmpl_api[DSMPL_API_TASK]}) {
        if (out->*d.path) continue;
        out->*d.max = 0;
        if (api_listed(table, d.name)) ok = false;
    }
    if (!ok) {
        dsmpl_apis_free(out);
        say_text(msg, mn,
            "the api-info answer has no SYNO.API.Auth / FileStation.List / DownloadStation.Task");
        return RTPLG_E_PROTOCOL;
    }
    return 0;
}

int dsmpl_parse_login(yyjson_doc *doc, char **sid, char **token, char *msg, size_t mn) {
    *sid = nullptr;
    if (token) *token = nullptr;
    yyjson_val *root = success_root(doc, "login", msg, mn);
    if (!root) return RTPLG_E_PROTOCOL;
    yyjson_val *data = member(root, "data");
    size_t n = 0;
    const char *s = text_of(member(data, "sid"), &n);
    secret_copy id{s ? dsmpl_strndup(s, n) : nullptr};
    if (!id.p) {
        say_text(msg, mn, "the login answer has no sid");
        return RTPLG_E_PROTOCOL;
    }
    // Characters first, over every byte of the string (an escaped NUL is a
    // byte like any other), then the length.
    const unsigned char *u = reinterpret_cast<const unsigned char *>(id.p);
    for (size_t i = 0; i < n; ++i) {
        if (!sid_byte_ok(u[i])) {
            say_text(msg, mn, "the login returned a malformed sid");
            return RTPLG_E_PROTOCOL;
        }
    }
    if (n > k_sid_max) {
        say_text(msg, mn, "the login returned an oversized sid");
        return RTPLG_E_PROTOCOL;
    }
    char *tok = nullptr;
    if (token && token_of(data, &tok)) return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    *sid = id.p;
    id.p = nullptr;
    if (token) *token = tok;
    return 0;
}

int dsmpl_parse_task_ids(yyjson_val *data, dsmpl_buf *ids, size_t *first_n, char *msg,
                         size_t mn) {
    *first_n = 0;
    // The ids of `tasks` when that is an array, else the one `id`.
    yyjson_val *tasks = member(data, "tasks");
    if (!yyjson_is_arr(tasks)) return take_id(member(data, "id"), ids, first_n, msg, mn);
    size_t idx, max;
    yyjson_val *el;
    yyjson_arr_foreach(tasks, idx, max, el) {
        if (int st = take_id(member(el, "id"), ids, first_n, msg, mn)) return st;
    }
    return 0;
}
