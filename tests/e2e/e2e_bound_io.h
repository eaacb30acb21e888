// e2e_bound_io.h - for the C++ hosts of the end-to-end tests: a libcurl
// transport whose requests leave from a chosen loopback source address
// (CURLOPT_INTERFACE), as a phone that moves between networks, and a
// recording transport that answers nothing and keeps the URLs it was given.
#ifndef DSMPL_E2E_BOUND_IO_H
#define DSMPL_E2E_BOUND_IO_H

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quendrel-io.h"

namespace e2e {

class BoundIo {
public:
    BoundIo() {
        table_.ctx = this;
        table_.http_get = [](void *ctx, const char *url, char **body, int64_t *code, char **err) {
            return static_cast<BoundIo *>(ctx)->exchange(url, nullptr, body, code, err);
        };
        table_.http_post = [](void *ctx, const char *url, const char *b, const char *, char **out,
                              int64_t *code, char **err) {
            return static_cast<BoundIo *>(ctx)->exchange(url, b, out, code, err);
        };
        table_.free_buf = [](void *, void *p) { free(p); };
    }
    BoundIo(const BoundIo &) = delete;
    BoundIo &operator=(const BoundIo &) = delete;

    const quendrel_io *table() const { return &table_; }

    // The source address of the requests from now on ("127.0.0.2").
    void bind_to(const std::string &address) {
        std::lock_guard<std::mutex> g(mu_);
        source_ = address;
        other_.clear();
    }

    // Each request from now on leaves from the other of `a` and `b`,
    // starting with `a`.
    void alternate(const std::string &a, const std::string &b) {
        std::lock_guard<std::mutex> g(mu_);
        source_ = b;
        other_ = a;
    }

private:
    static size_t on_body(char *p, size_t size, size_t n, void *ud) {
        static_cast<std::string *>(ud)->append(p, size * n);
        return size * n;
    }

    static char *dup(const std::string &s) {
        char *p = static_cast<char *>(malloc(s.size() + 1));
        if (p) memcpy(p, s.c_str(), s.size() + 1);
        return p;
    }

    // One exchange on a connection of its own, so that each request leaves
    // from the address chosen when it is made.
    int exchange(const char *url, const char *post, char **body, int64_t *code, char **err) {
        std::string source;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!other_.empty()) std::swap(source_, other_);
            source = "host!" + source_;
        }
        CURL *h = curl_easy_init();
        if (!h) {
            *err = dup("cannot create a curl handle");
            return -1;
        }
        std::string got;
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(h, CURLOPT_URL, url);
        curl_easy_setopt(h, CURLOPT_INTERFACE, source.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
        struct curl_slist *hdrs = nullptr;
        if (post) {
            hdrs = curl_slist_append(nullptr, "Content-Type: application/json");
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, post);
        }
        CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(h);
        curl_slist_free_all(hdrs);
        if (rc != CURLE_OK) {
            *err = dup(std::string(curl_easy_strerror(rc)) + ": " + errbuf);
            return -1;
        }
        *body = dup(got);
        *code = status;
        return *body ? 0 : -1;
    }

    quendrel_io table_{};
    std::mutex mu_;
    std::string source_ = "127.0.0.1";
    std::string other_;  // non-empty: the address of the next request but one
};

// Answers no request (each exchange fails at once, without a socket) and
// keeps every URL it is given.
class RecordingIo {
public:
    RecordingIo() {
        table_.ctx = this;
        table_.http_get = [](void *ctx, const char *url, char **, int64_t *, char **) {
            static_cast<RecordingIo *>(ctx)->keep(url);
            return -1;
        };
        table_.http_post = [](void *ctx, const char *url, const char *, const char *, char **, int64_t *,
                              char **) {
            static_cast<RecordingIo *>(ctx)->keep(url);
            return -1;
        };
        table_.free_buf = [](void *, void *p) { free(p); };
    }
    RecordingIo(const RecordingIo &) = delete;
    RecordingIo &operator=(const RecordingIo &) = delete;

    const quendrel_io *table() const { return &table_; }

    std::vector<std::string> urls() {
        std::lock_guard<std::mutex> g(mu_);
        return urls_;
    }

private:
    void keep(const char *url) {
        std::lock_guard<std::mutex> g(mu_);
        urls_.emplace_back(url);
    }

    quendrel_io table_{};
    std::mutex mu_;
    std::vector<std::string> urls_;
};

}  // namespace e2e

#endif
