/*
 * curl-host - a host of the DSM client library that talks to a real NAS (or
 * to tools/dsm-sim) through the libcurl transport of curl_transport.c:
 *
 *   1. installs the transport once with dsmpl_set_io;
 *   2. checks the settings, lists a folder (the shares without FOLDER) and,
 *      given a FILE, asks for its stream URL and opens it the way a player
 *      does (a Range request for its first bytes);
 *   3. cancels a listing through the transport: before it starts, or with
 *      --cancel-after MS from another thread while it runs (the way a UI
 *      thread does when the user leaves the screen);
 *   4. words each failure for its user: the library's message, or the host's
 *      own text for the status when that message is empty.
 *
 * Usage: curl-host [--cacert FILE] [--pin sha256//KEY] [--cancel-after MS]
 *                  URL USER [FOLDER [FILE]]
 * The password comes from the environment variable NAS_PASSWORD (a command
 * line is visible to every user of the machine).
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <curl/curl.h>

#include "curl_transport.h"
#include "rtplg.h"

/* What this host tells its user for a status, when the library's message is
 * empty (a fallback: the library words the failures it knows). */
static const char *host_text(int status) {
    switch (status) {
    case RTPLG_E_AUTH: return "the NAS did not accept the account or its password";
    case RTPLG_E_NOTFOUND: return "no such folder or file on the NAS";
    case RTPLG_E_RATE: return "the NAS is busy or has blocked this device for a while: try later";
    case RTPLG_E_NETWORK: return "the NAS cannot be reached";
    case RTPLG_E_PROTOCOL: return "the NAS gave an answer this player cannot use";
    case RTPLG_E_NOTSUPPORTED: return "the NAS does not offer this";
    case RTPLG_E_REFUSED_WRITE: return "downloads are turned off in this player";
    case RTPLG_E_CONFIG: return "the NAS settings are incomplete";
    default: return "unexpected failure";
    }
}

static const char *status_name(int status) {
    static const char *const names[] = {"RTPLG_OK", "RTPLG_E_AUTH", "RTPLG_E_NOTFOUND",
        "RTPLG_E_RATE", "RTPLG_E_NETWORK", "RTPLG_E_PROTOCOL", "RTPLG_E_NOTSUPPORTED",
        "RTPLG_E_REFUSED_WRITE", "RTPLG_E_CONFIG", "RTPLG_E_BUFFER"};
    return status <= 0 && status >= -9 ? names[-status] : "?";
}

/* Prints a failure as the host words it; returns `status`. */
static int report(const char *step, int status) {
    const char *msg = dsmpl_last_error();
    if (status != RTPLG_OK)
        printf("%s: %s (%d): %s\n", step, status_name(status), status, *msg ? msg : host_text(status));
    return status;
}

/* `s` as a JSON string (quotes included) into out[cap]; 0 when it does not fit. */
static int json_text(char *out, size_t cap, const char *s) {
    size_t o = 0;
    if (cap < 3) return 0;
    out[o++] = '"';
    for (; *s != '\0'; s++) {
        unsigned char c = (unsigned char)*s;
        if (o + 8 >= cap) return 0;
        if (c == '"' || c == '\\') o += (size_t)sprintf(out + o, "\\%c", c);
        else if (c < 0x20) o += (size_t)sprintf(out + o, "\\u%04x", c);
        else out[o++] = (char)c;
    }
    out[o++] = '"';
    out[o] = '\0';
    return 1;
}

/* The value of the string member `key` of a compact document, unescaped
 * enough for names and URLs (this example has no JSON parser). */
static const char *member(const char *doc, const char *key, char *out, size_t cap) {
    char pat[64];
    size_t o = 0;
    const char *p;
    snprintf(pat, sizeof pat, "\"%s\":\"", key);
    if ((p = strstr(doc, pat)) == NULL) return NULL;
    for (p += strlen(pat); *p != '\0' && *p != '"' && o + 1 < cap; p++) {
        if (*p == '\\' && p[1] != '\0') p++;
        out[o++] = *p;
    }
    out[o] = '\0';
    return p + 1;
}

static void print_names(const char *items) {
    char name[512];
    int n = 0;
    while ((items = member(items, "name", name, sizeof name)) != NULL) {
        printf("  %s\n", name);
        n++;
    }
    printf("  (%d item(s))\n", n);
}

static size_t count_bytes(char *d, size_t size, size_t n, void *user) {
    (void)d;
    *(size_t *)user += size * n;
    return size * n;
}

