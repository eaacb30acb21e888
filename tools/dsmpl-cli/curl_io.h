// curl_io.h - a quendrel_io transport built on libcurl, for hosts that run on
// an ordinary system (the command-line host and the end-to-end tests).
//
// It moves bytes and knows nothing of the Web API it carries: what a request
// or an answer means is its user's business (for dsmpl, cli_dsm.h), told
// through `may_repeat` and `on_exchange`.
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
#include <string>
#include <vector>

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
    // Seconds in which less than 1 KiB/s may arrive before an exchange or a
    // download is given up as stalled (libcurl's low-speed limit).
    long stall_s = 60;
    // An answer is read up to this many bytes and handed on cut there: the
    // library's bound of 32 MiB plus one byte, so that it says the answer is
    // too large rather than the transport failing.
    size_t max_body = (32u << 20) + 1;
    long long max_recv_speed = 0;  // whole-file downloads: bytes per second at most, 0 = no limit
    // GET exchanges answered 429, 502, 503 or 504, or cut off by the peer,
    // are tried again this many times, with a growing pause or the
    // Retry-After asked for. A POST is never sent twice.
    int retries = 0;
    // Whether the GET of `url` may be sent again; unset: every GET may.
    std::function<bool(const char *url)> may_repeat;
};

// One exchange made through the table (or CurlIo::get), as it ended.
struct Exchange {
    const char *url;
    long http;         // the HTTP status, 0 when the exchange failed
    int curl_code;     // the CURLcode, 0 when it was answered
    const char *body;  // the answer, NUL-terminated; null when it failed
    size_t size;       // its length
};

// Must be called once, before any thread uses a transport.
void curl_io_global_init();

class CurlIo {
public:
    explicit CurlIo(CurlOptions o);
    ~CurlIo() = default;
    CurlIo(const CurlIo &) = delete;
    CurlIo &operator=(const CurlIo &) = delete;

    // The table to hand to the library; valid while this object lives.
    const quendrel_io *table() const { return &table_; }
    const CurlOptions &options() const { return opt_; }

    // Called after each exchange, on the thread that made it, before the
    // answer is handed on. Set it before the table is in use.
    std::function<void(const Exchange &)> on_exchange;
    // A GET of `url` made as the table makes one (retries, log,
    // on_exchange), its body dropped: the HTTP status, 0 when it failed.
    long get(const char *url);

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

// A whole-file GET of `url` into `out`, from byte `from` on (a Range
// request when `from` > 0). The body is written to `out` only when the
// answer is HTTP 200, or 206 to a Range request, and not JSON; otherwise up
// to 64 KiB of it land in `res.body`. A server that answers a Range request
// with the whole file (200) has `out` truncated first (`res.restarted`).
// `progress(done, total)` is called as bytes arrive (total -1 when unknown).
// False when the exchange failed (`res.error`) or a write to `out` failed
// (`res.write_failed`, errno kept in `res.write_errno`).
struct DownloadResult {
    long code = 0;
    std::string content_type;
    std::string body;
    std::string error;
    int64_t written = 0;
    bool write_failed = false;
    int write_errno = 0;
    bool restarted = false;
};
bool curl_download(const CurlOptions &o, const std::string &url, FILE *out,
                   const std::function<void(int64_t, int64_t)> &progress, DownloadResult &res,
                   int64_t from = 0);

// The certificate a TLS server shows, fetched without checking it and
// without sending a request.
struct CertInfo {
    std::string subject, issuer, not_before, not_after;
    std::string pin;  // "sha256//BASE64" of the public key
    std::vector<std::string> names;  // DNS names and addresses it is for (its CN without any)
    std::string pem;  // the certificate itself
    std::string error;
};
bool curl_probe_certificate(const CurlOptions &o, const std::string &url, CertInfo &out);
// A TLS handshake with `o`'s checks and no request: the CURLcode (0 when the
// server is trusted).
int curl_check_handshake(const CurlOptions &o, const std::string &url);

}  // namespace dsmpl_cli

#endif
