// dsmpl_exports.cpp - the flat exports, the per-thread result slots and the
// transport selection of the flat exports.
//
// The exports are thin forwarders: operations go through the handler table
// (dsmpl_handler.cpp), parsing and masking through dsmpl_util/dsmpl_wire.
#include <stdint.h>
#include <string.h>

#include "dsmpl_internal.h"

// ---------------------------------------------------------------------------
// Per-thread slots.
//
// The slots are plain thread_local pointers (nothing the C++ runtime must
// construct or destroy). Their texts are released when the thread ends by the
// destructor of one pthread key, armed on the thread's first store.

constinit thread_local char *t_error = nullptr;
constinit thread_local char *t_result = nullptr;
constinit thread_local char *t_scratch = nullptr;
constinit thread_local char *t_ret = nullptr;

namespace {

// The capacity of the block in t_result when it is a document buffer that
// the thread's next document may be written into; 0 otherwise. Blocks
// larger than kKeepMax are not kept for that, so that one huge listing does
// not pin its memory beyond the slot's own lifetime.
constinit thread_local size_t t_result_cap = 0;
// Whether the text in t_result holds a secret (a stream URL carries the
// session id): such a text is wiped before its block is released and its
// block is never reused.
constinit thread_local bool t_result_secret = false;
constexpr size_t kKeepMax = size_t{64} << 20;

pthread_once_t g_slot_once = PTHREAD_ONCE_INIT;
pthread_key_t g_slot_key;
bool g_slot_key_ok; // written once under g_slot_once
thread_local bool t_armed;

// Releases the text of a slot; the result slot's is wiped first when it holds
// a secret.
void release(char **slot) {
    if (slot == &t_result) {
        if (t_result_secret && t_result) dsmpl_wipe(t_result, strlen(t_result));
        t_result_secret = false;
        t_result_cap = 0;
    }
    free(*slot);
    *slot = nullptr;
}

void release_slots(void *) {
    free(t_error);
    release(&t_result);
    free(t_scratch);
    free(t_ret);
    t_error = t_result = t_scratch = t_ret = nullptr;
    // A later store on this thread (another key's destructor calling in)
    // arms the key again, and the next destructor round releases it.
    t_armed = false;
}

void make_slot_key() { g_slot_key_ok = pthread_key_create(&g_slot_key, release_slots) == 0; }

void arm_slots() {
    if (t_armed) return;
    pthread_once(&g_slot_once, make_slot_key);
    // Any non-null value makes the destructor run; it reads the slots directly.
    if (g_slot_key_ok && pthread_setspecific(g_slot_key, &t_armed) == 0) t_armed = true;
}

// If the host unloads the library while threads that stored results still run,
// their exit must not call into unmapped code.
__attribute__((destructor)) void drop_slot_key() {
    if (g_slot_key_ok) pthread_key_delete(g_slot_key);
}

const char *slot_text(const char *slot) { return slot ? slot : ""; }

} // namespace

void dsmpl_slot_put(char **slot, const char *text) {
    char *copy = dsmpl_strdup(text ? text : ""); // copy first: text may be *slot
    release(slot);
    *slot = copy;
    arm_slots();
}

void dsmpl_slot_take(char **slot, char *text) {
    if (*slot != text) release(slot);
    *slot = text;
    if (slot == &t_result) t_result_cap = 0;
    arm_slots();
}

void dsmpl_result_take(dsmpl_buf *doc) {
    dsmpl_slot_take(&t_result, doc->p);
    t_result_secret = doc->p && doc->secret;
    if (doc->p && !doc->secret && doc->cap <= kKeepMax) t_result_cap = doc->cap;
    *doc = dsmpl_buf{};
}

namespace {

bool points_into(const void *p, const char *block, size_t n) {
    const auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(block);
    return p && a >= b && a - b < n;
}

} // namespace

