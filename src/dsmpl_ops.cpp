// dsmpl_ops.cpp - the four operations: a folder's items document, a stream
// URL, a download task and the connection check, each over a session
// (dsmpl_session) and the answer readers (dsmpl_wire, dsmpl_list).
#include <stdio.h>
#include <string.h>

#include "dsmpl_internal.h"

namespace {

using buf_scope = dsmpl_scoped<dsmpl_buf, dsmpl_buf_free>;
using answer_scope = dsmpl_scoped<dsmpl_answer, dsmpl_answer_free>;
using sess_scope = dsmpl_scoped<dsmpl_sess, dsmpl_sess_close>;
using secret_buf = dsmpl_secret_buf;


// A listing whose records go to `sink` (into `to`); the path set is freed
// when the scope ends, the target is its owner's.
struct list_scope {
    dsmpl_listing v;
    list_scope(const dsmpl_sink *sink, void *to) : v{sink, to, 0, nullptr, 0} {}
    list_scope(const list_scope &) = delete;
    list_scope &operator=(const list_scope &) = delete;
    ~list_scope() { dsmpl_list_free(&v); }
};

// A listing whose records are kept.
struct kept_list {
    dsmpl_records r{};
    list_scope l{&dsmpl_records_sink, &r};
    ~kept_list() { dsmpl_records_free(&r); }
    // Empties it for another listing.
    void reset() {
        dsmpl_list_free(&l.v);
        dsmpl_records_free(&r);
        l.v = dsmpl_listing{&dsmpl_records_sink, &r, 0, nullptr, 0};
    }
};

// ---------------------------------------------------------------------------
// Folder listing.

constexpr int k_page_size = 500;
constexpr int k_max_pages = 1000;

// One page of SYNO.FileStation.List, read into `l`. A null `folder` asks
// for the share list.
int list_page(dsmpl_sess *s, const char *method, const char *folder, const char *pattern,
              long long start, dsmpl_listing *l, size_t *page_n, long long *total, char *msg,
              size_t mn) {
    const dsmpl_int_text offset(start);
    const dsmpl_int_text limit(k_page_size);
    // Version 1 (DSM 5) reads `additional` as a comma list, version 2 as a
    // JSON array (and ignores the other form).
    const bool v1 = s->apis.fs_list_max == 1;
    buf_scope u;
    if (dsmpl_url_start(&u.v, s->cfg, s->apis.fs_list_path) ||
        dsmpl_add_params(&u.v, {{"api", "SYNO.FileStation.List"},
                                {"version", v1 ? "1" : "2"},
                                {"method", method},
                                {"offset", offset.s},
                                {"limit", limit.s}}) ||
        (folder && dsmpl_buf_query(&u.v, "folder_path", folder)) ||
        (pattern && dsmpl_buf_query(&u.v, "pattern", pattern)) ||
        dsmpl_add_params(&u.v, {{"sort_by", "name"},
                                {"sort_direction", "asc"},
                                {"filetype", "all"},
                                {"additional", v1 ? "real_path,owner,time,size"
                                                  : R"(["real_path","owner","time","size"])"},
                                {"session", "FileStation"}})) {
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    }
    answer_scope a;
    a.v.more = k_dsmpl_read_page;
    if (int st = dsmpl_send_api(s, &u.v, "list", folder ? RTPLG_E_NOTFOUND : RTPLG_E_PROTOCOL,
                                "SYNO.FileStation.List", &a.v, nullptr, msg, mn))
        return st;
    return dsmpl_parse_list_doc(a.v.doc, folder ? "files" : "shares", l, page_n, total, msg, mn);
}

// Every page of a listing. The next offset is the number of entries the
// server has sent so far (left-out entries included). An empty page, or
// reaching the total, ends the listing; a short page ends it only when the
// server gives no total (some servers page by less than was asked).
int list_all(dsmpl_sess *s, const char *method, const char *folder, const char *pattern,
             dsmpl_listing *l, char *msg, size_t mn) {
    long long start = 0;
    for (int pages_left = k_max_pages;;) {
        size_t page_n = 0;
        long long total = -1;
        if (int st = list_page(s, method, folder, pattern, start, l, &page_n, &total, msg, mn))
            return st;
        if (page_n == 0) return RTPLG_OK;
        start += static_cast<long long>(page_n);
        if (total >= 0 ? start >= total : page_n < static_cast<size_t>(k_page_size))
            return RTPLG_OK;
        // More pages follow: room for all the entries announced.
        dsmpl_list_expect(l, total);
        if (--pages_left == 0) {
            snprintf(msg, mn, "folder needs more than %d pages", k_max_pages);
            return RTPLG_E_PROTOCOL;
        }
    }
}

// ---------------------------------------------------------------------------
// Stream URL.

// FileStation reads a name pattern as a glob list: these characters cannot be
// matched literally through it.
constexpr char k_glob_chars[] = "*?[],\\";

// The name as a pattern that matches it: each glob character becomes `?`
// (any one character). Null when the copy cannot be made.
char *name_pattern(const char *name) {
    char *p = dsmpl_strdup(name);
    if (p)
        for (char *q = p; (q = strpbrk(q, k_glob_chars)); ++q) *q = '?';
    return p;
}

// The `path` value of FileStation.Download: the path itself, or, when it
// holds a comma or a backslash (the API reads a raw path as a comma list
// whose escape character is the backslash), a JSON array of the one path.
[[nodiscard]] int download_path(dsmpl_buf *b, const char *path) {
    if (!strpbrk(path, ",\\")) return dsmpl_buf_adds(b, path);
    return dsmpl_buf_adds(b, "[") || dsmpl_buf_json_str(b, path) || dsmpl_buf_adds(b, "]") ? -1
                                                                                           : 0;
}

// Appends the task link percent-encoded, each of its commas written as
// "%2C" first: the Task API splits `uri` into several links at the commas
// it finds after decoding the query once, so a comma must reach it encoded.
[[nodiscard]] int add_link(dsmpl_buf *b, const char *link) {
    buf_scope one;
    for (const char *p = link;;) {
        const size_t run = strcspn(p, ",");
        if (dsmpl_buf_add(&one.v, p, run)) return -1;
        if (!p[run]) break;
        if (dsmpl_buf_adds(&one.v, "%2C")) return -1;
        p += run + 1;
    }
    return dsmpl_buf_addq(b, one.v.p ? one.v.p : "");
}

} // namespace

