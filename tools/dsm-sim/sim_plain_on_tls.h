// sim_plain_on_tls.h - plain HTTP sent to the HTTPS listener.
#ifndef DSM_SIM_PLAIN_ON_TLS_H
#define DSM_SIM_PLAIN_ON_TLS_H

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>

namespace sim {

// Makes connections of `ctx` look at their first byte before the TLS
// handshake reads anything: a TLS record starts with 0x16 (handshake); a
// connection that starts with an HTTP method letter instead gets nginx's
// "400 The plain HTTP request was sent to HTTPS port" page and is closed, as a
// NAS answers. Runs in the thread that serves the connection (no thread of
// its own), reads at most 16 KiB of the request and waits at most
// `wait_ms` for it; a connection that sends nothing within `wait_ms` is
// closed. Each 400 answer adds one to `*answered`.
void answer_plain_http(SSL_CTX *ctx, std::atomic<uint64_t> *answered, int wait_ms);

}  // namespace sim

#endif
