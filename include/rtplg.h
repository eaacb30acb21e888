/*
 * rtplg.h - NAS media plug-in: status codes, the handler table and the
 * exported functions of the shared object.
 *
 * Conventions:
 *  1. Every text passed in or handed out is UTF-8 and NUL-terminated. Any
 *     text argument may be NULL; the call then reports a status.
 *  2. The caller owns its output buffer (`out_json`, `cap` bytes). A result
 *     is copied in with its NUL only when it fits; otherwise the buffer gets
 *     the empty text. A NULL buffer or a cap of 0 is never written.
 *  3. Each call also leaves its result document and its error message in
 *     per-thread slots (dsmpl_result_json, dsmpl_last_error). A slot text
 *     stays valid until the same thread's next call that replaces that slot;
 *     other threads never see it. Never free a text the library hands out.
 *  4. Every function may be called from any number of threads at once.
 *  5. Nothing is initialised or torn down explicitly; the library is usable
 *     as soon as it is loaded.
 *  6. Result documents are compact JSON. A failure gives {"error":"..."}.
 */
#ifndef RTPLG_H
#define RTPLG_H

#include <stdint.h>
#include "quendrel-io.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define DSMPL_API
#else
#define DSMPL_API __attribute__((visibility("default")))
#endif

/* The version of these headers; dsmpl_version() gives the loaded library's. */
#define DSMPL_VERSION_MAJOR 1
#define DSMPL_VERSION_MINOR 0
#define DSMPL_VERSION_PATCH 0
#define DSMPL_VERSION "1.0.0"

/* Status codes returned by every operation. */
#define RTPLG_OK               0  /* success */
#define RTPLG_E_AUTH          -1  /* the NAS refused the account or the session */
#define RTPLG_E_NOTFOUND      -2  /* a folder, file, entry or task does not exist */
#define RTPLG_E_RATE          -3  /* the NAS is busy or a limit was reached */
#define RTPLG_E_NETWORK       -4  /* no transport, the exchange failed, or the server failed */
#define RTPLG_E_PROTOCOL      -5  /* an unusable answer, an internal limit, or no memory */
#define RTPLG_E_NOTSUPPORTED  -6  /* a feature this library or this NAS does not offer */
#define RTPLG_E_REFUSED_WRITE -7  /* a write while writes are not allowed */
#define RTPLG_E_CONFIG        -8  /* unusable settings or arguments */
#define RTPLG_E_BUFFER        -9  /* the result did not fit the caller's buffer */

/* The plug-in table. Each function uses the transport `io` passed with it. */
typedef struct rtplg_handler {
    const char *runtime_type; /* "SYNOLOGY" */
    uint32_t caps;            /* 0x2F */
    int (*validate)(const quendrel_io *io, const char *settings_json, char *out, int cap);
    int (*list)(const quendrel_io *io, const char *settings_json, const char *folder_id,
                char *out, int cap);
    int (*stream_url)(const quendrel_io *io, const char *settings_json, const char *entry_json,
                      char *out, int cap);
    int (*download)(const quendrel_io *io, const char *settings_json, const char *config_json,
                    char *out, int cap);
} rtplg_handler;

DSMPL_API const rtplg_handler *rtplg_get(void);

/* The four operations, through the transport selected below. */
DSMPL_API int dsmpl_list(const char *settings_json, const char *folder_id, char *out_json, int cap);
DSMPL_API int dsmpl_validate(const char *settings_json, char *out_json, int cap);
DSMPL_API int dsmpl_stream_url(const char *settings_json, const char *entry_json, char *out_json,
                               int cap);
DSMPL_API int dsmpl_download(const char *settings_json, const char *config_json, char *out_json,
                             int cap);
DSMPL_API int dsmpl_allow_writes(int enable);

/* Per-thread slots and simple queries. */
DSMPL_API const char *dsmpl_result_json(void);
DSMPL_API const char *dsmpl_last_error(void);
DSMPL_API const char *dsmpl_version(void);
DSMPL_API const char *dsmpl_runtime_type(void);
DSMPL_API int dsmpl_caps(void);
DSMPL_API const char *dsmpl_full_url(const char *settings_json);

/* Offline helpers. */
DSMPL_API int dsmpl_parse_items(const char *body, const char *parent_id, char *out_json, int cap);
DSMPL_API const char *dsmpl_redact(const char *url);
DSMPL_API void dsmpl_forget_tokens(void);

/* Transport selection for the flat exports. */
DSMPL_API int dsmpl_set_io(const quendrel_io *io);
DSMPL_API int dsmpl_use_curl(void);
DSMPL_API int dsmpl_use_fake(void);

/* The built-in scripted transport. */
DSMPL_API void dsmpl_fake_reset(void);
DSMPL_API int dsmpl_fake_set(const char *method, const char *url, int http_code, const char *body);
DSMPL_API int dsmpl_fake_fail(const char *method, const char *url, const char *transport_error);
DSMPL_API int dsmpl_fake_calls(const char *method, const char *url);
DSMPL_API const char *dsmpl_fake_last_body(const char *url);
DSMPL_API const char *dsmpl_fake_last_url(void);

#ifdef __cplusplus
}
#endif

#endif /* RTPLG_H */
