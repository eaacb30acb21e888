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
#include <cstdio>
#include <functional>
#include <mutex>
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
    // GET exchanges answered 429, 502, 503 or 504, or cut off by the peer,
    // are tried again this many times (never a task creation or a login
    // with a one-time code), with a growing pause or the Retry-After asked for.
    int retries = 0;
};

// What the transport saw of the Web API, for explaining failures, for the
// logout at exit and for progress. Texts here hold no secret except `sid`.
struct Observed {
    std::string api, method;  // of the last exchange
    long http = 0;            // its HTTP status, 0 when it failed
    int curl_code = 0;        // its CURLcode, 0 when it was answered
    long dsm_error = 0;       // its error.code when the answer was unsuccessful
    std::string auth_url;     // the last login's URL up to '?'
    std::string auth_version;
    std::string sid;          // the session the last login made, until logged out
    long shares = -1;         // total of the last list_share answer
    long pages = 0;           // list pages answered
    long entries = 0;         // entries in those pages
    long total = -1;          // total of the last list page
};

// Must be called once, before any thread uses a transport.
void curl_io_global_init();

class CurlIo {
public:
    explicit CurlIo(CurlOptions o);
    ~CurlIo();
    CurlIo(const CurlIo &) = delete;
    CurlIo &operator=(const CurlIo &) = delete;

    // The table to hand to the library; valid while this object lives.
    const quendrel_io *table() const { return &table_; }
    const CurlOptions &options() const { return opt_; }

    // A copy of what was seen so far, without the session id.
    Observed observed() const;
    // Called after each list page, outside any lock.
    std::function<void(const Observed &)> on_page;
    // Logs out the session the last login made, if it is still open: one
    // request. False when there was none or the request failed.
    bool logout();

    // Used by the exchange functions.
    void observe(const char *url, long http, int curl_code, const char *body);

private:
    CurlOptions opt_;
    quendrel_io table_;
    mutable std::mutex mu_;  // guards seen_
    Observed seen_;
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

// A whole-file GET of `url` into `out`. The body is written to `out` only
// when the answer is HTTP 200 and not JSON; otherwise up to 64 KiB of it land
// in `res.body`. `progress(done, total)` is called as bytes arrive (total -1
// when unknown). False when the exchange failed (`res.error`) or a write to
// `out` failed (`res.write_failed`, errno kept in `res.write_errno`).
struct DownloadResult {
    long code = 0;
    std::string content_type;
    std::string body;
    std::string error;
    int64_t written = 0;
    bool write_failed = false;
    int write_errno = 0;
};
bool curl_download(const CurlOptions &o, const std::string &url, FILE *out,
                   const std::function<void(int64_t, int64_t)> &progress, DownloadResult &res);

// The certificate a TLS server shows, fetched without checking it and
// without sending a request.
struct CertInfo {
    std::string subject, issuer, not_before, not_after;
    std::string pin;  // "sha256//BASE64" of the public key
    std::string error;
};
bool curl_probe_certificate(const CurlOptions &o, const std::string &url, CertInfo &out);
// A TLS handshake with `o`'s checks and no request: the CURLcode (0 when the
// server is trusted).
int curl_check_handshake(const CurlOptions &o, const std::string &url);

// The value of query parameter `key` in `url`, "" when absent (not decoded).
std::string query_param(const std::string &url, const char *key);

}  // namespace dsmpl_cli

#endif
