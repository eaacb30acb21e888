// dsmpl_dialect.cpp - DSM sessions and the four operations built on them.
//
// A session is the set of API locations plus a session id. Opening one looks
// in a small process-wide cache of session ids first; a miss asks the NAS
// where its APIs live (SYNO.API.Info) and logs in (SYNO.API.Auth). Sessions
// are closed without a logout, so the id stays usable for the next call; a
// cached id that the NAS no longer accepts is renewed once inside api_call.
//
// Lock rule: g_cache_lock guards g_cache and g_cache_tick only. It is held for
// short scans and stores, never across an HTTP request, and no other lock is
// taken while it is held.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "dsmpl_internal.h"

namespace {

// ---------------------------------------------------------------------------
// Small owners that release a library structure when the scope ends.

template <class T, void (*Release)(T *)>
struct scoped {
    T v{};
    scoped() = default;
    scoped(const scoped &) = delete;
    scoped &operator=(const scoped &) = delete;
    ~scoped() { Release(&v); }
};
using buf_scope = scoped<dsmpl_buf, dsmpl_buf_free>;
using resp_scope = scoped<dsmpl_resp, dsmpl_resp_free>;
using items_scope = scoped<dsmpl_items, dsmpl_items_free>;
using sess_scope = scoped<dsmpl_sess, dsmpl_sess_close>;

constexpr char k_oom[] = "out of memory";

// ---------------------------------------------------------------------------
// Request URLs.

struct qparam {
    const char *key;
    const char *val;
};

// Appends `webapi`, "/" and a CGI path.
[[nodiscard]] int url_start(dsmpl_buf *b, const dsmpl_cfg *c, const char *cgi) {
    return dsmpl_buf_adds(b, c->webapi) || dsmpl_buf_adds(b, "/") || dsmpl_buf_adds(b, cgi) ? -1
                                                                                            : 0;
}

// Appends query pairs in order, values percent-encoded.
[[nodiscard]] int add_params(dsmpl_buf *b, std::initializer_list<qparam> ps) {
    for (const qparam &p : ps)
        if (dsmpl_buf_query(b, p.key, p.val)) return -1;
    return 0;
}

struct int_text {
    char s[24];
    explicit int_text(long long v) { snprintf(s, sizeof s, "%lld", v); }
};

// The SYNO.API.Auth version sent for login and logout.
int auth_version(int max) { return max >= 1 && max <= 5 ? max : 6; }

// Writes the message for an answer with a non-2xx HTTP status.
void fail_status(const char *what, const char *url, const dsmpl_resp *r, char *msg, size_t mn) {
    char masked[512];
    char line[512];
    dsmpl_redact_into(url, masked, sizeof masked);
    dsmpl_quote_line(r->body, line, sizeof line);
    dsmpl_say(msg, mn, "%s: %s answered HTTP %lld%s%s", what, masked, static_cast<long long>(r->code),
        line[0] ? ": " : "", line);
}

// ---------------------------------------------------------------------------
// The session-id cache.

constexpr int k_cache_slots = 16;

struct cache_entry {
    char *base;     // null marks an empty slot
    char *user;     // may be null
    char *password;
    char *sid;
    uint64_t used;  // g_cache_tick at the last store or hit; 0 when empty
};

cache_entry g_cache[k_cache_slots];
uint64_t g_cache_tick;
dsmpl_lock_t g_cache_lock = DSMPL_LOCK_INIT;

const char *nz(const char *s) { return s ? s : ""; }

// Whether an occupied slot holds the key (base, user, password) of `c`.
bool entry_is(const cache_entry *e, const dsmpl_cfg *c) {
    return e->base && strcmp(e->base, c->base) == 0 && strcmp(nz(e->user), nz(c->user)) == 0 &&
           e->password && strcmp(e->password, nz(c->password)) == 0;
}

void entry_free(cache_entry *e) {
    free(e->base);
    free(e->user);
    free(e->password);
    free(e->sid);
    *e = cache_entry{};
}

// A copy of the cached session id for this key, or null on a miss.
char *cache_get(const dsmpl_cfg *c) {
    dsmpl_guard g(&g_cache_lock);
    for (cache_entry &e : g_cache) {
        if (e.sid && entry_is(&e, c)) {
            char *copy = dsmpl_strdup(e.sid);
            e.used = ++g_cache_tick;
            return copy;
        }
    }
    return nullptr;
}

// Stores `sid` for this key; a failed copy simply leaves it uncached.
void cache_put(const dsmpl_cfg *c, const char *sid) {
    char *base = dsmpl_strdup(c->base);
    char *user = dsmpl_strdup(c->user);
    char *password = dsmpl_strdup(c->password);
    char *id = dsmpl_strdup(sid);
    if (!base || (c->user && !user) || !password || !id) {
        free(base);
        free(user);
        free(password);
        free(id);
        return;
    }
    dsmpl_guard g(&g_cache_lock);
    cache_entry *slot = nullptr;
    for (cache_entry &e : g_cache) {
        if (!e.base || entry_is(&e, c)) {
            slot = &e;
            break;
        }
    }
    if (!slot) {  // all taken by other keys: replace the least recently used
        slot = &g_cache[0];
        for (cache_entry &e : g_cache)
            if (e.used < slot->used) slot = &e;
    }
    entry_free(slot);
    *slot = cache_entry{base, user, password, id, ++g_cache_tick};
}

// Empties every slot of this key. The caller holds g_cache_lock.
void cache_drop(const dsmpl_cfg *c) {
    for (cache_entry &e : g_cache)
        if (entry_is(&e, c)) entry_free(&e);
}

// ---------------------------------------------------------------------------
// Discovery, login and logout.

int query_apis(dsmpl_sess *s, char *msg, size_t mn) {
    buf_scope u;
    if (dsmpl_buf_adds(&u.v, s->cfg->webapi) || dsmpl_buf_adds(&u.v, "/query.cgi") ||
        add_params(&u.v, {{"api", "SYNO.API.Info"},
                          {"version", "1"},
                          {"method", "query"},
                          {"query", "all"}})) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    resp_scope r;
    if (int st = dsmpl_http(s->io, u.v.p, nullptr, &r.v, msg, mn)) return st;
    if (int st = dsmpl_map_status(r.v.code, RTPLG_E_PROTOCOL)) {
        fail_status("api info", u.v.p, &r.v, msg, mn);
        return st;
    }
    int code = 0;
    int e = dsmpl_parse_envelope(r.v.body, r.v.len, nullptr, nullptr, &code, msg, mn);
    if (e == 0) return dsmpl_parse_apis(r.v.body, r.v.len, &s->apis, msg, mn);
    if (e > 0) return dsmpl_map_syno(e, "SYNO.API.Info", msg, mn);
    return e;
}

// Logs in and hands the new session id to `*sid`.
int login(const quendrel_io *io, const dsmpl_cfg *c, const dsmpl_apis *a, char **sid, char *msg,
          size_t mn) {
    *sid = nullptr;
    const int_text ver(auth_version(a->auth_max));
    buf_scope u;
    if (url_start(&u.v, c, a->auth_path) ||
        add_params(&u.v, {{"api", "SYNO.API.Auth"},
                          {"version", ver.s},
                          {"method", "login"},
                          {"account", nz(c->user)},
                          {"passwd", c->password},
                          {"format", "sid"}})) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    resp_scope r;
    if (int st = dsmpl_http(io, u.v.p, nullptr, &r.v, msg, mn)) return st;
    if (int st = dsmpl_map_status(r.v.code, RTPLG_E_PROTOCOL)) {
        fail_status("login", u.v.p, &r.v, msg, mn);
        return st;
    }
    int code = 0;
    int e = dsmpl_parse_envelope(r.v.body, r.v.len, nullptr, nullptr, &code, msg, mn);
    if (e == 0) return dsmpl_parse_login(r.v.body, r.v.len, sid, msg, mn);
    if (e > 0) return dsmpl_map_syno(e, "SYNO.API.Auth", msg, mn);
    return e;
}

// Sends the logout request; the caller does not use the outcome.
void logout(const quendrel_io *io, const dsmpl_cfg *c, const dsmpl_apis *a, const char *sid,
            char *msg, size_t mn) {
    const int_text ver(auth_version(a->auth_max));
    buf_scope u;
    if (url_start(&u.v, c, a->auth_path) ||
        add_params(&u.v, {{"api", "SYNO.API.Auth"},
                          {"version", ver.s},
                          {"method", "logout"},
                          {"_sid", sid}}))
        return;
    resp_scope r;
    if (dsmpl_http(io, u.v.p, nullptr, &r.v, msg, mn)) return;
    if (dsmpl_map_status(r.v.code, RTPLG_E_PROTOCOL)) fail_status("logout", u.v.p, &r.v, msg, mn);
}

// Whether an answer says that the session id is no longer valid. When `doc`
// is not null it receives the parsed answer if that is a success envelope, so
// that the caller does not parse the same body again.
bool session_gone(const dsmpl_resp *r, yyjson_doc **doc) {
    if (r->code == 401 || r->code == 403) return true;
    char scratch[96];
    int code = 0;
    int e = dsmpl_parse_envelope(r->body, r->len, doc, nullptr, &code, scratch, sizeof scratch);
    return e == 106 || e == 119;
}

// Replaces the dead cached session id of `s` by a fresh login.
int relogin(dsmpl_sess *s, char *msg, size_t mn) {
    if (!s->from_cache) return RTPLG_E_AUTH;
    {
        dsmpl_guard g(&g_cache_lock);
        cache_drop(s->cfg);
    }
    char *fresh = nullptr;
    if (int st = login(s->io, s->cfg, &s->apis, &fresh, msg, mn)) return st;
    cache_put(s->cfg, fresh);
    free(s->sid);
    s->sid = fresh;
    s->from_cache = 0;
    return RTPLG_OK;
}

// Sends `u` with the session id added and leaves the answer in `r`: the
// status of a request that could not be made or of a failed renewal (with
// its message), or RTPLG_OK whatever the answer's HTTP status. `doc` (may be
// null) receives the parsed answer when the session check read it as a
// success envelope, else null; the caller frees it.
int api_call(dsmpl_sess *s, const dsmpl_buf *u, dsmpl_resp *r, yyjson_doc **doc, char *msg,
             size_t mn) {
    if (doc) *doc = nullptr;
    for (int attempt = 0;; ++attempt) {
        {
            buf_scope url;
            if (dsmpl_buf_add(&url.v, u->p, u->n) || dsmpl_buf_query(&url.v, "_sid", s->sid)) {
                snprintf(msg, mn, "%s", k_oom);
                return RTPLG_E_PROTOCOL;
            }
            if (int st = dsmpl_http(s->io, url.v.p, nullptr, r, msg, mn)) return st;
        }
        if (attempt > 0 || !s->from_cache || !session_gone(r, doc)) return RTPLG_OK;
        dsmpl_resp_free(r);
        if (int st = relogin(s, msg, mn)) return st;
    }
}

// One authenticated request whose answer must carry a 2xx status: the status
// of a request that could not be made, of a failed renewal or of the HTTP
// answer (with its message), or RTPLG_OK with the answer in `r`. `doc` (may
// be null) receives the answer's document when the session check already
// parsed it as a success envelope.
int send_api(dsmpl_sess *s, const dsmpl_buf *u, const char *what, int not_found_code,
             dsmpl_resp *r, dsmpl_doc *doc, char *msg, size_t mn) {
    yyjson_doc *seen = nullptr;
    const int st = api_call(s, u, r, doc ? &seen : nullptr, msg, mn);
    if (doc) doc->reset(seen);
    if (st) return st;
    if (int hs = dsmpl_map_status(r->code, not_found_code)) {
        fail_status(what, u->p, r, msg, mn);
        return hs;
    }
    return RTPLG_OK;
}

// The fixed locations assumed for a session id taken from the cache.
int fixed_apis(dsmpl_apis *a) {
    a->auth_path = dsmpl_strdup("entry.cgi");
    a->auth_max = 6;
    a->fs_list_path = dsmpl_strdup("entry.cgi");
    a->fs_list_max = 2;
    a->fs_dl_path = dsmpl_strdup("entry.cgi");
    a->fs_dl_max = 2;
    a->task_path = dsmpl_strdup("DownloadStation/task.cgi");
    a->task_max = 3;
    if (a->auth_path && a->fs_list_path && a->fs_dl_path && a->task_path) return 0;
    dsmpl_apis_free(a);
    return -1;
}

// ---------------------------------------------------------------------------
// Folder listing.

constexpr int k_page_size = 500;
constexpr int k_max_pages = 1000;

// One page of SYNO.FileStation.List, appended to `out`. A null `folder` asks
// for the share list.
int list_page(dsmpl_sess *s, const char *method, const char *folder, const char *pattern,
              long long start, dsmpl_items *out, size_t *page_n, long long *total, char *msg,
              size_t mn) {
    const int_text offset(start);
    const int_text limit(k_page_size);
    buf_scope u;
    if (url_start(&u.v, s->cfg, s->apis.fs_list_path) ||
        add_params(&u.v, {{"api", "SYNO.FileStation.List"},
                          {"version", "2"},
                          {"method", method},
                          {"offset", offset.s},
                          {"limit", limit.s}}) ||
        (folder && dsmpl_buf_query(&u.v, "folder_path", folder)) ||
        (pattern && dsmpl_buf_query(&u.v, "pattern", pattern)) ||
        add_params(&u.v, {{"sort_by", "name"},
                          {"sort_direction", "asc"},
                          {"filetype", "all"},
                          {"additional", R"(["real_path","owner","time","size"])"},
                          {"session", "FileStation"}})) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    resp_scope r;
    dsmpl_doc doc;
    if (int st = send_api(s, &u.v, "list", folder ? RTPLG_E_NOTFOUND : RTPLG_E_PROTOCOL, &r.v,
                          &doc, msg, mn))
        return st;
    // A success envelope already read by the session check is not read again.
    int e = 0;
    if (!doc) {
        int code = 0;
        yyjson_doc *raw = nullptr;
        e = dsmpl_parse_envelope(r.v.body, r.v.len, &raw, nullptr, &code, msg, mn);
        doc.reset(raw);
    }
    if (e == 0)
        return dsmpl_parse_list_doc(doc.get(), folder ? "files" : "shares", out, page_n, total,
                                    msg, mn);
    if (e > 0) return dsmpl_map_syno(e, "SYNO.FileStation.List", msg, mn);
    return e;
}

// Every page of a listing. The next offset is the number of entries handed
// out so far; a short page, or reaching the total, ends the listing.
int list_all(dsmpl_sess *s, const char *method, const char *folder, const char *pattern,
             dsmpl_items *out, char *msg, size_t mn) {
    long long start = 0;
    for (int pages_left = k_max_pages;;) {
        size_t page_n = 0;
        long long total = -1;
        if (int st = list_page(s, method, folder, pattern, start, out, &page_n, &total, msg, mn))
            return st;
        if (page_n < static_cast<size_t>(k_page_size)) return RTPLG_OK;
        start += static_cast<long long>(page_n);
        if (total >= 0 && start >= total) return RTPLG_OK;
        if (--pages_left == 0) {
            snprintf(msg, mn, "folder needs more than %d pages", k_max_pages);
            return RTPLG_E_PROTOCOL;
        }
    }
}

// ---------------------------------------------------------------------------
// Stream URL.

const dsmpl_item *find_item(const dsmpl_items *it, const char *path) {
    for (size_t i = 0; i < it->n; ++i)
        if (strcmp(it->v[i].path, path) == 0) return &it->v[i];
    return nullptr;
}

// FileStation reads a name pattern as a glob list: these characters cannot be
// matched literally through it.
bool pattern_unsafe(const char *name) { return strpbrk(name, "*?[],\\") != nullptr; }

// ---------------------------------------------------------------------------
// Download task.

bool has_str(yyjson_val *o, const char *key) {
    yyjson_val *v = yyjson_obj_getn(o, key, strlen(key));
    return yyjson_is_str(v) && yyjson_get_len(v) > 0;
}

// Whether a create answer's data carries a task id that the id reader takes.
bool has_task_id(yyjson_val *data) {
    if (!yyjson_is_obj(data) || yyjson_obj_size(data) == 0) return false;
    yyjson_val *tasks = yyjson_obj_getn(data, "tasks", 5);
    if (!yyjson_is_arr(tasks)) return has_str(data, "id");
    size_t i, n;
    yyjson_val *el;
    yyjson_arr_foreach(tasks, i, n, el) {
        if (yyjson_is_obj(el) && yyjson_obj_size(el) > 0 && has_str(el, "id")) return true;
    }
    return false;
}

// Length of the first JSON string literal of an id list, escapes included.
size_t first_literal_len(const char *p, size_t n) {
    for (size_t i = 1; i < n; ++i) {
        if (p[i] == '\\')
            ++i;
        else if (p[i] == '"')
            return i + 1;
    }
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sessions.

int dsmpl_sess_open(dsmpl_sess *s, const quendrel_io *io, const dsmpl_cfg *cfg, char *msg,
                    size_t mn) {
    *s = dsmpl_sess{};
    s->io = io;
    s->cfg = cfg;
    if (!cfg || !cfg->user) {
        snprintf(msg, mn, "UserName is required");
        return RTPLG_E_CONFIG;
    }
    s->sid = cache_get(cfg);
    if (s->sid) {
        s->from_cache = 1;
        if (fixed_apis(&s->apis)) {
            snprintf(msg, mn, "%s", k_oom);
            return RTPLG_E_PROTOCOL;
        }
        return RTPLG_OK;
    }
    if (int st = query_apis(s, msg, mn)) return st;
    if (int st = login(io, cfg, &s->apis, &s->sid, msg, mn)) {
        dsmpl_apis_free(&s->apis);
        return st;
    }
    cache_put(cfg, s->sid);
    return RTPLG_OK;
}

void dsmpl_sess_close(dsmpl_sess *s) {
    if (!s) return;
    dsmpl_apis_free(&s->apis);
    free(s->sid);
    *s = dsmpl_sess{};
}

void dsmpl_cache_clear(void) {
    dsmpl_guard g(&g_cache_lock);
    for (cache_entry &e : g_cache) entry_free(&e);
}

// ---------------------------------------------------------------------------
// Operations.

int dsmpl_do_list(dsmpl_sess *s, const char *folder_id, dsmpl_items *out, const char **parent,
                  char *msg, size_t mn) {
    const char *folder = folder_id && *folder_id ? folder_id : nullptr;
    if (parent) *parent = folder ? folder_id : s->cfg->base;
    if (folder && !dsmpl_path_ok(folder)) {
        snprintf(msg, mn, "folder is not a FileStation path");
        return RTPLG_E_NOTFOUND;
    }
    return folder ? list_all(s, "list", folder, nullptr, out, msg, mn)
                  : list_all(s, "list_share", nullptr, nullptr, out, msg, mn);
}

int dsmpl_do_stream(dsmpl_sess *s, const char *path, dsmpl_buf *out, char *msg, size_t mn) {
    if (!dsmpl_path_ok(path)) {
        snprintf(msg, mn, "entry is not a FileStation path");
        return RTPLG_E_NOTFOUND;
    }
    if (!s->apis.fs_dl_path) {
        snprintf(msg, mn, "the server does not list SYNO.FileStation.Download");
        return RTPLG_E_NOTSUPPORTED;
    }
    // path_ok guarantees a leading '/'; the folder of "/x" is "/" itself.
    const size_t cut = static_cast<size_t>(strrchr(path, '/') - path);
    const dsmpl_text folder(cut ? dsmpl_strndup(path, cut) : dsmpl_strdup("/"));
    if (!folder) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    const char *name = dsmpl_basename(path);

    items_scope items;
    if (int st = list_all(s, "list", folder.get(), name, &items.v, msg, mn)) return st;
    const dsmpl_item *hit = find_item(&items.v, path);
    if (!hit && pattern_unsafe(name)) {
        // The pattern could not say this name literally: look at the whole folder.
        dsmpl_items_free(&items.v);
        if (int st = list_all(s, "list", folder.get(), nullptr, &items.v, msg, mn)) return st;
        hit = find_item(&items.v, path);
    }
    if (!hit) {
        snprintf(msg, mn, "item %s does not exist", path);
        return RTPLG_E_NOTFOUND;
    }
    if (hit->is_dir) {
        snprintf(msg, mn, "item %s is a folder, not a playable file", path);
        return RTPLG_E_NOTFOUND;
    }

    buf_scope u;
    if (url_start(&u.v, s->cfg, s->apis.fs_dl_path) ||
        add_params(&u.v, {{"api", "SYNO.FileStation.Download"},
                          {"version", s->apis.fs_dl_max == 1 ? "1" : "2"},
                          {"method", "download"},
                          {"path", path},
                          {"mode", "open"},
                          {"_sid", s->sid}}) ||
        dsmpl_buf_adds(out, "{\"url\":") || dsmpl_buf_json_str(out, u.v.p) ||
        dsmpl_buf_adds(out, ",\"id\":") || dsmpl_buf_json_str(out, path) ||
        dsmpl_buf_adds(out, ",\"name\":") || dsmpl_buf_json_str(out, hit->name) ||
        dsmpl_buf_addf(out, ",\"size\":%lld,\"range\":true}", hit->size)) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    return RTPLG_OK;
}

int dsmpl_do_download(dsmpl_sess *s, const char *link, const char *destination, dsmpl_buf *out,
                      char *msg, size_t mn) {
    const int task_max = s->apis.task_max;
    const int_text ver(task_max == 1 || task_max == 2 ? task_max : 3);
    if (!link || !*link) {
        snprintf(msg, mn, "the config has no Link");
        return RTPLG_E_NOTFOUND;
    }
    if (strlen(link) > 4096) {
        snprintf(msg, mn, "the link is longer than 4096 bytes");
        return RTPLG_E_PROTOCOL;
    }
    if (!s->apis.task_path) {
        snprintf(msg, mn, "the server does not list SYNO.DownloadStation.Task");
        return RTPLG_E_NOTSUPPORTED;
    }

    buf_scope u;
    {
        buf_scope task;
        if (dsmpl_buf_adds(&task.v, "uri=") || dsmpl_buf_addq(&task.v, link) ||
            (destination && *destination &&
             (dsmpl_buf_adds(&task.v, "&destination=") || dsmpl_buf_addq(&task.v, destination))) ||
            url_start(&u.v, s->cfg, s->apis.task_path) ||
            add_params(&u.v, {{"api", "SYNO.DownloadStation.Task"},
                              {"version", ver.s},
                              {"method", "create"}}) ||
            dsmpl_buf_adds(&u.v, "&") || dsmpl_buf_add(&u.v, task.v.p, task.v.n) ||
            dsmpl_buf_query(&u.v, "session", "DownloadStation")) {
            snprintf(msg, mn, "%s", k_oom);
            return RTPLG_E_PROTOCOL;
        }
    }

    resp_scope r;
    if (int st = send_api(s, &u.v, "create", RTPLG_E_PROTOCOL, &r.v, nullptr, msg, mn))
        return st;
    yyjson_doc *raw = nullptr;
    yyjson_val *data = nullptr;
    int code = 0;
    int e = dsmpl_parse_envelope(r.v.body, r.v.len, &raw, &data, &code, msg, mn);
    const dsmpl_doc doc(raw);
    if (e > 0) return dsmpl_map_syno(e, "SYNO.DownloadStation.Task", msg, mn);
    if (e < 0) return e;

    // DownloadStation's create answer usually carries no id at all; that is
    // a success whose ids are unknown. Only a failed read of ids that are
    // there (memory) fails the operation.
    buf_scope ids;
    if (int st = dsmpl_parse_task_ids(data, &ids.v, msg, mn)) {
        if (has_task_id(data)) return st;
        dsmpl_buf_free(&ids.v);
        if (mn) msg[0] = '\0';
    }
    const char *first = ids.v.n ? ids.v.p : "null";
    const size_t first_n = ids.v.n ? first_literal_len(ids.v.p, ids.v.n) : 4;
    if (dsmpl_buf_adds(out, "{\"InstantURL\":") || dsmpl_buf_add(out, first, first_n) ||
        dsmpl_buf_adds(out, ",\"InstantName\":null,\"InstantSize\":-1,\"task\":") ||
        dsmpl_buf_add(out, first, first_n) || dsmpl_buf_adds(out, ",\"tasks\":[") ||
        dsmpl_buf_add(out, ids.v.p, ids.v.n) || dsmpl_buf_adds(out, "],\"Payload\":{}}")) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    return RTPLG_OK;
}

int dsmpl_do_validate(const quendrel_io *io, const dsmpl_cfg *cfg, const char *settings_id,
                      dsmpl_buf *out, char *msg, size_t mn) {
    sess_scope s;
    if (int st = dsmpl_sess_open(&s.v, io, cfg, msg, mn)) return st;

    items_scope shares;
    int st = list_all(&s.v, "list_share", nullptr, nullptr, &shares.v, msg, mn);
    bool send_logout = true;
    if (st == RTPLG_OK && shares.v.n == 0) {
        snprintf(msg, mn, "the server lists no shares");
        st = RTPLG_E_NOTFOUND;
    } else if (st == RTPLG_OK) {
        char guid[40];
        const bool need_id = !settings_id || !*settings_id;
        if (dsmpl_buf_adds(out, "{\"URL\":") || dsmpl_buf_json_str(out, cfg->base) ||
            (need_id && (!dsmpl_new_guid(guid, sizeof guid) || dsmpl_buf_adds(out, ",\"ID\":") ||
                         dsmpl_buf_json_str(out, guid))) ||
            dsmpl_buf_adds(out, "}")) {
            snprintf(msg, mn, "%s", k_oom);
            st = RTPLG_E_PROTOCOL;
            send_logout = false;
        }
    } else if (st != RTPLG_E_NOTFOUND) {
        send_logout = false;
    }
    if (send_logout) {
        char scratch[256];
        logout(io, cfg, &s.v.apis, s.v.sid, scratch, sizeof scratch);
    }
    // The caller masks only the password: a transport's error text may echo
    // the request URL, and with it this session's id.
    if (st != RTPLG_OK && mn) dsmpl_scrub(msg, nullptr, s.v.sid);
    return st;
}
