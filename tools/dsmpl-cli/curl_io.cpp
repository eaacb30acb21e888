// curl_io.cpp - the libcurl transport.
#include "curl_io.h"

#include <curl/curl.h>

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

namespace dsmpl_cli {

namespace {

// The calling thread's easy handle, cleaned up when the thread ends.
struct ThreadHandle {
    CURL *h = nullptr;
    ~ThreadHandle() {
        if (h) curl_easy_cleanup(h);
    }
    // Reset drops every option of the previous transfer, so each user must set all it needs again,
    // callbacks and error buffer included. That also keeps the handle from using pointers into a
    // stack frame that has since gone.
    CURL *get() {
        if (!h) h = curl_easy_init();
        else curl_easy_reset(h);  // keeps the connection cache
        return h;
    }
};
// One handle per thread, because libcurl does not allow an easy handle to be used by two threads
// at once. Requests made in turn on a thread can reuse its open connection.
thread_local ThreadHandle t_handle;

// Growable body in malloc'ed memory, NUL-terminated once finished. With
// `h` set, the first piece sizes the block from the answer's Content-Length,
// so that a body of known length is allocated once and copied once.
struct Body {
    char *p = nullptr;
    // `n` bytes are filled, `cap` are allocated and `max` is the most that is kept. `cap` includes
    // one byte for the NUL, which `max` does not count.
    size_t n = 0, cap = 0, max = 0;
    bool too_large = false;
    CURL *h = nullptr;
    ~Body() { free(p); }
    // Hands the block to the caller, who must free it. The destructor then has nothing left to
    // free.
    char *release() {
        char *r = p;
        p = nullptr;
        n = cap = 0;
        return r;
    }
};

size_t on_body(char *data, size_t size, size_t nmemb, void *ud) {
    Body *b = static_cast<Body *>(ud);
    size_t len = size * nmemb, take = len;
    // Written as a subtraction because `n` never exceeds `max`, so it cannot wrap as a sum could.
    if (take > b->max - b->n) {
        // Keep what fits, then stop the transfer.
        b->too_large = true;
        take = b->max - b->n;
    }
    // The first call gets here with `cap` 0 and so always allocates. The extra 1 leaves room for
    // the NUL written after each piece.
    if (b->n + take + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 4096;
        curl_off_t length = -1;
        // A compressed answer's length is that of its encoded bytes: the
        // block grows from there when the decoded body is longer.
        if (!b->cap && b->h && curl_easy_getinfo(b->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0)
            cap = static_cast<size_t>(std::min<curl_off_t>(length, static_cast<curl_off_t>(b->max))) + 1;
        while (cap < b->n + take + 1) cap *= 2;
        // The old block stays in `b->p` when realloc fails, so the destructor still frees it.
        // Returning 0 makes libcurl end the transfer with a write error.
        char *np = static_cast<char *>(realloc(b->p, cap));
        if (!np) return 0;
        b->p = np;
        b->cap = cap;
    }
    memcpy(b->p + b->n, data, take);
    b->n += take;
    b->p[b->n] = '\0';
    // A count other than `len` stops the transfer with CURLE_WRITE_ERROR. The callers look at
    // `too_large` to tell this wanted stop from a real failure.
    return b->too_large ? 0 : len;
}

// Allocated with malloc because the receiver releases it through the table's free_buf, which is
// free. May return null.
char *dup_text(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Brings a list separated by semicolons into the form libcurl expects, each pin with its prefix:
// "abc;sha256//def;" becomes "sha256//abc;sha256//def". Empty parts, such as the one after the
// last semicolon, are dropped.
std::string normalise_pins(const std::string &pins) {
    std::string out;
    size_t i = 0;
    while (i <= pins.size()) {
        size_t j = pins.find(';', i);
        if (j == std::string::npos) j = pins.size();
        std::string one = pins.substr(i, j - i);
        if (!one.empty()) {
            if (one.compare(0, 8, "sha256//") != 0) one = "sha256//" + one;
            if (!out.empty()) out += ";";
            out += one;
        }
        i = j + 1;
    }
    return out;
}

// The bytes per second below which a transfer counts as stalling: 1 KiB/s,
// or half the rate a download is capped at when that is below 2 KiB/s.
long stall_floor(const CurlOptions &o) {
    // A download capped at 500 B/s gets a floor of 250; with 1024 it would count as stalled while
    // running exactly as told. The lower bound of 1 matters for a cap of 1, where half rounds down
    // to 0 and would switch the check off.
    if (o.max_recv_speed > 0 && o.max_recv_speed < 2048) return std::max(1L, static_cast<long>(o.max_recv_speed / 2));
    return 1024;
}

// The options shared by API requests and ranged fetches.
void common_options(CURL *h, const CurlOptions &o, char *errbuf) {
    // Keeps libcurl from using signals for its time-outs, which is needed with several threads and
    // leaves the process's handlers alone.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl writes here during the transfer, so the buffer must live in the caller's frame until
    // curl_easy_perform has returned.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed: a session id must never travel elsewhere.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o.timeout_ms);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "dsmpl/1.0");
    // A `stall_s` of 0 leaves the check off; libcurl then applies no lower limit to the speed.
    if (o.stall_s > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, stall_floor(o));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, o.stall_s);
    }
    // The first case that applies decides. With both a pin and a --cacert the last branch is
    // taken, so chain, name and key must all be right. The pin is set further down whatever the
    // branch, so it is checked even under `insecure`.
    if (o.insecure) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!o.pin.empty() && o.cacert.empty()) {
        // A pinned key replaces the chain check (a self-signed certificate
        // has no chain), but the key itself must match.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if (!o.cacert.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.cacert.c_str());
    if (!o.pin.empty()) {
        std::string pins = normalise_pins(o.pin);
        curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pins.c_str());  // copied by libcurl
    }
}

// The URL as the verbose log shows it.
std::string logged_url(const CurlOptions &o, const char *url) {
    // Without a redact function, or when it returns null, the URL is left out altogether, as it
    // may carry a session id.
    const char *m = o.redact ? o.redact(url) : nullptr;
    return m ? m : "(URL not shown)";
}

std::string failure_text(CURLcode rc, const char *errbuf, const Body &b, const CurlOptions &o) {
    // Tested first, since libcurl itself would only report a failed write. Callers without a body
    // pass an empty Body, which skips this case.
    if (b.too_large) return "answer larger than " + std::to_string(b.max) + " bytes";
    // libcurl uses one code for all its time-outs; only the words "too slow" in its text mark the
    // low-speed limit, as against a connect or total time-out.
    if (rc == CURLE_OPERATION_TIMEDOUT && strstr(errbuf, "too slow")) {
        long least = stall_floor(o);
        // Names the same floor that common_options set, so a download capped at 500 B/s reads
        // "less than 250 B/s".
        std::string rate = least == 1024 ? "1 KiB/s" : std::to_string(least) + " B/s";
        return "stalled: less than " + rate + " arrived for " + std::to_string(o.stall_s) + " s (--stall-timeout)";
    }
    std::string s = curl_easy_strerror(rc);
    if (errbuf[0]) {
        s += ": ";
        s += errbuf;
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Retry-After in seconds, when the answer carries one.
struct RetryAfter {
    long seconds = -1;
};

// Called once for each header line, whose bytes are not NUL-terminated; hence the copy before
// strtol. "Retry-After: 30" gives 30. The date form has no leading digits, so `seconds` stays -1
// and the usual pause applies.
size_t on_retry_header(char *data, size_t size, size_t nmemb, void *ud) {
    size_t len = size * nmemb;
    static constexpr char kName[] = "retry-after:";
    if (len > sizeof kName - 1 && strncasecmp(data, kName, sizeof kName - 1) == 0) {
        std::string v(data + sizeof kName - 1, len - (sizeof kName - 1));
        char *end = nullptr;
        long n = strtol(v.c_str(), &end, 10);
        if (end != v.c_str() && n >= 0) static_cast<RetryAfter *>(ud)->seconds = n;
    }
    return len;
}

// Covers connections that broke during the exchange and answers that mean "busy" or "gateway
// trouble". Time-outs, failed connections and certificate errors are not repeated; other HTTP
// statuses are answers like any other.
bool retryable(CURLcode rc, long status) {
    if (rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING) return true;
    return rc == CURLE_OK && (status == 429 || status == 502 || status == 503 || status == 504);
}

constexpr long kReceiveBuffer = 256L << 10;

// Returns 0 for any HTTP answer, whatever its status, with `body` owned by the caller, and -1 with
// a text in `err` when no usable answer came. Retries stay inside: on_exchange hears only of the
// last attempt.
int exchange(CurlIo *io, const char *url, const char *post, char **body, int64_t *code, char **err) {
    const CurlOptions &o = io->options();
    CURL *h = t_handle.get();
    if (!h) {
        *err = dup_text("cannot create a curl handle");
        return -1;
    }
    // A POST is never sent twice; a GET unless the user says it must not be.
    bool may_retry = !post && o.retries > 0 && (!o.may_repeat || o.may_repeat(url));
    for (int attempt = 0;; ++attempt) {
        auto t0 = std::chrono::steady_clock::now();
        char errbuf[CURL_ERROR_SIZE] = {0};
        // The first attempt got a handle that was just reset. A later one must drop the pointers
        // to the previous round's buffers, which went out of scope with it.
        if (attempt) curl_easy_reset(h);
        common_options(h, o, errbuf);
        curl_easy_setopt(h, CURLOPT_URL, url);
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        Body b;
        b.max = o.max_body;
        // Lets on_body ask for the Content-Length and allocate once: an answer of 300000 bytes
        // gets a block of 300001.
        b.h = h;
        // A list page is a few hundred KiB: read it in large pieces rather
        // than libcurl's 16 KiB, which is a dozen reads, polls and write
        // calls for every page.
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &b);
        RetryAfter ra;
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_retry_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &ra);
        struct curl_slist *hdrs = nullptr;
        if (post) {
            hdrs = curl_slist_append(nullptr, "Content-Type: application/json");
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
            // libcurl keeps the pointer and does not copy the text, so `post` has to stay valid
            // until the transfer is over.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, post);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(strlen(post)));
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
        CURLcode rc = curl_easy_perform(h);
        // The handle refers to the list without owning it, so it is detached before the list is
        // freed; the handle itself lives on for the next request.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(hdrs);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (o.verbose) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
            if (rc == CURLE_OK)
                fprintf(stderr, "dsmpl: %s %s -> HTTP %ld, %zu bytes, %lld ms\n", post ? "POST" : "GET",
                        logged_url(o, url).c_str(), status, b.n, static_cast<long long>(ms));
            else
                fprintf(stderr, "dsmpl: %s %s -> failed (%s), %lld ms\n", post ? "POST" : "GET",
                        logged_url(o, url).c_str(), curl_easy_strerror(rc), static_cast<long long>(ms));
        }
        // `retries` counts repeats, not requests: with 2, attempts 0, 1 and 2 are made and the
        // last one's result stands.
        if (may_retry && attempt < o.retries && retryable(rc, status)) {
            // The server's wish goes first but is cut to 60 s, so a Retry-After of 120 waits 60.
            // Without one the pause doubles: 500 ms, 1000 ms, 2000 ms.
            long pause_ms = ra.seconds >= 0 ? std::min(ra.seconds, 60L) * 1000 : 500L << attempt;
            if (o.verbose)
                fprintf(stderr, "dsmpl: trying again in %.1f s%s (%d of %d)\n", pause_ms / 1000.0,
                        ra.seconds >= 0 ? " as the server asked (Retry-After)" : "", attempt + 1,
                        o.retries);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            continue;
        }
        // An answer cut at the bound is handed on as it is: the library
        // tells that it is too large.
        if (rc == CURLE_WRITE_ERROR && b.too_large && b.p) rc = CURLE_OK;
        if (rc != CURLE_OK) {
            if (io->on_exchange) io->on_exchange(Exchange{url, 0, rc, nullptr, 0});
            *err = dup_text(failure_text(rc, errbuf, b, o));
            return -1;
        }
        size_t n = b.n;
        char *p = b.release();
        // An answer without a body has no block, so an empty string is made for it. The caller
        // then always gets a pointer to a NUL-terminated text with a success.
        if (!p) p = static_cast<char *>(calloc(1, 1));
        if (!p) {
            *err = dup_text("out of memory");
            return -1;
        }
        // The observer sees the body before the caller does and does not own it: the same pointer
        // is handed out right after.
        if (io->on_exchange) io->on_exchange(Exchange{url, status, 0, p, n});
        *body = p;
        *code = status;
        return 0;
    }
}

int io_get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    return exchange(static_cast<CurlIo *>(ctx), url, nullptr, body, code, err);
}

