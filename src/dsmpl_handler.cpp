// dsmpl_handler.cpp - the handler table: one runner for every operation, one
// delivery step, the argument documents of the stream and download handlers,
// and the write gate.
#include <stdio.h>
#include <string.h>

#include "dsmpl_internal.h"

namespace {

constexpr size_t k_msg_n = 768; // every call's message buffer

// An operation run inside an open session; writes its document into `out`.
using sess_op = int (*)(dsmpl_sess *s, const void *arg, dsmpl_buf *out, char *msg, size_t mn);

struct download_arg {
    const char *link;        // may be null: the operation reports it
    const char *destination; // may be null
};

constexpr const char *k_entry_keys[] = {"id", "path", "locator", "backend_id"};

constexpr char k_writes_msg[] = "SYNOLOGY writes are not allowed (call dsmpl_allow_writes(1))";

// The error document of a fixed message that needs no JSON escaping.
template <size_t N>
struct error_doc {
    char s[N + sizeof "{\"error\":\"\"}" - 1];
    constexpr explicit error_doc(const char (&m)[N]) : s() {
        size_t o = 0;
        for (char c : {'{', '"', 'e', 'r', 'r', 'o', 'r', '"', ':', '"'}) s[o++] = c;
        for (size_t i = 0; i + 1 < N; ++i) s[o++] = m[i];
        s[o++] = '"';
        s[o++] = '}';
        s[o] = '\0';
    }
};
constexpr bool plain_json(const char *m) {
    for (; *m; ++m)
        if (*m == '"' || *m == '\\' || static_cast<unsigned char>(*m) < 0x20) return false;
    return true;
}
static_assert(plain_json(k_writes_msg));
constexpr error_doc k_writes_doc(k_writes_msg);

dsmpl_lock_t g_writes_lock = DSMPL_LOCK_INIT;
int g_allow_writes; // guarded by g_writes_lock

bool usable(const char *out, int cap) { return out && cap > 0; }

// Copies `json` (`len` bytes, no NUL among them) with its NUL into a usable
// buffer when it fits; otherwise the buffer receives the empty text.
bool emit(const char *json, size_t len, char *out, int cap) {
    if (len < static_cast<size_t>(cap)) {
        memcpy(out, json, len + 1);
        return true;
    }
    out[0] = '\0';
    return false;
}

bool emit(const char *json, char *out, int cap) { return emit(json, strlen(json), out, cap); }

} // namespace

int dsmpl_finish(int rc, dsmpl_buf *ok, char *msg, const dsmpl_cfg *cfg, const char *sid,
                 char *out, int cap) {
    if (rc != RTPLG_OK) {
        dsmpl_scrub(msg, cfg, sid);
        dsmpl_utf8_repair(msg); // the message may have been cut inside a character
        if (usable(out, cap)) {
            dsmpl_buf e{};
            if (dsmpl_buf_adds(&e, "{\"error\":") == 0 && dsmpl_buf_json_str(&e, msg) == 0 &&
                dsmpl_buf_adds(&e, "}") == 0)
                emit(e.p, out, cap);
            else
                out[0] = '\0'; // no document rather than stale bytes
            dsmpl_buf_free(&e);
        }
        dsmpl_publish(rc, msg, "");
        return rc;
    }
    const char *doc = ok && ok->p ? ok->p : "{}";
    // A document is JSON text built from NUL-terminated pieces: its length is
    // the buffer's, with no need to measure it again.
    const bool fits = usable(out, cap) && emit(doc, ok && ok->p ? ok->n : 2, out, cap);
    dsmpl_slot_put(&t_error, fits ? "" : "output buffer too small");
    if (ok && ok->p) {
        // The slot keeps the document itself: a large listing is not copied
        // a second time.
        dsmpl_result_take(ok);
    } else {
        dsmpl_slot_put(&t_result, doc);
    }
    return fits ? RTPLG_OK : RTPLG_E_BUFFER;
}

