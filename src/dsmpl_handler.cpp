// dsmpl_handler.cpp - the runner: one table line per operation, and the one
// path every operation takes from the host's texts to the delivered outcome
// (write gate, argument, settings, session, operation, delivery). The
// handler table of rtplg_get() and the flat exports both run operations
// through dsmpl_run; the argument documents of the stream and download
// operations are read here too.
#include <stdio.h>
#include <string.h>

#include "dsmpl_internal.h"

namespace {

constexpr size_t k_msg_n = 768; // every call's message buffer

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
        dsmpl_slot_take(&t_result, ok);
    } else {
        dsmpl_slot_put(&t_result, doc);
    }
    return fits ? RTPLG_OK : RTPLG_E_BUFFER;
}


namespace {

// ---------------------------------------------------------------------------
// Arguments.

// An operation's argument: the host's text, and the copies its reader took
// from it (owned by the runner, freed when the call ends).
struct op_arg {
    const char *text;  // as the host passed it; may be null
    char *path;        // stream: the entry's FileStation path
    char *link;        // download: the link, or null (the operation reports it)
    char *destination; // download: the destination, or null
};

struct arg_scope {
    op_arg v{};
    ~arg_scope() {
        free(v.path);
        free(v.link);
        free(v.destination);
    }
};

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
    if (!*path) return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    return RTPLG_OK;
}

// The list operation's argument: the folder id ("" or null for the share
// list), checked before any request.
int read_folder(op_arg *a, char *msg, size_t mn) { return dsmpl_check_folder(a->text, msg, mn); }

// The stream operation's argument: the entry document.
int read_entry(op_arg *a, char *msg, size_t mn) {
    if (!a->text) {
        snprintf(msg, mn, "entry is NULL");
        return RTPLG_E_NOTFOUND;
    }
    return entry_path(a->text, &a->path, msg, mn);
}

// The download operation's argument: the config document (null reads as {}).
int read_config(op_arg *a, char *msg, size_t mn) {
    dsmpl_doc doc = read_doc(a->text ? a->text : "{}");
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_obj(root)) {
        snprintf(msg, mn, "the config is not a JSON object");
        return RTPLG_E_CONFIG;
    }
    if (yyjson_is_true(yyjson_obj_get(root, "KeepInstantOnly"))) {
        snprintf(msg, mn, "KeepInstantOnly: a DownloadStation task is not an instant download");
        return RTPLG_E_NOTSUPPORTED;
    }
    const char *l = nonempty_str(root, "Link");
    if (!l) l = nonempty_str(root, "link");
    const char *d = nonempty_str(root, "Destination");
    a->link = dsmpl_strdup(l);
    a->destination = dsmpl_strdup(d);
    if ((l && !a->link) || (d && !a->destination)) return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    return RTPLG_OK;
}

// ---------------------------------------------------------------------------
// Operations.

// What an operation is given: the call's transport and settings, the session
// the runner opened (null for an operation that opens its own), and its
// argument. It writes its document into `out`.
struct op_call {
    const quendrel_io *io;
    const dsmpl_cfg *cfg;
    dsmpl_sess *s;
    const op_arg *arg;
};

int op_validate(const op_call &c, dsmpl_buf *out, char *msg, size_t mn) {
    return dsmpl_do_validate(c.io, c.cfg, c.cfg->id, out, msg, mn);
}

int op_list(const op_call &c, dsmpl_buf *out, char *msg, size_t mn) {
    return dsmpl_do_list(c.s, c.arg->text ? c.arg->text : "", out, msg, mn);
}

int op_stream(const op_call &c, dsmpl_buf *out, char *msg, size_t mn) {
    return dsmpl_do_stream(c.s, c.arg->path, out, msg, mn);
}

int op_download(const op_call &c, dsmpl_buf *out, char *msg, size_t mn) {
    return dsmpl_do_download(c.s, c.arg->link, c.arg->destination, out, msg, mn);
}

// ---------------------------------------------------------------------------
// The runner.

using op_fn = int (*)(const op_call &c, dsmpl_buf *out, char *msg, size_t mn);
using arg_reader = int (*)(op_arg *a, char *msg, size_t mn);

// When the argument is read: after the settings (a settings error outranks
// an argument error), or before them (the argument's refusals are decided
// without reading the settings at all).
enum class reads { after_settings, before_settings };
// Who opens the session: the runner, or the operation itself (a session of
// its own, whose id the operation masks itself).
enum class session { runner, own };

// What the runner needs to know of an operation.
struct op_line {
    bool writes;     // behind the write gate
    arg_reader read; // reads and checks the argument; null when there is nothing to read
    reads when;
    session opens;
    op_fn op;
};