int io_post(void *ctx, const char *url, const char *req, const char *content_type,
            char **body, int64_t *code, char **err) {
    (void)content_type;  // always application/json
    // A null request becomes an empty string, because exchange takes a null `post` to mean GET.
    return exchange(static_cast<CurlIo *>(ctx), url, req ? req : "", body, code, err);
}

void io_free(void *, void *p) { free(p); }

struct HeaderSink {
    std::string content_range;
};

// Keeps the value of Content-Range without the blanks and line end around it, so "Content-Range:
// bytes 0-99/5000" leaves "bytes 0-99/5000". The full length is returned for every line; anything
// else would abort the transfer.
size_t on_header(char *data, size_t size, size_t nmemb, void *ud) {
    size_t len = size * nmemb;
    std::string line(data, len);
    static constexpr char kName[] = "content-range:";
    if (line.size() > sizeof kName - 1) {
        bool match = true;
        for (size_t i = 0; i < sizeof kName - 1; ++i)
            if (tolower(static_cast<unsigned char>(line[i])) != kName[i]) match = false;
        if (match) {
            std::string v = line.substr(sizeof kName - 1);
            size_t a = v.find_first_not_of(" \t");
            size_t b = v.find_last_not_of(" \t\r\n");
            static_cast<HeaderSink *>(ud)->content_range =
                a == std::string::npos ? "" : v.substr(a, b - a + 1);
        }
    }
    return len;
}

}  // namespace

