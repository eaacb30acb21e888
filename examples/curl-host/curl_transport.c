/*
 * curl_transport.c - the HTTP transport a host hands to the DSM client
 * library (include/quendrel-io.h), made with libcurl. One easy handle per
 * exchange, so the table may be used by several threads at once; a host that
 * wants connections kept between requests keeps one handle per thread instead.
 *
 * TLS: with `ca_file` the chain and the host name are checked against it;
 * with only a `pin` (a NAS with a self-signed certificate) the public key
 * must match the pin instead; with both, both hold. Redirects are not
 * followed: a session id must not travel to another address.
 */
#include "curl_transport.h"

#include <stdlib.h>
#include <string.h>

#include <curl/curl.h>

#define MAX_ANSWER ((size_t)32 * 1024 * 1024) /* the library refuses larger bodies */

struct answer {
    char *text;
    size_t len;
    int too_large;
};

static char *copy_text(const char *s) {
    size_t n = strlen(s) + 1;
    char *p = malloc(n);
    if (p != NULL) memcpy(p, s, n);
    return p;
}

static size_t on_body(char *data, size_t size, size_t n, void *user) {
    struct answer *a = user;
    char *grown;
    n *= size;
    if (a->len + n > MAX_ANSWER) {
        a->too_large = 1;
        return 0; /* ends the transfer with a write error */
    }
    grown = realloc(a->text, a->len + n + 1);
    if (grown == NULL) return 0;
    memcpy(grown + a->len, data, n);
    a->text = grown;
    a->len += n;
    a->text[a->len] = '\0';
    return n;
}

/* Called by libcurl several times a second during a transfer: a non-zero
 * return aborts it. */
static int on_progress(void *user, curl_off_t dt, curl_off_t dn, curl_off_t ut, curl_off_t un) {
    struct curl_transport *t = user;
    (void)dt, (void)dn, (void)ut, (void)un;
    return atomic_load(&t->cancelled);
}

static int exchange(struct curl_transport *t, const char *url, const char *post, char **body,
                    int64_t *code, char **err) {
    char errbuf[CURL_ERROR_SIZE] = "";
    struct answer a = {NULL, 0, 0};
    struct curl_slist *headers = NULL;
    long status = 0;
    CURLcode rc;
    CURL *h;

    if (atomic_load(&t->cancelled)) {
        *err = copy_text("cancelled");
        return -1;
    }
    h = curl_easy_init();
    if (h == NULL) {
        *err = copy_text("cannot start a libcurl transfer");
        return -1;
    }
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L); /* time-outs without SIGALRM, for threads */
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, t->connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, t->total_timeout_ms);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, t);
    if (t->ca_file != NULL) curl_easy_setopt(h, CURLOPT_CAINFO, t->ca_file);
    if (t->pin != NULL) curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, t->pin);
    if (t->pin != NULL && t->ca_file == NULL) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L); /* the pin is the check */
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (post != NULL) {
        headers = curl_slist_append(NULL, "Content-Type: application/json");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post);
    }

    rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        free(a.text);
        if (rc == CURLE_ABORTED_BY_CALLBACK) *err = copy_text("cancelled");
        else if (a.too_large) *err = copy_text("answer over 32 MiB");
        else *err = copy_text(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
        return -1;
    }
    *body = a.text != NULL ? a.text : copy_text(""); /* an empty body is "", never NULL */
    *code = status;
    return *body != NULL ? 0 : -1;
}

static int get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    return exchange(ctx, url, NULL, body, code, err);
}

static int post(void *ctx, const char *url, const char *req, const char *type, char **body,
                int64_t *code, char **err) {
    (void)type; /* always "application/json" */
    return exchange(ctx, url, req, body, code, err);
}

static void release(void *ctx, void *p) {
    (void)ctx;
    free(p);
}

void curl_transport_table(struct curl_transport *t, quendrel_io *io) {
    io->ctx = t;
    io->http_get = get;
    io->http_post = post;
    io->free_buf = release;
}

void curl_transport_cancel(struct curl_transport *t) { atomic_store(&t->cancelled, 1); }
void curl_transport_reset(struct curl_transport *t) { atomic_store(&t->cancelled, 0); }