// One line per operation. A switch without a default: a new dsmpl_op without
// its line does not compile (-Wswitch).
op_line line_of(dsmpl_op op) {
    using enum reads;
    using enum session;
    switch (op) {
    //                               writes read         when             opens   op
    case dsmpl_op::validate: return {false, nullptr,     after_settings,  own,    op_validate};
    case dsmpl_op::list:     return {false, read_folder, after_settings,  runner, op_list};
    case dsmpl_op::stream:   return {false, read_entry,  after_settings,  runner, op_stream};
    case dsmpl_op::download: return {true,  read_config, before_settings, runner, op_download};
    }
    return {};
}

bool writes_allowed() {
    dsmpl_guard g(&g_writes_lock);
    return g_allow_writes != 0;
}

} // namespace

// The settings are read first (unless the argument comes before them), then
// the argument, then the transport is required and the session opened. So a
// settings error outranks an argument error, which outranks everything that
// needs the NAS, and nothing is sent for a bad argument.
int dsmpl_run(dsmpl_op which, const quendrel_io *io, const char *settings_json, const char *text,
              char *out, int cap) {
    const op_line line = line_of(which);
    char msg[k_msg_n] = {};
    if (!line.op) {
        snprintf(msg, sizeof msg, "unknown operation");
        return dsmpl_finish(RTPLG_E_NOTSUPPORTED, nullptr, msg, nullptr, nullptr, out, cap);
    }
    if (line.writes && !writes_allowed()) {
        if (usable(out, cap)) emit(k_writes_doc.s, out, cap);
        dsmpl_publish(RTPLG_E_REFUSED_WRITE, k_writes_msg, "");
        return RTPLG_E_REFUSED_WRITE;
    }
    arg_scope arg;
    arg.v.text = text;
    int rc = RTPLG_OK;
    if (line.read && line.when == reads::before_settings) rc = line.read(&arg.v, msg, sizeof msg);
    if (rc != RTPLG_OK) return dsmpl_finish(rc, nullptr, msg, nullptr, nullptr, out, cap);
    dsmpl_cfg cfg{};
    rc = dsmpl_cfg_parse(settings_json, 1, &cfg, msg, sizeof msg);
    if (rc != RTPLG_OK) return dsmpl_finish(rc, nullptr, msg, nullptr, nullptr, out, cap);
    dsmpl_secrets_begin(&cfg); // closed once the outcome is delivered
    if (line.read && line.when == reads::after_settings) rc = line.read(&arg.v, msg, sizeof msg);
    if (rc == RTPLG_OK && !io) {
        snprintf(msg, sizeof msg, "no transport");
        rc = RTPLG_E_NETWORK;
    }
    dsmpl_buf res{};
    dsmpl_sess s{};
    const bool own = line.opens == session::own;
    if (rc == RTPLG_OK && !own) rc = dsmpl_sess_open(&s, io, &cfg, msg, sizeof msg);
    dsmpl_secrets_add(s.sid);
    // The document goes into the block of the thread's previous one, whose
    // pages are already in place, unless the host passed that very text in.
    if (rc == RTPLG_OK) dsmpl_slot_lend(&t_result, &res, text, out);
    if (rc == RTPLG_OK)
        rc = line.op(op_call{io, &cfg, own ? nullptr : &s, &arg.v}, &res, msg, sizeof msg);
    rc = dsmpl_finish(rc, &res, msg, &cfg, s.sid, out, cap);
    dsmpl_sess_close(&s);
    dsmpl_buf_free(&res);
    dsmpl_secrets_end();
    dsmpl_cfg_free(&cfg);
    return rc;
}

namespace {

// ---------------------------------------------------------------------------
// The handler table.

int h_validate(const quendrel_io *io, const char *settings_json, char *out, int cap) {
    return dsmpl_run(dsmpl_op::validate, io, settings_json, nullptr, out, cap);
}

int h_list(const quendrel_io *io, const char *settings_json, const char *folder_id, char *out,
           int cap) {
    return dsmpl_run(dsmpl_op::list, io, settings_json, folder_id, out, cap);
}

int h_stream_url(const quendrel_io *io, const char *settings_json, const char *entry_json,
                 char *out, int cap) {
    return dsmpl_run(dsmpl_op::stream, io, settings_json, entry_json, out, cap);
}

int h_download(const quendrel_io *io, const char *settings_json, const char *config_json,
               char *out, int cap) {
    return dsmpl_run(dsmpl_op::download, io, settings_json, config_json, out, cap);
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