void curl_io_global_init() {
    // Global set-up must happen once and before the first handle exists. Each entry point calls
    // this, so none depends on another having run first.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlIo::CurlIo(CurlOptions o) : opt_(std::move(o)) {
    curl_io_global_init();
    // The callbacks find their options through this pointer, so the object must not move while the
    // table is in use.
    table_.ctx = this;
    table_.http_get = io_get;
    table_.http_post = io_post;
    table_.free_buf = io_free;
}

namespace {

// The calling thread's handle for a transfer of its own, or null with `error` said.
CURL *transfer_handle(std::string &error) {
    curl_io_global_init();
    CURL *h = t_handle.get();
    if (!h) error = "cannot create a curl handle";
    return h;
}

}  // namespace

// True means that an answer came, not that it is the wanted piece: `code` and `content_range` tell
// whether the server took the range. The body never exceeds `max_bytes`.
bool curl_fetch_range(const CurlOptions &o, const std::string &url, int64_t first, int64_t last,
                      size_t max_bytes, FetchResult &out) {
    out = FetchResult{};
    CURL *h = transfer_handle(out.error);
    if (!h) return false;
    char errbuf[CURL_ERROR_SIZE] = {0};
    common_options(h, o, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Both ends are included, as in HTTP: 0 and 1023 ask for 1024 bytes.
    std::string range = std::to_string(first) + "-" + std::to_string(last);
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    Body b;
    b.max = max_bytes;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &b);
    HeaderSink hs;
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hs);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.code);
    char *ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) out.content_type = ct;
    out.content_range = hs.content_range;
    // Copied before the result is judged, so a transfer that failed halfway still leaves what had
    // arrived.
    if (b.p) out.body.assign(b.p, b.n);
    // A server that ignores the range sends the whole file: keeping the
    // first `max_bytes` and stopping there is a success.
    if (rc == CURLE_WRITE_ERROR && b.too_large) return true;
    if (rc != CURLE_OK) {
        out.error = failure_text(rc, errbuf, b, o);
        return false;
    }
    return true;
}

