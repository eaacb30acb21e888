// dsmpl_exports.cpp - the flat exports: thin forwarders over the library, and
// the transport they run operations with.
//
// An operation runs through the runner (dsmpl_run, dsmpl_handler.cpp) with
// the transport selected at the start of the call; the texts an export hands
// back live in the calling thread's slots (dsmpl_slots.cpp).
#include <stdint.h>
#include <string.h>

#include "dsmpl_internal.h"

namespace {

const char *text_of(const dsmpl_slot &s) { return s.text ? s.text : ""; }

} // namespace

// ---------------------------------------------------------------------------
// Simple exports.

const char *dsmpl_result_json(void) { return text_of(t_result); }
const char *dsmpl_last_error(void) { return text_of(t_error); }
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
    dsmpl_slot_adopt(&t_scratch, c.base);
    c.base = nullptr;
    dsmpl_publish(RTPLG_OK, nullptr, t_scratch.text);
    dsmpl_cfg_free(&c);
    return t_scratch.text;
}

// ---------------------------------------------------------------------------
// Offline exports.

namespace {

// A flat export called without a usable buffer reports a success as such:
// the document is in the result slot.
int flat_status(int rc, const char *out, int cap) {
    if (!(out && cap > 0) && rc == RTPLG_E_BUFFER && *text_of(t_result)) {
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
    dsmpl_slot_adopt(&t_scratch, p);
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
// Operations over the selected transport.

namespace {

// Runs one operation with the transport selected at the start of the call;
// the table is copied into this call's own storage, so a concurrent
// dsmpl_set_io cannot change it underneath. Without a usable buffer the
// result stays in the thread's slots and a success is reported as such.
int flat(dsmpl_op op, const char *settings, const char *arg, char *out, int cap) {
    quendrel_io snap{};
    const quendrel_io *io = dsmpl_io_current(&snap);
    if (out && cap > 0) return dsmpl_run(op, io, settings, arg, out, cap);
    return flat_status(dsmpl_run(op, io, settings, arg, nullptr, 0), out, cap);
}

} // namespace

int dsmpl_validate(const char *settings_json, char *out_json, int cap) {
    return flat(dsmpl_op::validate, settings_json, nullptr, out_json, cap);
}

int dsmpl_list(const char *settings_json, const char *folder_id, char *out_json, int cap) {
    return flat(dsmpl_op::list, settings_json, folder_id, out_json, cap);
}

int dsmpl_stream_url(const char *settings_json, const char *entry_json, char *out_json, int cap) {
    return flat(dsmpl_op::stream, settings_json, entry_json, out_json, cap);
}

int dsmpl_download(const char *settings_json, const char *config_json, char *out_json, int cap) {
    return flat(dsmpl_op::download, settings_json, config_json, out_json, cap);
}