// ---------------------------------------------------------------------------
// Operations.

int dsmpl_check_folder(const char *folder_id, char *msg, size_t mn) {
    if (folder_id && *folder_id && !dsmpl_path_ok(folder_id)) {
        snprintf(msg, mn, "folder is not a FileStation path");
        return RTPLG_E_NOTFOUND;
    }
    return RTPLG_OK;
}

int dsmpl_do_list(dsmpl_sess *s, const char *folder_id, dsmpl_buf *doc, char *msg, size_t mn) {
    const char *folder = folder_id && *folder_id ? folder_id : nullptr;
    if (int st = dsmpl_check_folder(folder_id, msg, mn)) return st;
    // The records are written into the document as the pages are read.
    dsmpl_scoped<dsmpl_items, dsmpl_items_free> items;
    list_scope l(&dsmpl_items_sink, &items.v);
    if (dsmpl_items_open(&items.v, doc, folder ? folder_id : s->cfg->base))
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    const int st = folder ? list_all(s, "list", folder, nullptr, &l.v, msg, mn)
                          : list_all(s, "list_share", nullptr, nullptr, &l.v, msg, mn);
    if (st == RTPLG_OK && dsmpl_items_close(&items.v)) return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    return st;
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
    if (!folder) return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    const char *name = dsmpl_basename(path);
    const dsmpl_text pattern(name_pattern(name));
    if (!pattern) return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);

    kept_list items;
    if (int st = list_all(s, "list", folder.get(), pattern.get(), &items.l.v, msg, mn)) return st;
    const dsmpl_item *hit = dsmpl_records_find(&items.r, path);
    if (!hit && strcmp(pattern.get(), name) != 0) {
        // The pattern only approximated this name: look at the whole folder.
        items.reset();
        if (int st = list_all(s, "list", folder.get(), nullptr, &items.l.v, msg, mn)) return st;
        hit = dsmpl_records_find(&items.r, path);
    }
    if (!hit) {
        snprintf(msg, mn, "item %s does not exist", path);
        return RTPLG_E_NOTFOUND;
    }
    if (hit->is_dir) {
        snprintf(msg, mn, "item %s is a folder, not a playable file", path);
        return RTPLG_E_NOTFOUND;
    }

    // The URL and the document carry the session id.
    secret_buf u;
    buf_scope dl_path;
    out->secret = true;
    if (download_path(&dl_path.v, path) || dsmpl_url_start(&u.v, s->cfg, s->apis.fs_dl_path) ||
        dsmpl_add_params(&u.v, {{"api", "SYNO.FileStation.Download"},
                                {"version", s->apis.fs_dl_max == 1 ? "1" : "2"},
                                {"method", "download"},
                                {"path", dl_path.v.p},
                                {"mode", "open"},
                                {"_sid", s->sid}}) ||
        dsmpl_buf_adds(out, "{\"url\":") || dsmpl_buf_json_str(out, u.v.p) ||
        dsmpl_buf_adds(out, ",\"id\":") || dsmpl_buf_json_str(out, path) ||
        dsmpl_buf_adds(out, ",\"name\":") || dsmpl_buf_json_str(out, hit->name) ||
        dsmpl_buf_addf(out, ",\"size\":%lld,\"range\":true}", hit->size)) {
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    }
    return RTPLG_OK;
}

