// curl_io.cpp - the libcurl transport.
#include "curl_io.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace dsmpl_cli {

namespace {

// The calling thread's easy handle, cleaned up when the thread ends.
struct ThreadHandle {
    CURL *h = nullptr;
    ~ThreadHandle() {
        if (h) curl_easy_cleanup(h);
    }
    CURL *get() {
        if (!h) h = curl_easy_init();
        else curl_easy_reset(h);  // keeps the connection cache
        return h;
    }
};
thread_local ThreadHandle t_handle;

// Growable body in malloc'ed memory, NUL-terminated once finished.
struct Body {
    char *p = nullptr;
    size_t n = 0, cap = 0, max = 0;
    bool too_large = false;
    ~Body() { free(p); }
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
    if (take > b->max - b->n) {
        // Keep what fits, then stop the transfer.
        b->too_large = true;
        take = b->max - b->n;
    }
    if (b->n + take + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 4096;
        while (cap < b->n + take + 1) cap *= 2;
        char *np = static_cast<char *>(realloc(b->p, cap));
        if (!np) return 0;
        b->p = np;
        b->cap = cap;
    }
    memcpy(b->p + b->n, data, take);
    b->n += take;
    b->p[b->n] = '\0';
    return b->too_large ? 0 : len;
}

char *dup_text(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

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

// The options shared by API requests and ranged fetches.
void common_options(CURL *h, const CurlOptions &o, char *errbuf) {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed: a session id must never travel elsewhere.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o.timeout_ms);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "dsmpl/1.0");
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
    const char *m = o.redact ? o.redact(url) : nullptr;
    return m ? m : "(URL not shown)";
}

std::string failure_text(CURLcode rc, const char *errbuf, const Body &b) {
    if (b.too_large) return "answer larger than " + std::to_string(b.max) + " bytes";
    std::string s = curl_easy_strerror(rc);
    if (errbuf[0]) {
        s += ": ";
        s += errbuf;
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

int exchange(void *ctx, const char *url, const char *post, char **body, int64_t *code,
             char **err) {
    const CurlOptions &o = static_cast<const CurlIo *>(ctx)->options();
    auto t0 = std::chrono::steady_clock::now();
    CURL *h = t_handle.get();
    if (!h) {
        *err = dup_text("cannot create a curl handle");
        return -1;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    common_options(h, o, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    Body b;
    b.max = o.max_body;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &b);
    struct curl_slist *hdrs = nullptr;
    if (post) {
        hdrs = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(strlen(post)));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc = curl_easy_perform(h);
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
    if (rc != CURLE_OK) {
        *err = dup_text(failure_text(rc, errbuf, b));
        return -1;
    }
    char *p = b.release();
    if (!p) p = static_cast<char *>(calloc(1, 1));
    if (!p) {
        *err = dup_text("out of memory");
        return -1;
    }
    *body = p;
    *code = status;
    return 0;
}

int io_get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    return exchange(ctx, url, nullptr, body, code, err);
}

int io_post(void *ctx, const char *url, const char *req, const char *content_type,
            char **body, int64_t *code, char **err) {
    (void)content_type;  // always application/json
    return exchange(ctx, url, req ? req : "", body, code, err);
}

void io_free(void *, void *p) { free(p); }

struct HeaderSink {
    std::string content_range;
};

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
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlIo::CurlIo(CurlOptions o) : opt_(std::move(o)) {
    curl_io_global_init();
    table_.ctx = this;
    table_.http_get = io_get;
    table_.http_post = io_post;
    table_.free_buf = io_free;
}

bool curl_fetch_range(const CurlOptions &o, const std::string &url, int64_t first, int64_t last,
                      size_t max_bytes, FetchResult &out) {
    curl_io_global_init();
    out = FetchResult{};
    CURL *h = t_handle.get();
    if (!h) {
        out.error = "cannot create a curl handle";
        return false;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    common_options(h, o, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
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
    if (b.p) out.body.assign(b.p, b.n);
    // A server that ignores the range sends the whole file: keeping the
    // first `max_bytes` and stopping there is a success.
    if (rc == CURLE_WRITE_ERROR && b.too_large) return true;
    if (rc != CURLE_OK) {
        out.error = failure_text(rc, errbuf, b);
        return false;
    }
    return true;
}

}  // namespace dsmpl_cli