void dsmpl_result_reuse(dsmpl_buf *b, const void *in_use, const void *in_use2) {
    if (b->p || !t_result || t_result_cap == 0) return;
    if (points_into(in_use, t_result, t_result_cap) || points_into(in_use2, t_result, t_result_cap))
        return;
    b->p = t_result;
    b->cap = t_result_cap;
    b->n = 0;
    b->p[0] = '\0';
    t_result = nullptr;
    t_result_cap = 0;
}

void dsmpl_publish(int rc, const char *err, const char *json) {
    dsmpl_slot_put(&t_error, rc != RTPLG_OK ? err : "");
    dsmpl_slot_put(&t_result, json);
}

// ---------------------------------------------------------------------------
// Simple exports.

const char *dsmpl_result_json(void) { return slot_text(t_result); }
const char *dsmpl_last_error(void) { return slot_text(t_error); }
const char *dsmpl_version(void) { return "1.0.0"; }
const char *dsmpl_runtime_type(void) { return rtplg_get()->runtime_type; }
int dsmpl_caps(void) { return static_cast<int>(rtplg_get()->caps); }

const char *dsmpl_full_url(const char *settings_json) {
    char msg[512] = {};
    dsmpl_cfg c{};
    if (dsmpl_cfg_parse(settings_json, 0, &c, msg, sizeof msg) != RTPLG_OK) {
        dsmpl_publish(RTPLG_E_CONFIG, msg, "");
        return nullptr;
    }
    dsmpl_slot_take(&t_scratch, c.base);
    c.base = nullptr;
    dsmpl_publish(RTPLG_OK, nullptr, t_scratch);
    dsmpl_cfg_free(&c);
    return t_scratch;
}

// ---------------------------------------------------------------------------
// Offline exports.

namespace {

// A flat export called without a usable buffer reports a success as such:
// the document is in the result slot.
int flat_status(int rc, const char *out, int cap) {
    if (!(out && cap > 0) && rc == RTPLG_E_BUFFER && t_result && t_result[0]) {
        dsmpl_slot_put(&t_error, "");
        return RTPLG_OK;
    }
    return rc;
}

} // namespace

int dsmpl_parse_items(const char *body, const char *parent_id, char *out_json, int cap) {
    const char *parent = parent_id ? parent_id : "";
    char msg[256] = {};
    dsmpl_items it{};
    dsmpl_buf doc{};
    int rc = RTPLG_E_PROTOCOL;
    if (!body) {
        dsmpl_say(msg, sizeof msg, "body is NULL");
    } else {
        size_t page_n = 0;
        long long total = 0;
        // The records are written into the document as the page is read.
        const bool opened = dsmpl_items_open(&it, &doc, parent) == 0;
        dsmpl_listing l{&dsmpl_items_sink, &it, 0, nullptr, 0};
        rc = opened ? dsmpl_parse_list_page(body, strlen(body), "files", &l, &page_n, &total,
                                            msg, sizeof msg)
                    : RTPLG_E_PROTOCOL;
        dsmpl_list_free(&l);
        if (!opened || (rc == RTPLG_OK && dsmpl_items_close(&it) != 0)) {
            dsmpl_say(msg, sizeof msg, "out of memory");
            rc = RTPLG_E_PROTOCOL;
        }
    }
    dsmpl_items_free(&it);
    // A failure leaves the caller's buffer as it was.
    rc = dsmpl_finish(rc, &doc, msg, nullptr, nullptr, rc == RTPLG_OK ? out_json : nullptr, cap);
    dsmpl_buf_free(&doc);
    return flat_status(rc, out_json, cap);
}

const char *dsmpl_redact(const char *url) {
    size_t area = 1;
    if (url) {
        const size_t n = strlen(url);
        if (n > (SIZE_MAX - 16) / 2) return "";
        area = 2 * n + 16; // always holds the whole masked URL
    }
    auto *p = static_cast<char *>(malloc(area));
    if (!p) return "";
    dsmpl_redact_into(url, p, area);
    dsmpl_slot_take(&t_scratch, p);
    return p;
}

