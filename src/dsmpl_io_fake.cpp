// dsmpl_io_fake.cpp - the fake transport: the built-in scripted transport and
// its scripting and inspection exports.
//
// Every exchange is answered from one process-wide route table: a route maps
// an exact (method, URL) pair to a scripted status and body, or to a scripted
// transport error. Unscripted pairs get a 404 answer. The table also records
// what passed through it (per-route call counts, the total, the last URL and
// each POST route's last request body) for the inspection exports.
//
// g_fake_lock guards all of it, including the copies made for callers, so a
// text handed out never points into the table. No other lock is taken under
// g_fake_lock. The inspection exports hand their texts out in the thread's
// slot t_ret (dsmpl_slots.cpp).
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

dsmpl_lock_t g_fake_lock = DSMPL_LOCK_INIT;
route *g_routes;  // guarded by g_fake_lock
int g_route_n;    // routes in use; guarded by g_fake_lock
int g_route_cap;  // routes allocated; guarded by g_fake_lock
int g_total;      // exchanges answered; guarded by g_fake_lock
char *g_last_url; // guarded by g_fake_lock

inline bool is_method(const char *m) {
    return m && (strcmp(m, "GET") == 0 || strcmp(m, "POST") == 0);
}

// Requires g_fake_lock.
inline route *find(const char *method, const char *url) {
    for (int i = 0; i < g_route_n; i++) {
        route *r = &g_routes[i];
        if (strcmp(r->method, method) == 0 && strcmp(r->url, url) == 0) return r;
    }
    return nullptr;
}

// Finds the route of (method, url) and clears its answer, or appends a new
// one. Null when memory runs out; the table is then unchanged apart from a
// possibly grown array. Requires g_fake_lock.
route *upsert(const char *method, const char *url) {
    if (route *r = find(method, url)) {
        free(r->body);
        free(r->err);
        r->body = nullptr;
        r->err = nullptr;
        return r;
    }
    if (g_route_n == g_route_cap) {
        if (g_route_cap > INT_MAX / 2) return nullptr;
        const int ncap = g_route_cap ? g_route_cap * 2 : k_first_cap;
        const size_t bytes = static_cast<size_t>(ncap) * sizeof(route);
        auto *nr = static_cast<route *>(realloc(g_routes, bytes));
        if (!nr) return nullptr;
        g_routes = nr;
        g_route_cap = ncap;
    }
    route *r = &g_routes[g_route_n];
    *r = route{};
    r->method = dsmpl_strdup(method);
    r->url = dsmpl_strdup(url);
    if (!r->method || !r->url) {
        free(r->method);
        free(r->url);
        *r = route{};
        return nullptr;
    }
    g_route_n++;
    return r;
}

// Answers one exchange from the table: the scripted body (or the 404 answer)
// in a copy for the caller, or the scripted transport error. `sent` is the
// request body of a POST, null for a GET.
int exchange(const char *method, const char *url, const char *sent, char **body, int64_t *code,
             char **err) {
    *body = nullptr;
    *err = nullptr;
    *code = 0;
    if (!url) {
        *err = dsmpl_strdup("null url");
        return -1;
    }
    {
        dsmpl_guard g(&g_fake_lock);
        g_total++;
        free(g_last_url);
        g_last_url = dsmpl_strdup(url);
        const char *answer = k_not_found;
        if (route *r = find(method, url)) {
            r->calls++;
            if (sent) {
                free(r->last_body);
                r->last_body = dsmpl_strdup(sent);
            }
            if (r->err) {
                *err = dsmpl_strdup(r->err);
                return -1;
            }
            *code = r->code;
            answer = r->body; // null when scripting the answer ran out of memory
        } else {
            *code = 404;
        }
        *body = dsmpl_strdup(answer);
    }
    if (*body) return 0;
    *err = dsmpl_strdup("out of memory");
    return -1;
}

int fake_get(void *, const char *url, char **body, int64_t *code, char **err) {
    return exchange("GET", url, nullptr, body, code, err);
}

int fake_post(void *, const char *url, const char *sent, const char *, char **body,
              int64_t *code, char **err) {
    return exchange("POST", url, sent ? sent : "", body, code, err);
}

void fake_free(void *, void *p) { free(p); }

constexpr quendrel_io k_fake_io = {nullptr, fake_get, fake_post, fake_free};

} // namespace

const quendrel_io *dsmpl_io_fake(void) { return &k_fake_io; }

void dsmpl_fake_reset(void) {
    dsmpl_guard g(&g_fake_lock);
    for (int i = 0; i < g_route_n; i++) {
        route &r = g_routes[i];
        free(r.method);
        free(r.url);
        free(r.body);
        free(r.err);
        free(r.last_body);
    }
    free(g_routes);
    g_routes = nullptr;
    g_route_n = 0;
    g_route_cap = 0;
    g_total = 0;
    free(g_last_url);
    g_last_url = nullptr;
}

int dsmpl_fake_set(const char *method, const char *url, int http_code, const char *body) {
    if (!is_method(method) || !url) return RTPLG_E_CONFIG;
    dsmpl_guard g(&g_fake_lock);
    route *r = upsert(method, url);
    if (!r) return RTPLG_E_BUFFER;
    r->code = http_code;
    r->body = dsmpl_strdup(body ? body : "");
    return r->body ? RTPLG_OK : RTPLG_E_BUFFER;
}

int dsmpl_fake_fail(const char *method, const char *url, const char *transport_error) {
    if (!is_method(method) || !url) return RTPLG_E_CONFIG;
    dsmpl_guard g(&g_fake_lock);
    route *r = upsert(method, url);
    if (!r) return RTPLG_E_BUFFER;
    r->code = 0;
    r->err = dsmpl_strdup(transport_error ? transport_error : "connection refused");
    return r->err ? RTPLG_OK : RTPLG_E_BUFFER;
}

int dsmpl_fake_calls(const char *method, const char *url) {
    dsmpl_guard g(&g_fake_lock);
    if (!url) return g_total;
    int sum = 0;
    for (int i = 0; i < g_route_n; i++) {
        const route &r = g_routes[i];
        if (strcmp(r.url, url) == 0 && (!method || strcmp(r.method, method) == 0)) sum += r.calls;
    }
    return sum;
}

const char *dsmpl_fake_last_body(const char *url) {
    char *copy = nullptr;
    if (url) {
        dsmpl_guard g(&g_fake_lock);
        const route *r = find("POST", url);
        if (r && r->last_body) copy = dsmpl_strdup(r->last_body);
    }
    dsmpl_slot_adopt(&t_ret, copy);
    return copy ? copy : "";
}

const char *dsmpl_fake_last_url(void) {
    char *copy;
    {
        dsmpl_guard g(&g_fake_lock);
        copy = dsmpl_strdup(g_last_url ? g_last_url : "");
    }
    dsmpl_slot_adopt(&t_ret, copy);
    return copy ? copy : "";
}