// Only the status matters here; body and error text are dropped. 0 stands for no answer, which no
// HTTP status can be mistaken for.
long CurlIo::get(const char *url) {
    char *body = nullptr, *err = nullptr;
    int64_t code = 0;
    int rc = exchange(this, url, nullptr, &body, &code, &err);
    free(body);
    free(err);
    return rc == 0 ? static_cast<long>(code) : 0;
}

namespace {

struct DownloadSink {
    CURL *h;
    FILE *out;
    DownloadResult *res;
    const std::function<void(int64_t, int64_t)> *progress;
    int64_t from;
    // Decided once, at the first piece of the body, when status and headers are known; later
    // pieces follow the same way.
    int state = 0;  // 0 undecided, 1 to the file, 2 to res->body
};

size_t on_download(char *data, size_t size, size_t nmemb, void *ud) {
    DownloadSink *s = static_cast<DownloadSink *>(ud);
    size_t len = size * nmemb;
    if (s->state == 0) {
        long code = 0;
        char *ct = nullptr;
        curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_getinfo(s->h, CURLINFO_CONTENT_TYPE, &ct);
        // JSON is taken as a message from the server, even with status 200, and so goes to `body`
        // rather than into the user's file. A 206 counts as file data only if a range was asked
        // for.
        bool json = ct && strstr(ct, "json");
        bool file = !json && (code == 200 || (code == 206 && s->from > 0));
        s->state = file ? 1 : 2;
        // The flush comes first, or bytes still buffered by stdio would be written after the cut.
        // The seek is needed because truncating does not move the position; writing on from there
        // would leave a hole at the start.
        if (file && code == 200 && s->from > 0) {
            // The range was not taken: the whole file comes again.
            if (fflush(s->out) != 0 || ftruncate(fileno(s->out), 0) != 0 || fseeko(s->out, 0, SEEK_SET) != 0) {
                s->res->write_failed = true;
                s->res->write_errno = errno;
                return 0;
            }
            s->res->restarted = true;
        }
    }
    if (s->state == 2) {
        // Keeps the first 64 KiB: with 65000 bytes held and 1000 arriving, 536 are taken. The full
        // length is still returned, so the transfer runs to its end.
        size_t take = std::min(len, static_cast<size_t>(65536) - std::min<size_t>(65536, s->res->body.size()));
        s->res->body.append(data, take);
        return len;
    }
    // errno is saved at once, before libcurl's clean-up can change it, so that the caller can name
    // the cause, such as a full disk.
    if (fwrite(data, 1, len, s->out) != len) {
        s->res->write_failed = true;
        s->res->write_errno = errno;
        return 0;
    }
    // Counts this transfer's bytes only, without the `from` bytes already in the file.
    s->res->written += static_cast<int64_t>(len);
    return len;
}

int on_download_progress(void *ud, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    DownloadSink *s = static_cast<DownloadSink *>(ud);
    // Reports nothing while a message is being collected. Both numbers leave out the part fetched
    // earlier, and an unknown total is passed as -1. Returning anything but 0 would abort the
    // transfer.
    if (s->state == 1 && *s->progress) (*s->progress)(dlnow, dltotal > 0 ? dltotal : -1);
    return 0;
}

}  // namespace