void dsmpl_forget_tokens(void) { dsmpl_cache_clear(); }

// ---------------------------------------------------------------------------
// Transport selection of the flat exports.

namespace {

// Read by every call, changed by the host now and then: the readers of a
// sharded lock write nothing another call reads.
dsmpl_sharded_lock g_io_lock = DSMPL_SHARDED_INIT;
const quendrel_io *g_io; // guarded by g_io_lock: null, &g_user_io or the fake table
quendrel_io g_user_io;   // guarded by g_io_lock

} // namespace

const quendrel_io *dsmpl_io_current(quendrel_io *snap) {
    dsmpl_read_guard g(&g_io_lock);
    const quendrel_io *io = g_io ? g_io : dsmpl_io_curl();
    if (!io) return nullptr;
    *snap = *io;
    return snap;
}

int dsmpl_set_io(const quendrel_io *io) {
    if (io && (!io->http_get || !io->http_post)) return RTPLG_E_CONFIG;
    dsmpl_write_guard g(&g_io_lock);
    if (!io) {
        g_io = nullptr;
        return RTPLG_OK;
    }
    g_user_io = *io;
    g_io = &g_user_io;
    return RTPLG_OK;
}

int dsmpl_use_curl(void) {
    if (!dsmpl_io_curl()) return RTPLG_E_NOTSUPPORTED;
    dsmpl_write_guard g(&g_io_lock);
    g_io = nullptr;
    return RTPLG_OK;
}

int dsmpl_use_fake(void) {
    dsmpl_write_guard g(&g_io_lock);
    g_io = dsmpl_io_fake();
    return RTPLG_OK;
}

// ---------------------------------------------------------------------------
// Flat exports: the handler table's functions over the selected transport.

namespace {

using flat_fn = int (*)(const quendrel_io *io, const char *settings, const char *arg, char *out,
                        int cap);

int f_validate(const quendrel_io *io, const char *settings, const char *, char *out, int cap) {
    return rtplg_get()->validate(io, settings, out, cap);
}
int f_list(const quendrel_io *io, const char *settings, const char *arg, char *out, int cap) {
    return rtplg_get()->list(io, settings, arg, out, cap);
}
int f_stream(const quendrel_io *io, const char *settings, const char *arg, char *out, int cap) {
    return rtplg_get()->stream_url(io, settings, arg, out, cap);
}
int f_download(const quendrel_io *io, const char *settings, const char *arg, char *out, int cap) {
    return rtplg_get()->download(io, settings, arg, out, cap);
}

// Runs one handler with the transport selected at the start of the call; the
// table is copied into this call's own storage, so a concurrent dsmpl_set_io
// cannot change it underneath. Without a usable buffer the result stays in
// the thread's slots and a success is reported as such.
int flat(flat_fn fn, const char *settings, const char *arg, char *out, int cap) {
    quendrel_io snap{};
    const quendrel_io *io = dsmpl_io_current(&snap);
    if (out && cap > 0) return fn(io, settings, arg, out, cap);
    return flat_status(fn(io, settings, arg, nullptr, 0), out, cap);
}

} // namespace

int dsmpl_list(const char *settings_json, const char *folder_id, char *out_json, int cap) {
    return flat(f_list, settings_json, folder_id, out_json, cap);
}

int dsmpl_validate(const char *settings_json, char *out_json, int cap) {
    return flat(f_validate, settings_json, nullptr, out_json, cap);
}

int dsmpl_stream_url(const char *settings_json, const char *entry_json, char *out_json, int cap) {
    return flat(f_stream, settings_json, entry_json, out_json, cap);
}

int dsmpl_download(const char *settings_json, const char *config_json, char *out_json, int cap) {
    return flat(f_download, settings_json, config_json, out_json, cap);
}