/* What the player does with a stream URL: here, read its first 16 bytes. */
static int open_like_a_player(const struct curl_transport *t, const char *url) {
    size_t got = 0;
    long status = 0;
    CURLcode rc;
    CURL *h = curl_easy_init();
    if (h == NULL) return -1;
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_RANGE, "0-15");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, count_bytes);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, t->connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, t->total_timeout_ms);
    if (t->ca_file != NULL) curl_easy_setopt(h, CURLOPT_CAINFO, t->ca_file);
    if (t->pin != NULL) curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, t->pin);
    if (t->pin != NULL && t->ca_file == NULL) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    printf("player: %s, HTTP %ld, %zu byte(s)\n", rc == CURLE_OK ? "opened" : curl_easy_strerror(rc),
           status, got);
    return rc == CURLE_OK && status == 206 && got == 16 ? 0 : -1;
}

struct canceller {
    struct curl_transport *t;
    long ms;
};

static void *cancel_later(void *arg) {
    struct canceller *c = arg;
    struct timespec d = {c->ms / 1000, (c->ms % 1000) * 1000000L};
    nanosleep(&d, NULL);
    curl_transport_cancel(c->t);
    return NULL;
}

/* A listing that another thread cancels after `ms`: the exchange in flight
 * is aborted, and the listing fails with RTPLG_E_NETWORK "GET <url>: cancelled". */
static int cancel_while_listing(struct curl_transport *t, const char *settings, const char *folder,
                                long ms) {
    struct canceller c = {t, ms};
    pthread_t thread;
    int rc;
    if (pthread_create(&thread, NULL, cancel_later, &c) != 0) return 1;
    rc = report("listing", dsmpl_list(settings, folder, NULL, 0));
    pthread_join(thread, NULL);
    curl_transport_reset(t);
    return rc == RTPLG_E_NETWORK ? 0 : 1;
}

int main(int argc, char **argv) {
    struct curl_transport t = {NULL, NULL, 5000, 30000, 0};
    const char *password = getenv("NAS_PASSWORD"), *folder, *file;
    char settings[4096], url[2100], user[600], pw[600], text[8192], entry[sizeof text + 16];
    quendrel_io io;
    long cancel_ms = 0;
    int i = 1, failed = 0, rc;

    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (strcmp(argv[i], "--cacert") == 0) t.ca_file = argv[i + 1];
        else if (strcmp(argv[i], "--pin") == 0) t.pin = argv[i + 1];
        else if (strcmp(argv[i], "--cancel-after") == 0) cancel_ms = strtol(argv[i + 1], NULL, 10);
        else break;
    }
    if (argc - i < 2 || argc - i > 4) {
        fprintf(stderr, "usage: curl-host [--cacert FILE] [--pin sha256//KEY] [--cancel-after MS]\n"
                        "                 URL USER [FOLDER [FILE]]\n"
                        "(the password comes from NAS_PASSWORD)\n");
        return 2;
    }
    folder = argc - i > 2 ? argv[i + 2] : NULL;
    file = argc - i > 3 ? argv[i + 3] : NULL;
    if (!json_text(url, sizeof url, argv[i]) || !json_text(user, sizeof user, argv[i + 1]) ||
        !json_text(pw, sizeof pw, password ? password : "")) {
        fprintf(stderr, "curl-host: the URL, account or password is too long\n");
        return 2;
    }
    snprintf(settings, sizeof settings, "{\"URL\":%s,\"UserName\":%s,\"Password\":%s}", url, user, pw);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl_transport_table(&t, &io);
    if (dsmpl_set_io(&io) != RTPLG_OK) return 2; /* the table is copied; `t` stays */
    printf("library %s\n", dsmpl_version());
    if (cancel_ms > 0) return cancel_while_listing(&t, settings, folder, cancel_ms);

    /* A NULL buffer: the document is read from the thread's result slot. */
    if (report("check", dsmpl_validate(settings, NULL, 0)) != RTPLG_OK) return 1;
    printf("check: %s\n", member(dsmpl_result_json(), "URL", text, sizeof text) ? text : "?");

    failed |= report(folder ? folder : "shares", dsmpl_list(settings, folder, NULL, 0)) != RTPLG_OK;
    if (!failed) {
        printf("%s:\n", folder ? folder : "shares");
        print_names(dsmpl_result_json());
    }

    if (file != NULL && json_text(text, sizeof text, file)) {
        snprintf(entry, sizeof entry, "{\"path\":%s}", text);
        rc = report("stream", dsmpl_stream_url(settings, entry, NULL, 0));
        if (rc == RTPLG_OK && member(dsmpl_result_json(), "url", text, sizeof text) != NULL) {
            printf("stream: %s\n", dsmpl_redact(text)); /* the URL holds the session id */
            failed |= open_like_a_player(&t, text) != 0;
        }
        failed |= rc != RTPLG_OK;
    }

    /* Cancelled before it starts: the first request fails at once. */
    curl_transport_cancel(&t);
    rc = report("cancelled listing", dsmpl_list(settings, folder, NULL, 0));
    curl_transport_reset(&t);
    failed |= rc != RTPLG_E_NETWORK;

    dsmpl_set_io(NULL);
    dsmpl_forget_tokens();
    curl_global_cleanup();
    return failed ? 1 : 0;
}
