/*
 * The public headers as strict C99: each header on its own, both together
 * and twice (include guards). Every export is bound to a pointer of the
 * exact type a host declares for it when it looks the export up by name, so
 * a changed prototype fails here.
 */
#include "quendrel-io.h"
#include "rtplg.h"
#include "rtplg.h"
#include "quendrel-io.h"

static int get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    (void)ctx; (void)url; (void)body; (void)code; (void)err;
    return -1;
}
static int post(void *ctx, const char *url, const char *body, const char *type, char **out,
                int64_t *code, char **err) {
    (void)ctx; (void)url; (void)body; (void)type; (void)out; (void)code; (void)err;
    return -1;
}
static void release(void *ctx, void *p) { (void)ctx; (void)p; }

const quendrel_io header_check_io = {0, get, post, release};

struct header_check_exports {
    const rtplg_handler *(*rtplg_get)(void);
    int (*dsmpl_list)(const char *, const char *, char *, int);
    int (*dsmpl_validate)(const char *, char *, int);
    int (*dsmpl_stream_url)(const char *, const char *, char *, int);
    int (*dsmpl_download)(const char *, const char *, char *, int);
    int (*dsmpl_allow_writes)(int);
    const char *(*dsmpl_result_json)(void);
    const char *(*dsmpl_last_error)(void);
    const char *(*dsmpl_version)(void);
    const char *(*dsmpl_runtime_type)(void);
    int (*dsmpl_caps)(void);
    const char *(*dsmpl_full_url)(const char *);
    int (*dsmpl_parse_items)(const char *, const char *, char *, int);
    const char *(*dsmpl_redact)(const char *);
    void (*dsmpl_forget_tokens)(void);
    int (*dsmpl_set_io)(const quendrel_io *);
    int (*dsmpl_use_curl)(void);
    int (*dsmpl_use_fake)(void);
    void (*dsmpl_fake_reset)(void);
    int (*dsmpl_fake_set)(const char *, const char *, int, const char *);
    int (*dsmpl_fake_fail)(const char *, const char *, const char *);
    int (*dsmpl_fake_calls)(const char *, const char *);
    const char *(*dsmpl_fake_last_body)(const char *);
    const char *(*dsmpl_fake_last_url)(void);
};

const struct header_check_exports header_check_exports = {
    rtplg_get,          dsmpl_list,        dsmpl_validate,       dsmpl_stream_url,
    dsmpl_download,     dsmpl_allow_writes, dsmpl_result_json,   dsmpl_last_error,
    dsmpl_version,      dsmpl_runtime_type, dsmpl_caps,          dsmpl_full_url,
    dsmpl_parse_items,  dsmpl_redact,       dsmpl_forget_tokens, dsmpl_set_io,
    dsmpl_use_curl,     dsmpl_use_fake,     dsmpl_fake_reset,    dsmpl_fake_set,
    dsmpl_fake_fail,    dsmpl_fake_calls,   dsmpl_fake_last_body, dsmpl_fake_last_url,
};

/* The status codes are integer constant expressions. */
typedef char header_check_codes[(RTPLG_OK == 0 && RTPLG_E_BUFFER == -9) ? 1 : -1];