namespace {

// A failure decided before any settings exist (fixed texts only).
int refuse(int rc, const char *text, char *out, int cap) {
    char msg[k_msg_n];
    snprintf(msg, sizeof msg, "%s", text);
    return dsmpl_finish(rc, nullptr, msg, nullptr, nullptr, out, cap);
}

// Checks an operation's argument and prepares it for the operation; a
// failure leaves its message in `msg`.
using arg_check = int (*)(const void *arg, char *msg, size_t mn);

// One operation: the settings are read first, then the optional check of the
// argument runs, then the transport is required and the session opened. So a
// settings error outranks an argument error, which outranks everything that
// needs the NAS, and nothing is sent for a bad argument.
int run(const quendrel_io *io, const char *settings_json, sess_op op, const void *arg, char *out,
        int cap, arg_check check = nullptr) {
    char msg[k_msg_n] = {};
    dsmpl_cfg cfg{};
    int rc = dsmpl_cfg_parse(settings_json, 1, &cfg, msg, sizeof msg);
    if (rc != RTPLG_OK) return dsmpl_finish(rc, nullptr, msg, nullptr, nullptr, out, cap);
    dsmpl_secrets_begin(&cfg); // closed once the outcome is delivered
    if (check) rc = check(arg, msg, sizeof msg);
    if (rc == RTPLG_OK && !io) {
        snprintf(msg, sizeof msg, "no transport");
        rc = RTPLG_E_NETWORK;
    }
    dsmpl_buf res{};
    dsmpl_sess s{};
    if (rc == RTPLG_OK) rc = dsmpl_sess_open(&s, io, &cfg, msg, sizeof msg);
    dsmpl_secrets_add(s.sid);
    // The document goes into the block of the thread's previous one, whose
    // pages are already in place, unless the host passed that very text in.
    if (rc == RTPLG_OK) dsmpl_result_reuse(&res, arg, out);
    if (rc == RTPLG_OK) rc = op(&s, arg, &res, msg, sizeof msg);
    rc = dsmpl_finish(rc, &res, msg, &cfg, s.sid, out, cap);
    dsmpl_sess_close(&s);
    dsmpl_buf_free(&res);
    dsmpl_secrets_end();
    dsmpl_cfg_free(&cfg);
    return rc;
}

int op_list(dsmpl_sess *s, const void *arg, dsmpl_buf *out, char *msg, size_t mn) {
    return dsmpl_do_list(s, static_cast<const char *>(arg), out, msg, mn);
}

struct stream_arg {
    const char *entry_json; // may be null: the check reports it
    mutable char *path;     // set by the check; owned by the caller of run
};

int check_entry(const void *arg, char *msg, size_t mn);

int op_stream(dsmpl_sess *s, const void *arg, dsmpl_buf *out, char *msg, size_t mn) {
    return dsmpl_do_stream(s, static_cast<const stream_arg *>(arg)->path, out, msg, mn);
}

int op_download(dsmpl_sess *s, const void *arg, dsmpl_buf *out, char *msg, size_t mn) {
    const auto *a = static_cast<const download_arg *>(arg);
    return dsmpl_do_download(s, a->link, a->destination, out, msg, mn);
}

dsmpl_doc read_doc(const char *json) {
    return dsmpl_doc(yyjson_read_opts(const_cast<char *>(json), strlen(json), 0, nullptr, nullptr));
}

// The text of a JSON string that holds no NUL ("\u0000" would otherwise cut a
// path or a link short without anyone noticing), or null.
const char *whole_str(yyjson_val *v) {
    if (!yyjson_is_str(v)) return nullptr;
    const char *s = yyjson_get_str(v);
    return strlen(s) == yyjson_get_len(v) ? s : nullptr;
}

// The first member `key` of `obj` when it is a non-empty string.
const char *nonempty_str(yyjson_val *obj, const char *key) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    const char *s = whole_str(v);
    return s && *s ? s : nullptr;
}

// The FileStation path named by an entry document: a bare JSON string, or the
// first usable of the entry keys of an object.
int entry_path(const char *entry_json, char **path, char *msg, size_t mn) {
    *path = nullptr;
    dsmpl_doc doc = read_doc(entry_json);
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    const char *pick = nullptr;
    if (yyjson_is_str(root)) {
        const char *p = whole_str(root);
        if (p && dsmpl_path_ok(p)) pick = p;
    } else if (yyjson_is_obj(root)) {
        for (const char *key : k_entry_keys) {
            const char *p = nonempty_str(root, key);
            if (p && dsmpl_path_ok(p)) {
                pick = p;
                break;
            }
        }
    }
    if (!pick) {
        snprintf(msg, mn, "entry has no FileStation path (\"id\", \"path\" or \"locator\")");
        return RTPLG_E_NOTFOUND;
    }
    *path = dsmpl_strdup(pick);
    if (!*path) {
        snprintf(msg, mn, "out of memory");
        return RTPLG_E_PROTOCOL;
    }
    return RTPLG_OK;
}