int dsmpl_do_download(dsmpl_sess *s, const char *link, const char *destination, dsmpl_buf *out,
                      char *msg, size_t mn) {
    const int task_max = s->apis.task_max;
    const dsmpl_int_text ver(task_max == 1 || task_max == 2 ? task_max : 3);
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

    // The Task API takes the destination share without the leading "/"
    // that every other path of the API carries.
    if (destination && *destination == '/') ++destination;
    buf_scope u;
    {
        buf_scope task;
        if (dsmpl_buf_adds(&task.v, "uri=") || add_link(&task.v, link) ||
            (destination && *destination &&
             (dsmpl_buf_adds(&task.v, "&destination=") || dsmpl_buf_addq(&task.v, destination))) ||
            dsmpl_url_start(&u.v, s->cfg, s->apis.task_path) ||
            dsmpl_add_params(&u.v, {{"api", "SYNO.DownloadStation.Task"},
                                    {"version", ver.s},
                                    {"method", "create"}}) ||
            dsmpl_buf_adds(&u.v, "&") || dsmpl_buf_add(&u.v, task.v.p, task.v.n) ||
            dsmpl_buf_query(&u.v, "session", "DownloadStation")) {
            return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
        }
    }

    answer_scope a;
    yyjson_val *data = nullptr;
    if (int st = dsmpl_send_api(s, &u.v, "create", RTPLG_E_PROTOCOL, "SYNO.DownloadStation.Task",
                                &a.v, &data, msg, mn))
        return st;

    // DownloadStation's create answer usually carries no id at all; that is
    // a success whose ids are unknown.
    buf_scope ids;
    size_t first_n = 0;
    if (int st = dsmpl_parse_task_ids(data, &ids.v, &first_n, msg, mn)) return st;
    const char *first = first_n ? ids.v.p : "null";
    if (!first_n) first_n = 4;
    if (dsmpl_buf_adds(out, "{\"InstantURL\":") || dsmpl_buf_add(out, first, first_n) ||
        dsmpl_buf_adds(out, ",\"InstantName\":null,\"InstantSize\":-1,\"task\":") ||
        dsmpl_buf_add(out, first, first_n) || dsmpl_buf_adds(out, ",\"tasks\":[") ||
        dsmpl_buf_add(out, ids.v.p, ids.v.n) || dsmpl_buf_adds(out, "],\"Payload\":{}}")) {
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    }
    return RTPLG_OK;
}

int dsmpl_do_validate(const quendrel_io *io, const dsmpl_cfg *cfg, const char *settings_id,
                      dsmpl_buf *out, char *msg, size_t mn) {
    // The check's own session: its logout ends no session another call or a
    // stream URL uses. Whatever happens after the login, the session it
    // made is logged out.
    sess_scope s;
    dsmpl_secret_text token;
    if (int st = dsmpl_sess_own(&s.v, io, cfg, &token.p, msg, mn)) return st;

    kept_list shares;
    int st = list_all(&s.v, "list_share", nullptr, nullptr, &shares.l.v, msg, mn);
    if (st == RTPLG_OK && shares.r.n == 0) {
        snprintf(msg, mn, "the server lists no shares");
        st = RTPLG_E_NOTFOUND;
    } else if (st == RTPLG_OK) {
        char guid[40];
        const bool need_id = !settings_id || !*settings_id;
        if (token.p) out->secret = true; // the document carries the device token
        if (dsmpl_buf_adds(out, "{\"URL\":") || dsmpl_buf_json_str(out, cfg->base) ||
            (need_id && (!dsmpl_new_guid(guid, sizeof guid) || dsmpl_buf_adds(out, ",\"ID\":") ||
                         dsmpl_buf_json_str(out, guid))) ||
            (token.p &&
             (dsmpl_buf_adds(out, ",\"DeviceId\":") || dsmpl_buf_json_str(out, token.p))) ||
            dsmpl_buf_adds(out, "}")) {
            st = dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
        }
    }
    dsmpl_sess_logout(&s.v);
    // The caller masks only the password: a transport's error text may echo
    // the request URL, and with it this session's id.
    if (st != RTPLG_OK && mn) dsmpl_scrub(msg, nullptr, s.v.sid);
    return st;
}
