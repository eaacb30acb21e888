/*
 * quendrel-io.h - the HTTP transport table a host hands to the library.
 *
 * The library opens no sockets. Every request it sends goes through one of
 * these tables. Contract, as the library relies on it:
 *
 *  1. `url` is the complete request URL, NUL-terminated, at most 8192 bytes.
 *     It carries secrets in the clear (the login password, the session id).
 *  2. Before each call the library sets *body and *err to NULL and *code to 0.
 *  3. Return 0 when an HTTP answer was obtained: store a NUL-terminated body in
 *     *body (an empty body is "", never NULL) and the HTTP status in *code.
 *  4. Return non-zero when the exchange failed; an optional NUL-terminated
 *     description may go to *err (only its first line is used).
 *  5. Every non-NULL text stored in *body or *err is released by the library
 *     exactly once, right after the call, with free_buf(ctx, p), or with
 *     free(p) when free_buf is NULL.
 *  6. Requests built by the library are GETs; http_post receives the request
 *     body and the content type "application/json". Both must be set.
 *  7. The functions are called without any library lock held, possibly from
 *     several threads at once and through the same table.
 */
#ifndef QUENDREL_IO_H
#define QUENDREL_IO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quendrel_io {
    void *ctx;
    int (*http_get)(void *ctx, const char *url, char **body, int64_t *code, char **err);
    int (*http_post)(void *ctx, const char *url, const char *body, const char *content_type,
                     char **out_body, int64_t *code, char **err);
    void (*free_buf)(void *ctx, void *p);
} quendrel_io;

#ifdef __cplusplus
}
#endif

#endif /* QUENDREL_IO_H */
