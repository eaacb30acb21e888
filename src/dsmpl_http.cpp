// dsmpl_http.cpp - one HTTP exchange through the host's transport: the
// request checked, the answer copied (with the padding of a parse in place)
// and handed back to the transport, failures turned into messages.
#include <string.h>

#include "dsmpl_internal.h"

namespace {

constexpr size_t kMaxRequestUrl = 8192;
// The largest answer body the library takes: a 500-entry list page is about
// 200 KB, so this only stops a hostile or broken server from making the
// host hold (and parse) an unbounded text.
constexpr size_t kMaxAnswer = size_t{32} << 20;

// Hands a transport's buffer back to the transport. A buffer the transport
// releases itself stays the transport's: it may be a constant, so it is
// never written to. One the library frees (no free_buf) is the library's,
// and a body that holds secrets (`wipe_n` bytes of it) is wiped first.
void release(const quendrel_io *io, char *p, size_t wipe_n = 0) {
    if (!p) return;
    if (io->free_buf) {
        io->free_buf(io->ctx, p);
        return;
    }
    if (wipe_n) dsmpl_wipe(p, wipe_n);
    free(p);
}

} // namespace

int dsmpl_http(const quendrel_io *io, const char *url, const char *body_json, dsmpl_resp *r,
               char *msg, size_t mn, bool secret) {
    r->code = 0;
    r->body = nullptr;
    r->len = 0;
    if (!io || !io->http_get || !io->http_post) {
        dsmpl_say(msg, mn, "no transport");
        return RTPLG_E_NETWORK;
    }
    if (strnlen(url, kMaxRequestUrl + 1) > kMaxRequestUrl) {
        dsmpl_say(msg, mn, "request URL longer than 8 KiB");
        return RTPLG_E_NETWORK;
    }
    char *body = nullptr;
    char *err = nullptr;
    int64_t code = 0;
    const int rc = body_json ? io->http_post(io->ctx, url, body_json, "application/json", &body,
                                             &code, &err)
                             : io->http_get(io->ctx, url, &body, &code, &err);
    if (rc != 0 || !body) {
        char masked[512];
        char detail[512];
        dsmpl_redact_into(url, masked, sizeof masked);
        dsmpl_quote_line(err ? err : "transport failure", detail, sizeof detail);
        dsmpl_say(msg, mn, "%s %s: %s", body_json ? "POST" : "GET", masked, detail);
        release(io, body, secret && body ? strlen(body) : 0);
        release(io, err);
        return RTPLG_E_NETWORK;
    }
    release(io, err);
    const size_t len = strnlen(body, kMaxAnswer + 1);
    if (len > kMaxAnswer) {
        release(io, body, secret ? len + strlen(body + len) : 0);
        dsmpl_say(msg, mn, "the answer is larger than 32 MiB");
        return RTPLG_E_PROTOCOL;
    }
    // The copy carries the padding of a parse in place.
    char *copy = static_cast<char *>(malloc(len + 1 + YYJSON_PADDING_SIZE));
    if (copy) {
        memcpy(copy, body, len);
        memset(copy + len, 0, 1 + YYJSON_PADDING_SIZE);
    }
    release(io, body, secret ? len : 0);
    if (!copy) return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    r->body = copy;
    r->len = len;
    r->code = code;
    return RTPLG_OK;
}

void dsmpl_resp_free(dsmpl_resp *r) {
    if (!r) return;
    free(r->body);
    r->code = 0;
    r->body = nullptr;
    r->len = 0;
}