// To resume, `out` must already stand at byte `from`, since the data is written where the stream
// is. The stream is neither closed nor flushed at the end, so the caller still has to check that.
// An HTTP error also returns true, with its text in `res.body`.
bool curl_download(const CurlOptions &o, const std::string &url, FILE *out,
                   const std::function<void(int64_t, int64_t)> &progress, DownloadResult &res,
                   int64_t from) {
    res = DownloadResult{};
    CURL *h = transfer_handle(res.error);
    if (!h) return false;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // A copy, so that the caller's total time-out stays as it is for other requests.
    CurlOptions whole = o;
    whole.timeout_ms = 0;  // a large file takes as long as it takes
    common_options(h, whole, errbuf);
    // ... but one that stalls fails (the low-speed limit of common_options).
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // CURLOPT_RANGE rather than a resume offset: a server that ignores the
    // range is then no failure, its whole file is taken instead.
    std::string range = from > 0 ? std::to_string(from) + "-" : "";
    if (from > 0) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    if (o.max_recv_speed > 0)
        curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(o.max_recv_speed));
    // Refers to objects in this frame and the caller's, all of which outlive the perform call
    // below.
    DownloadSink sink{h, out, &res, &progress, from};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_download);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_download_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.code);
    char *ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) res.content_type = ct;
    if (rc != CURLE_OK) {
        // When the file could not be written, libcurl's "failed writing" would hide the cause;
        // `write_errno` has it, and `error` stays empty.
        if (!res.write_failed) {
            Body none;
            res.error = failure_text(rc, errbuf, none, o);
        }
        return false;
    }
    return true;
}

