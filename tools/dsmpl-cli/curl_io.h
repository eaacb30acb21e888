// curl_io.h - a quendrel_io transport built on libcurl, for hosts that run on
// an ordinary system (the command-line host and the end-to-end tests).
//
// One easy handle per thread is kept and reused, so connections stay open
// between requests; the table may be called from any number of threads at
// once. Bodies and error texts are malloc'ed and released by the table's
// free_buf. TLS peers are verified unless `insecure` is set.
#ifndef DSMPL_CURL_IO_H
#define DSMPL_CURL_IO_H

#include <cstdint>
#include <string>

#include "quendrel-io.h"

namespace dsmpl_cli {

struct CurlOptions {
    std::string cacert;          // CA bundle or self-signed certificate (PEM)
    std::string pin;             // "sha256//BASE64[;sha256//...]" or bare BASE64
    bool insecure = false;       // skip certificate and host name checks
    long connect_timeout_ms = 10000;
    long timeout_ms = 60000;
    bool verbose = false;        // one line per request on stderr, secrets masked
    // Masks the secrets of a URL for the verbose log (the library's
    // dsmpl_redact); without it the log leaves the URLs out.
    const char *(*redact)(const char *url) = nullptr;
    size_t max_body = 256u << 20;  // larger answers fail the exchange
};

// Must be called once, before any thread uses a transport.
void curl_io_global_init();

class CurlIo {
public:
    explicit CurlIo(CurlOptions o);
    CurlIo(const CurlIo &) = delete;
    CurlIo &operator=(const CurlIo &) = delete;

    // The table to hand to the library; valid while this object lives.
    const quendrel_io *table() const { return &table_; }
    const CurlOptions &options() const { return opt_; }

private:
    CurlOptions opt_;
    quendrel_io table_;
};

// A ranged GET of [first, last] (inclusive) of `url`, with the same TLS and
// time-out rules, keeping at most `max_bytes` of the body.
struct FetchResult {
    long code = 0;
    std::string content_type;
    std::string content_range;
    std::string body;
    std::string error;  // set when the exchange failed
};
bool curl_fetch_range(const CurlOptions &o, const std::string &url, int64_t first, int64_t last,
                      size_t max_bytes, FetchResult &out);

}  // namespace dsmpl_cli

#endif
