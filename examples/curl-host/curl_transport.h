/*
 * curl_transport.h - a libcurl transport for the DSM client library, small
 * enough to copy into a host. See curl_transport.c.
 */
#ifndef CURL_TRANSPORT_H
#define CURL_TRANSPORT_H

#include <stdatomic.h>

#include "quendrel-io.h"

struct curl_transport {
    const char *ca_file;     /* PEM file of the CA (or the NAS's own certificate), or NULL */
    const char *pin;         /* "sha256//BASE64" of the NAS's public key, or NULL */
    long connect_timeout_ms; /* to get a connection (TCP and TLS) */
    long total_timeout_ms;   /* for one whole exchange; well below the library's 60 s */
    atomic_int cancelled;    /* set from any thread: requests fail with "cancelled" */
};

/* Fills `io` with the functions of this transport and `t` as their context.
 * `t` must stay valid while the table is installed. Call
 * curl_global_init(CURL_GLOBAL_DEFAULT) once, before any thread uses it. */
void curl_transport_table(struct curl_transport *t, quendrel_io *io);

/* Cancels the running operation: the exchange in flight is aborted and every
 * later one fails at once, until curl_transport_reset. */
void curl_transport_cancel(struct curl_transport *t);
void curl_transport_reset(struct curl_transport *t);

#endif
