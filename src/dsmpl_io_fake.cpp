// dsmpl_io_fake.cpp - the built-in scripted transport.
//
// Every exchange is answered from one process-wide route table: a route maps
// an exact (method, URL) pair to a scripted status and body, or to a scripted
// transport error. Unscripted pairs get a 404 answer. The table also records
// what passed through it (per-route call counts, the total, the last URL and
// each POST route's last request body) for the inspection exports.
//
// g_fl guards all of it, including the copies made for callers, so a text
// handed out never points into the table. No other lock is taken under g_fl.
#include <limits.h>
#include <string.h>

#include "dsmpl_internal.h"

namespace {

struct route {
    char *method;    // "GET" or "POST"
    char *url;       // exact request URL
    char *body;      // scripted answer body, or null (error route / failed copy)
    char *err;       // scripted transport error, or null
    char *last_body; // request body of the most recent POST answered
    long long code;  // scripted HTTP status (0 for an error route)
    int calls;       // exchanges answered, failures included
};

constexpr int k_first_cap = 32;
constexpr const char k_not_found[] = "The requested resource could not be found.";

dsmpl_lock_t g_fl = DSMPL_LOCK_INIT;
route *g_r;         // guarded by g_fl
int g_n;            // guarded by g_fl
int g_cap;          // guarded by g_fl
int g_total;        // guarded by g_fl
char *g_last_url;   // guarded by g_fl

inline bool is_method(const char *m) {
    return m && (strcmp(m, "GET") == 0 || strcmp(m, "POST") == 0);
}

// Requires g_fl.
inline route *find(const char *method, const char *url) {
    for (int i = 0; i < g_n; i++)
        if (strcmp(g_r[i].method, method) == 0 && strcmp(g_r[i].url, url) == 0) return &g_r[i];
    return nullptr;
}

// Finds the route of (method, url) and clears its answer, or appends a new
// one. Null when memory runs out; the table is then unchanged apart from a
// possibly grown array. Requires g_fl.
route *upsert(const char *method, const char *url) {
    if (route *r = find(method, url)) {
        free(r->body);
        free(r->err);
        r->body = nullptr;
        r->err = nullptr;
        return r;
    }
    if (g_n == g_cap) {
        if (g_cap > INT_MAX / 2) return nullptr;
        const int ncap = g_cap ? g_cap * 2 : k_first_cap;
        auto *nr = static_cast<route *>(realloc(g_r, static_cast<size_t>(ncap) * sizeof(route)));
        if (!nr) return nullptr;
        g_r = nr;
        g_cap = ncap;
    }
    route *r = &g_r[g_n];
    *r = route{};
    r->method = dsmpl_strdup(method);
    r->url = dsmpl_strdup(url);
    if (!r->method || !r->url) {
        free(r->method);
        free(r->url);
        *r = route{};
        return nullptr;
    }
    g_n++;
    return r;
}

int fake_do(const char *method, const char *url, const char *body, char **b, int64_t *code,
            char **e) {
    *b = nullptr;
    *e = nullptr;
    *code = 0;
    if (!url) {
        *e = dsmpl_strdup("null url");
        return -1;
    }
    {
        dsmpl_guard g(&g_fl);
        g_total++;
        free(g_last_url);
        g_last_url = dsmpl_strdup(url);
        const char *answer = k_not_found;
        if (route *r = find(method, url)) {
            r->calls++;
            if (body) {
                free(r->last_body);
                r->last_body = dsmpl_strdup(body);
            }
            if (r->err) {
                *e = dsmpl_strdup(r->err);
                return -1;
            }
            *code = r->code;
            answer = r->body; // null when scripting the answer ran out of memory
        } else {
            *code = 404;
        }
        *b = dsmpl_strdup(answer);
    }
    if (*b) return 0;
    *e = dsmpl_strdup("out of memory");
    return -1;
}

int f_get(void *, const char *url, char **b, int64_t *code, char **e) {
    return fake_do("GET", url, nullptr, b, code, e);
}

int f_post(void *, const char *url, const char *body, const char *, char **b, int64_t *code,
           char **e) {
    return fake_do("POST", url, body ? body : "", b, code, e);
}

void f_free(void *, void *p) { free(p); }

constexpr quendrel_io g_fake = {nullptr, f_get, f_post, f_free};

} // namespace

const quendrel_io *dsmpl_io_fake(void) { return &g_fake; }

void dsmpl_fake_reset(void) {
    dsmpl_guard g(&g_fl);
    for (int i = 0; i < g_n; i++) {
        free(g_r[i].method);
        free(g_r[i].url);
        free(g_r[i].body);
        free(g_r[i].err);
        free(g_r[i].last_body);
    }
    free(g_r);
    g_r = nullptr;
    g_n = 0;
    g_cap = 0;
    g_total = 0;
    free(g_last_url);
    g_last_url = nullptr;
}

int dsmpl_fake_set(const char *method, const char *url, int http_code, const char *body) {
    if (!is_method(method) || !url) return RTPLG_E_CONFIG;
    dsmpl_guard g(&g_fl);
    route *r = upsert(method, url);
    if (!r) return RTPLG_E_BUFFER;
    r->code = http_code;
    r->body = dsmpl_strdup(body ? body : "");
    return r->body ? RTPLG_OK : RTPLG_E_BUFFER;
}

int dsmpl_fake_fail(const char *method, const char *url, const char *transport_error) {
    if (!is_method(method) || !url) return RTPLG_E_CONFIG;
    dsmpl_guard g(&g_fl);
    route *r = upsert(method, url);
    if (!r) return RTPLG_E_BUFFER;
    r->code = 0;
    r->err = dsmpl_strdup(transport_error ? transport_error : "connection refused");
    return r->err ? RTPLG_OK : RTPLG_E_BUFFER;
}

int dsmpl_fake_calls(const char *method, const char *url) {
    dsmpl_guard g(&g_fl);
    if (!url) return g_total;
    int sum = 0;
    for (int i = 0; i < g_n; i++)
        if (strcmp(g_r[i].url, url) == 0 && (!method || strcmp(g_r[i].method, method) == 0))
            sum += g_r[i].calls;
    return sum;
}

const char *dsmpl_fake_last_body(const char *url) {
    char *copy = nullptr;
    if (url) {
        dsmpl_guard g(&g_fl);
        if (const route *r = find("POST", url); r && r->last_body) copy = dsmpl_strdup(r->last_body);
    }
    dsmpl_slot_take(&t_ret, copy);
    return copy ? copy : "";
}

const char *dsmpl_fake_last_url(void) {
    char *copy;
    {
        dsmpl_guard g(&g_fl);
        copy = dsmpl_strdup(g_last_url ? g_last_url : "");
    }
    dsmpl_slot_take(&t_ret, copy);
    return copy ? copy : "";
}