int check_entry(const void *arg, char *msg, size_t mn) {
    const auto *a = static_cast<const stream_arg *>(arg);
    if (!a->entry_json) {
        snprintf(msg, mn, "entry is NULL");
        return RTPLG_E_NOTFOUND;
    }
    return entry_path(a->entry_json, &a->path, msg, mn);
}

int h_validate(const quendrel_io *io, const char *settings_json, char *out, int cap) {
    char msg[k_msg_n] = {};
    dsmpl_cfg cfg{};
    int rc = dsmpl_cfg_parse(settings_json, 1, &cfg, msg, sizeof msg);
    if (rc != RTPLG_OK) return dsmpl_finish(rc, nullptr, msg, nullptr, nullptr, out, cap);
    dsmpl_secrets_begin(&cfg); // closed once the outcome is delivered
    dsmpl_buf res{};
    if (!io) {
        snprintf(msg, sizeof msg, "no transport");
        rc = RTPLG_E_NETWORK;
    } else {
        rc = dsmpl_do_validate(io, &cfg, cfg.id, &res, msg, sizeof msg);
    }
    // The check manages its own session and masks its id itself.
    rc = dsmpl_finish(rc, &res, msg, &cfg, nullptr, out, cap);
    dsmpl_buf_free(&res);
    dsmpl_secrets_end();
    dsmpl_cfg_free(&cfg);
    return rc;
}

int h_list(const quendrel_io *io, const char *settings_json, const char *folder_id, char *out,
           int cap) {
    return run(io, settings_json, op_list, folder_id ? folder_id : "", out, cap);
}

int h_stream_url(const quendrel_io *io, const char *settings_json, const char *entry_json,
                 char *out, int cap) {
    const stream_arg a = {entry_json, nullptr};
    const int rc = run(io, settings_json, op_stream, &a, out, cap, check_entry);
    free(a.path);
    return rc;
}

int h_download(const quendrel_io *io, const char *settings_json, const char *config_json,
               char *out, int cap) {
    int allowed;
    {
        dsmpl_guard g(&g_writes_lock);
        allowed = g_allow_writes;
    }
    if (!allowed) {
        if (usable(out, cap)) emit(k_writes_doc.s, out, cap);
        dsmpl_publish(RTPLG_E_REFUSED_WRITE, k_writes_msg, "");
        return RTPLG_E_REFUSED_WRITE;
    }
    char *link = nullptr;
    char *destination = nullptr;
    {
        dsmpl_doc doc = read_doc(config_json ? config_json : "{}");
        yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
        if (!yyjson_is_obj(root))
            return refuse(RTPLG_E_CONFIG, "the config is not a JSON object", out, cap);
        if (yyjson_is_true(yyjson_obj_get(root, "KeepInstantOnly")))
            return refuse(RTPLG_E_NOTSUPPORTED,
                          "KeepInstantOnly: a DownloadStation task is not an instant download",
                          out, cap);
        const char *l = nonempty_str(root, "Link");
        if (!l) l = nonempty_str(root, "link");
        const char *d = nonempty_str(root, "Destination");
        link = dsmpl_strdup(l);
        destination = dsmpl_strdup(d);
        if ((l && !link) || (d && !destination)) {
            free(link);
            free(destination);
            return refuse(RTPLG_E_PROTOCOL, "out of memory", out, cap);
        }
    }
    const download_arg a = {link, destination};
    const int rc = run(io, settings_json, op_download, &a, out, cap);
    free(link);
    free(destination);
    return rc;
}

constexpr rtplg_handler dsmpl_handler = {
    "SYNOLOGY", 0x2F, h_validate, h_list, h_stream_url, h_download,
};

} // namespace

const rtplg_handler *rtplg_get(void) { return &dsmpl_handler; }

int dsmpl_allow_writes(int enable) {
    dsmpl_guard g(&g_writes_lock);
    g_allow_writes = enable != 0 ? 1 : 0;
    return 0;
}