namespace {

std::string name_text(X509_NAME *n) {
    if (!n) return "";
    char buf[512];
    // Turns "/C=DE/O=Home/CN=nas" into "C=DE,O=Home,CN=nas". A slash inside a value becomes a
    // comma as well, and a name too long for the buffer is cut, so the result is for showing, not
    // for comparing in earnest.
    X509_NAME_oneline(n, buf, sizeof buf);
    std::string s = buf;
    if (!s.empty() && s[0] == '/') s.erase(0, 1);
    for (auto &c : s)
        if (c == '/') c = ',';
    return s;
}

std::string time_text(const ASN1_TIME *t) {
    struct tm tm {};
    // An absent or unreadable time gives an empty text. The date is in UTC.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace

bool curl_probe_certificate(const CurlOptions &o, const std::string &url, CertInfo &out) {
    curl_io_global_init();
    out = CertInfo{};
    // A handle of its own rather than the thread's: its connection cache is empty, so a new
    // handshake takes place and shows the certificate. It also keeps this unchecked connection
    // away from later requests.
    CURL *h = curl_easy_init();
    if (!h) {
        out.error = "cannot create a curl handle";
        return false;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The pin and the --cacert are cleared along with the checks, because either could end the
    // handshake before the certificate is seen, and a rejected certificate is just what callers
    // want to look at.
    CurlOptions look = o;
    look.insecure = true;  // only looking: nothing is sent
    look.pin.clear();
    look.cacert.clear();
    common_options(h, look, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
    // Stops after the TLS handshake, so no HTTP request, and with it no session id, goes out.
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    CURLcode rc = curl_easy_perform(h);
    struct curl_certinfo *ci = nullptr;
    std::string pem;
    if (rc == CURLE_OK && curl_easy_getinfo(h, CURLINFO_CERTINFO, &ci) == CURLE_OK && ci &&
        ci->num_of_certs > 0) {
        // Entry 0 is the server's own certificate; the rest of the chain is not looked at. The
        // list belongs to the handle, so the PEM text is copied before the clean-up below.
        for (struct curl_slist *l = ci->certinfo[0]; l; l = l->next)
            if (strncmp(l->data, "Cert:", 5) == 0) pem = l->data + 5;
    }
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
        Body none;
        out.error = failure_text(rc, errbuf, none, o);
        return false;
    }
    out.pem = pem;
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // Also the way out for a plain http URL, where `pem` stayed empty.
    if (!x) {
        out.error = "the server showed no certificate";
        return false;
    }
    out.subject = name_text(X509_get_subject_name(x));
    out.issuer = name_text(X509_get_issuer_name(x));
    out.not_before = time_text(X509_get0_notBefore(x));
    out.not_after = time_text(X509_get0_notAfter(x));
    // The alternative names are what clients check, so they come first. DNS names and IP addresses
    // are taken; other kinds are passed over.
    if (auto *sans = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
            const GENERAL_NAME *g = sk_GENERAL_NAME_value(sans, i);
            if (g->type == GEN_DNS) {
                const ASN1_IA5STRING *d = g->d.dNSName;
                out.names.emplace_back(reinterpret_cast<const char *>(ASN1_STRING_get0_data(d)),
                                       static_cast<size_t>(ASN1_STRING_length(d)));
            } else if (g->type == GEN_IPADD) {
                const ASN1_OCTET_STRING *a = g->d.iPAddress;
                char txt[64] = "";
                int n = ASN1_STRING_length(a);
                const unsigned char *p = ASN1_STRING_get0_data(a);
                // An address is stored as raw bytes, 4 for IPv4 and 16 for IPv6. With any other
                // length `txt` stays empty and the entry is skipped.
                if (n == 4) snprintf(txt, sizeof txt, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
                else if (n == 16) inet_ntop(AF_INET6, p, txt, sizeof txt);
                if (txt[0]) out.names.emplace_back(txt);
            }
        }
        GENERAL_NAMES_free(sans);
    }
    // The common name is only a stand-by for certificates that list no usable alternative name.
    if (out.names.empty()) {
        char cn[256];
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn) > 0)
            out.names.emplace_back(cn);
    }
    unsigned char *der = nullptr;
    // Takes the public key with its algorithm, not the whole certificate, so a renewed certificate
    // with the same key keeps its pin. The key belongs to `x`, which can be freed only after this
    // call.
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
    X509_free(x);
    if (n <= 0) {
        out.error = "the certificate's key cannot be read";
        return false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    EVP_Digest(der, static_cast<size_t>(n), md, &mdlen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    EVP_EncodeBlock(b64, md, static_cast<int>(mdlen));
    // The SHA-256 digest of 32 bytes becomes 44 base64 characters. With the prefix this is the
    // form CURLOPT_PINNEDPUBLICKEY takes, so it can be used as `pin` without change.
    out.pin = std::string("sha256//") + reinterpret_cast<char *>(b64);
    return true;
}

// The counterpart of curl_probe_certificate: it connects with the checks of `o` in force and tells
// only whether they pass. The result is a CURLcode, 0 when the server was accepted, and no HTTP
// request is sent.
int curl_check_handshake(const CurlOptions &o, const std::string &url) {
    curl_io_global_init();
    CURL *h = curl_easy_init();
    if (!h) return CURLE_OUT_OF_MEMORY;
    char errbuf[CURL_ERROR_SIZE] = {0};
    common_options(h, o, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    return rc;
}

}  // namespace dsmpl_cli
