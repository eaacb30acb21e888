// dsmpl_session.cpp - DSM sessions: discovery, login and logout, one login
// per account at a time, and the authenticated request that renews a dead
// session id. The ids live in the cache (dsmpl_cache), what logins leave
// behind in the login memory (dsmpl_accounts).
//
// A session is the set of API locations plus a session id. Opening one looks
// in the session-id cache (dsmpl_cache) first; a miss asks the NAS where its
// APIs live (SYNO.API.Info) and logs in (SYNO.API.Auth). Sessions are closed
// without a logout, so the id stays usable for the next call; a cached id
// (or one another call's login produced) that the NAS no longer accepts is
// renewed inside api_call, at most k_max_renewals times for one request. A
// permission answer that may also mean a dead id (105) first asks the NAS
// whether the id lives (one share of the share list), so that a folder the
// account may not read costs no login.
//
// Calls for the same account (base URL, user, password) that must log in at
// the same time share one login; a refused login is answered from the login
// memory for a while instead of being sent again, and so is a login whose
// one-time code was spent with no device token to send instead. A login
// reads the login memory in one hold of its lock before its first request
// and writes it in one hold after the answer.
//
// Forgetting (dsmpl_cache_clear) starts a new generation of the login state.
// A login keeps the generation it started in and stores its session id,
// device token or refusal only while that generation lasts: a login still on
// its way when everything is forgotten hands its outcome to its caller and
// its waiters, and nothing of it is kept.
//
// Lock rule: g_dsmpl_login_lock (dsmpl_accounts) guards the logins in
// flight, and the generation with the login memory's own lock. It is never
// held across an HTTP request; the memory's and the cache's locks may be
// taken while it is held, never the other way round. A connection check,
// which logs in without a flight, does not take it.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "dsmpl_internal.h"

namespace {

using buf_scope = dsmpl_scoped<dsmpl_buf, dsmpl_buf_free>;
using resp_scope = dsmpl_scoped<dsmpl_resp, dsmpl_resp_free>;
using secret_buf = dsmpl_secret_buf;
using secret_text = dsmpl_secret_text;


// The longest a call waits for another call's login for the same account.
constexpr long k_login_wait_ms = 60000;
// Renewals of one request at most (each either logs in or takes an id that
// another call's login produced).
constexpr int k_max_renewals = 2;

constexpr char k_auth_api[] = "SYNO.API.Auth";

// The SYNO.API.Auth version sent for login and logout.
int auth_version(int max) { return max >= 1 && max <= 5 ? max : 6; }

// Writes the message for an answer with a non-2xx HTTP status.
void fail_status(const char *what, const char *url, const dsmpl_resp *r, char *msg, size_t mn) {
    dsmpl_say_http_failure(what, url, r, msg, mn);
}

// An answer that may hold secrets (a login answer, read in place): its
// whole block, the padding a read in place may write into included, is
// wiped before release.
struct secret_resp {
    dsmpl_resp v{};
    secret_resp() = default;
    secret_resp(const secret_resp &) = delete;
    secret_resp &operator=(const secret_resp &) = delete;
    ~secret_resp() {
        if (v.body) dsmpl_wipe(v.body, v.len + 1 + YYJSON_PADDING_SIZE);
        dsmpl_resp_free(&v);
    }
};

const char *nz(const char *s) { return s ? s : ""; }

// ---------------------------------------------------------------------------
// What a session holds.

// Drops the session's id and API table, however they are held.
void sess_drop_parts(dsmpl_sess *s) {
    if (s->hold) {
        dsmpl_wipe(s->hold, strlen(s->hold));
        free(s->hold);
        s->hold = nullptr;
        s->sid = nullptr;
        s->apis = dsmpl_apis{};
    } else {
        dsmpl_apis_free(&s->apis);
        dsmpl_free_secret(s->sid);
        s->sid = nullptr;
    }
}

// Hands the session a block (a copy of a cache entry's) as its id and table.
void sess_take_block(dsmpl_sess *s, const dsmpl_sess_block *b) {
    sess_drop_parts(s);
    s->hold = b->blk;
    s->sid = b->blk;
    for (int i = 0; i < k_dsmpl_api_count; ++i) {
        s->apis.*k_dsmpl_api[i].path = b->off[i] >= 0 ? b->blk + b->off[i] : nullptr;
        s->apis.*k_dsmpl_api[i].max = b->max[i];
    }
    dsmpl_secrets_add(s->sid);
}

// Fills the session from the cached entry of its key: 1 on a hit, 0 on a
// miss, -1 when memory ran out. With `dead`, an entry holding that id is
// dropped instead and counts as a miss.
int cache_take(dsmpl_sess *s, const char *dead) {
    dsmpl_sess_block b{};
    const int hit = dsmpl_cache_find(s->cfg, dead, &b);
    if (hit > 0) sess_take_block(s, &b);
    return hit;
}

// Fills the session from an id and a table that stay with their owner: -1
// when a copy failed.
[[nodiscard]] int adopt(dsmpl_sess *s, const char *sid, const dsmpl_apis *a) {
    dsmpl_apis apis{};
    char *copy = dsmpl_strdup(sid);
    if (!copy || dsmpl_apis_copy(&apis, a)) {
        dsmpl_free_secret(copy);
        return -1;
    }
    sess_drop_parts(s);
    s->apis = apis;
    s->sid = copy;
    dsmpl_secrets_add(copy);
    return 0;
}

// ---------------------------------------------------------------------------
// The wait for another call's login, and the cache's stores.

pthread_cond_t g_login_cv; // waited on under g_dsmpl_login_lock
pthread_once_t g_login_cv_once = PTHREAD_ONCE_INIT;

void login_cv_init() {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_login_cv, &a);
    pthread_condattr_destroy(&a);
}

long g_login_wait_ms = k_login_wait_ms; // guarded by g_dsmpl_login_lock

// Stores `sid` with its API table for this key, unless the login state was
// forgotten since generation `gen` began; a failed copy simply leaves it
// uncached. The check and the store share one hold of g_dsmpl_login_lock,
// which a clear holds while it starts the next generation and empties the
// cache.
void cache_put(const dsmpl_cfg *c, uint64_t gen, const char *sid, const dsmpl_apis *a) {
    dsmpl_cache_entry *made = dsmpl_cache_make(c, sid, a);
    if (!made) return;
    dsmpl_cache_entry *old = made; // what is released once the lock is let go
    {
        dsmpl_guard lg(&g_dsmpl_login_lock);
        if (gen == g_dsmpl_login_gen) old = dsmpl_cache_swap(c, made);
    }
    dsmpl_cache_entry_free(old);
}

const char *device_name(const dsmpl_cfg *c) {
    return c->device_name ? c->device_name : "quendrel media player";
}

// ---------------------------------------------------------------------------
// Discovery, login and logout.

int query_apis(const quendrel_io *io, const dsmpl_cfg *c, dsmpl_apis *apis, char *msg,
               size_t mn) {
    buf_scope u;
    if (dsmpl_buf_adds(&u.v, c->webapi) || dsmpl_buf_adds(&u.v, "/query.cgi") ||
        dsmpl_add_params(&u.v, {{"api", "SYNO.API.Info"},
                                {"version", "1"},
                                {"method", "query"},
                                {"query", "all"}})) {
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    }
    resp_scope r;
    if (int st = dsmpl_http(io, u.v.p, nullptr, &r.v, msg, mn)) return st;
    if (int st = dsmpl_map_status(r.v.code, RTPLG_E_PROTOCOL)) {
        fail_status("api info", u.v.p, &r.v, msg, mn);
        return st;
    }
    const dsmpl_doc doc(dsmpl_read_own(r.v.body, r.v.len));
    if (int st = dsmpl_envelope_at(doc.get(), "SYNO.API.Info", u.v.p, nullptr, nullptr, msg, mn))
        return st;
    return dsmpl_parse_apis(doc.get(), apis, msg, mn);
}

// Logs in with the second step `step` and hands the new session id to
// `*sid` and, when `token` is not null, the device token the answer carries
// (or else the one remembered for the key, or null) to `*token`. A refused
// login is remembered for the key, a returned token and a spent code too,
// while the login state is still in generation `gen` (taken, with the step,
// before the login began).
int login(const quendrel_io *io, const dsmpl_cfg *c, const dsmpl_apis *a, uint64_t gen,
          const dsmpl_second_step &step, char **sid, char **token, char *msg, size_t mn) {
    *sid = nullptr;
    if (token) *token = nullptr;
    const dsmpl_int_text ver(auth_version(a->auth_max));
    secret_buf u;
    if (dsmpl_url_start(&u.v, c, a->auth_path) ||
        dsmpl_add_params(&u.v, {{"api", k_auth_api},
                                {"version", ver.s},
                                {"method", "login"},
                                {"account", nz(c->user)},
                                {"passwd", c->password},
                                {"format", "sid"}}) ||
        (step.otp && dsmpl_add_params(&u.v, {{"otp_code", step.otp},
                                             {"enable_device_token", "yes"},
                                             {"device_name", device_name(c)}})) ||
        (step.token.p && dsmpl_add_params(&u.v, {{"device_name", device_name(c)},
                                                 {"device_id", step.token.p}}))) {
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    }
    if (step.token.p) dsmpl_secrets_add(step.token.p);
    secret_resp r;
    if (int st = dsmpl_http(io, u.v.p, nullptr, &r.v, msg, mn, true)) return st;
    if (int st = dsmpl_map_status(r.v.code, RTPLG_E_PROTOCOL)) {
        fail_status("login", u.v.p, &r.v, msg, mn);
        return st;
    }
    // Read once, in place: the texts stay inside the answer's block, which
    // is wiped; the reader's own blocks hold only the values' places.
    const dsmpl_doc doc(dsmpl_read_own(r.v.body, r.v.len));
    int code = 0;
    if (int st = dsmpl_envelope_at(doc.get(), k_auth_api, u.v.p, nullptr, &code, msg, mn)) {
        if (code > 0) { // a DSM code: the NAS answered the login
            // The NAS no longer trusts this device (revoked or expired).
            if (code == 403 && step.token.p) dsmpl_drop_token(c, gen);
            if (dsmpl_code_flags(code, k_auth_api) & DSMPL_CODE_LOGIN_REFUSED)
                dsmpl_remember_refusal(c, gen, st, mn ? msg : "");
        }
        return st;
    }
    secret_text id, tok, kept;
    if (int st = dsmpl_parse_login(doc.get(), &id.p, &tok.p, msg, mn)) return st;
    dsmpl_secrets_add(id.p);
    if (tok.p) dsmpl_secrets_add(tok.p);
    if (dsmpl_remember_login(c, gen, tok.p, token ? &kept.p : nullptr))
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    *sid = id.release();
    if (token) *token = tok.p ? tok.release() : kept.release();
    return RTPLG_OK;
}

// Sends the logout request; the caller does not use the outcome.
void logout(const quendrel_io *io, const dsmpl_cfg *c, const dsmpl_apis *a, const char *sid,
            char *msg, size_t mn) {
    const dsmpl_int_text ver(auth_version(a->auth_max));
    secret_buf u;
    if (dsmpl_url_start(&u.v, c, a->auth_path) ||
        dsmpl_add_params(&u.v, {{"api", k_auth_api},
                                {"version", ver.s},
                                {"method", "logout"},
                                {"_sid", sid}}))
        return;
    resp_scope r;
    if (dsmpl_http(io, u.v.p, nullptr, &r.v, msg, mn)) return;
    if (dsmpl_map_status(r.v.code, RTPLG_E_PROTOCOL)) fail_status("logout", u.v.p, &r.v, msg, mn);
}

// ---------------------------------------------------------------------------
// One login per key at a time.
//
// The first call that must log in for a key (on a miss, or to renew a dead
// id) leads a flight; calls for the same key that arrive meanwhile wait for
// it, bounded, and take its outcome. A flight lives in g_flights until its
// leader finishes, or until a clear detaches it (later calls then log in
// anew, while the waiters it has keep waiting for its outcome); the last of
// its leader and waiters frees it.

struct flight {
    flight *next;
    dsmpl_key key;
    int refs;    // leader and waiters
    uint64_t gen;  // generation of the login state the flight started in
    bool done;
    int status;  // the leader's outcome
    char *sid;
    dsmpl_apis apis;
    char msg[768];
};

flight *g_flights;     // guarded by g_dsmpl_login_lock
int g_flight_waiters;  // calls inside flight_wait, under g_dsmpl_login_lock

void flight_unref(flight *f) {
    if (--f->refs > 0) return;
    dsmpl_key_free(&f->key);
    dsmpl_free_secret(f->sid);
    dsmpl_apis_free(&f->apis);
    dsmpl_wipe(f->msg, sizeof f->msg);
    free(f);
}

flight *flight_of(const dsmpl_cfg *c) {
    for (flight *f = g_flights; f; f = f->next)
        if (dsmpl_key_is(&f->key, c)) return f;
    return nullptr;
}

// Waits for the flight's outcome and takes it into `s`. The caller holds
// g_dsmpl_login_lock and a reference to `f`.
int flight_wait(flight *f, dsmpl_sess *s, char *msg, size_t mn) {
    pthread_once(&g_login_cv_once, login_cv_init);
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += g_login_wait_ms / 1000;
    until.tv_nsec += (g_login_wait_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    ++g_flight_waiters;
    while (!f->done)
        if (pthread_cond_timedwait(&g_login_cv, &g_dsmpl_login_lock, &until) == ETIMEDOUT) break;
    --g_flight_waiters;
    if (!f->done) {
        snprintf(msg, mn, "another login for this account did not finish");
        return RTPLG_E_NETWORK;
    }
    if (f->status) {
        snprintf(msg, mn, "%s", f->msg);
        return f->status;
    }
    if (adopt(s, f->sid, &f->apis)) return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    s->from_cache = 1;  // another call's login: renewable like a cached id
    return RTPLG_OK;
}

// Publishes the leader's outcome, wakes the waiters and leaves the flight.
void flight_finish(flight *f, int st, const dsmpl_sess *s, const char *msg) {
    dsmpl_guard g(&g_dsmpl_login_lock);
    for (flight **p = &g_flights; *p; p = &(*p)->next) {
        if (*p == f) {
            *p = f->next;
            break;
        }
    }
    f->status = st;
    if (st) {
        snprintf(f->msg, sizeof f->msg, "%s", msg);
    } else {
        f->sid = dsmpl_strdup(s->sid);
        if (!f->sid || dsmpl_apis_copy(&f->apis, &s->apis)) {
            f->status = dsmpl_oom(f->msg, sizeof f->msg, RTPLG_E_PROTOCOL);
        }
    }
    f->done = true;
    pthread_once(&g_login_cv_once, login_cv_init);
    pthread_cond_broadcast(&g_login_cv);
    flight_unref(f);
}

// Gives the session a usable id for its key: on a miss (`dead` null) or for
// the renewal of the dead id `dead`. Takes the id another call stored
// meanwhile, waits for a login in flight, or logs in itself (with discovery
// on a miss, with the session's API table on a renewal).
int obtain(dsmpl_sess *s, const char *dead, char *msg, size_t mn) {
    const dsmpl_cfg *c = s->cfg;
    flight *f = nullptr;
    dsmpl_second_step step;
    {
        dsmpl_guard g(&g_dsmpl_login_lock);
        // A login that finished since this call looked left its id behind;
        // a dead id leaves the cache here, also when no login follows.
        if (const int hit = cache_take(s, dead)) {
            if (hit < 0) return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
            s->from_cache = 1;
            return RTPLG_OK;
        }
        bool copied = true;
        uint64_t gen = 0;
        if (int st = dsmpl_login_prepare(c, &step, &copied, &gen, msg, mn)) return st;
        f = flight_of(c);
        if (f) {
            ++f->refs;
            const int st = flight_wait(f, s, msg, mn);
            flight_unref(f);
            return st;
        }
        if (!copied) return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
        f = static_cast<flight *>(malloc(sizeof(flight)));
        if (!f || dsmpl_key_set(&(*f = flight{}).key, c)) {
            free(f);
            return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
        }
        f->refs = 1;
        f->gen = gen;
        f->next = g_flights;
        g_flights = f;
    }
    int st = RTPLG_OK;
    if (!dead) st = query_apis(s->io, c, &s->apis, msg, mn);
    char *fresh = nullptr;
    if (!st) st = login(s->io, c, &s->apis, f->gen, step, &fresh, nullptr, msg, mn);
    if (!st) {
        // The session holds no id here: a miss starts without one, and a
        // renewal dropped the dead one (see relogin).
        s->sid = fresh;
        s->from_cache = 0;
        cache_put(c, f->gen, s->sid, &s->apis);
    }
    flight_finish(f, st, s, mn ? msg : "");
    return st;
}

// ---------------------------------------------------------------------------
// The authenticated request.

// What an answer of `api` says about the session id it was sent with.
enum class verdict { alive, gone, ask };

// Some codes say that the id is gone only for the id the call started with
// (`first`); on an id that a renewal produced they are permission answers.
// Of those, a code that also means "not allowed" (105) makes the NAS be
// asked (`ask`), so that a folder the account may not read costs no login.
verdict verdict_of(dsmpl_answer *a, const char *api, bool first) {
    if (a->r.code == 401 || a->r.code == 403) return verdict::gone;
    char scratch[96];
    int code = 0;
    if (dsmpl_envelope(dsmpl_answer_doc(a), api, nullptr, &code, scratch, sizeof scratch) ==
            RTPLG_OK ||
        code <= 0)
        return verdict::alive;
    const unsigned f = dsmpl_code_flags(code, api);
    if (!(f & DSMPL_CODE_SESSION_GONE)) return verdict::alive;
    if (!(f & DSMPL_CODE_GONE_IF_FIRST)) return verdict::gone;
    return first ? verdict::ask : verdict::alive;
}

// Sends `u` with the session's id added; the answer goes into `r`.
int send_with_sid(const dsmpl_sess *s, const dsmpl_buf *u, dsmpl_resp *r, char *msg, size_t mn) {
    secret_buf url;
    if (dsmpl_buf_add(&url.v, u->p, u->n) || dsmpl_buf_query(&url.v, "_sid", s->sid))
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    return dsmpl_http(s->io, url.v.p, nullptr, r, msg, mn);
}

// Asks the NAS whether the session's id still lives, with the cheapest
// request there is (one share of the share list): false only when the
// answer says that the id is gone (HTTP 401 or 403, or a code that says so
// for the share list, 105 included: every account may read that list); any
// other answer, and a request that could not be made, count as alive.
bool still_alive(const dsmpl_sess *s) {
    constexpr char k_list_api[] = "SYNO.FileStation.List";
    buf_scope u;
    if (!s->apis.fs_list_path || dsmpl_url_start(&u.v, s->cfg, s->apis.fs_list_path) ||
        dsmpl_add_params(&u.v, {{"api", k_list_api},
                                {"version", s->apis.fs_list_max == 1 ? "1" : "2"},
                                {"method", "list_share"},
                                {"offset", "0"},
                                {"limit", "1"}}))
        return true;
    dsmpl_scoped<dsmpl_answer, dsmpl_answer_free> probe;
    char scratch[256];
    if (send_with_sid(s, &u.v, &probe.v.r, scratch, sizeof scratch)) return true;
    return verdict_of(&probe.v, k_list_api, true) == verdict::alive;
}

// Replaces the dead cached session id of `s` by a fresh one.
int relogin(dsmpl_sess *s, char *msg, size_t mn) {
    if (!s->from_cache) return RTPLG_E_AUTH;
    // The renewal works on owned copies of the id and the table.
    secret_text dead(dsmpl_strdup(s->sid));
    dsmpl_apis apis{};
    if (!dead.p || dsmpl_apis_copy(&apis, &s->apis)) return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    sess_drop_parts(s);
    s->apis = apis;
    s->from_cache = 0;
    return obtain(s, dead.p, msg, mn);
}

// Sends `u` with the session id added and leaves the answer in `a`. An id
// that this call did not get from its own login (cached, or another call's)
// is renewed when the answer says it is gone, and the request repeated; a
// permission answer that may also mean a dead id (105, on the id the call
// started with) is renewed only when the NAS, asked, says the id is gone,
// and is the answer otherwise. An id from the call's own login is never
// renewed, so this ends after at most k_max_renewals renewals. Returns the
// status of a request that could not be made or of a failed renewal (with
// its message), or RTPLG_OK whatever the answer's HTTP status.
int api_call(dsmpl_sess *s, const dsmpl_buf *u, const char *api, dsmpl_answer *a, char *msg,
             size_t mn) {
    for (int attempt = 0;; ++attempt) {
        if (int st = send_with_sid(s, u, &a->r, msg, mn)) return st;
        if (attempt == k_max_renewals || !s->from_cache) return RTPLG_OK;
        const verdict v = verdict_of(a, api, attempt == 0);
        if (v == verdict::alive || (v == verdict::ask && still_alive(s))) return RTPLG_OK;
        dsmpl_answer_free(a);
        if (int st = relogin(s, msg, mn)) return st;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Requests and answers.

int dsmpl_url_start(dsmpl_buf *b, const dsmpl_cfg *c, const char *cgi) {
    return dsmpl_buf_adds(b, c->webapi) || dsmpl_buf_adds(b, "/") || dsmpl_buf_adds(b, cgi) ? -1
                                                                                            : 0;
}

int dsmpl_add_params(dsmpl_buf *b, std::initializer_list<dsmpl_qparam> ps) {
    for (const dsmpl_qparam &p : ps)
        if (dsmpl_buf_query(b, p.key, p.val)) return -1;
    return 0;
}

dsmpl_int_text::dsmpl_int_text(long long v) { snprintf(s, sizeof s, "%lld", v); }

yyjson_doc *dsmpl_answer_doc(dsmpl_answer *a) {
    if (!a->read) {
        a->read = true;
        const bool ok = a->r.code >= 200 && a->r.code <= 299;
        a->doc = ok ? dsmpl_read_own(a->r.body, a->r.len, a->more)
                    : dsmpl_read(a->r.body, a->r.len, a->more);
    }
    return a->doc;
}

void dsmpl_answer_free(dsmpl_answer *a) {
    yyjson_doc_free(a->doc);
    dsmpl_resp_free(&a->r);
    const yyjson_read_flag more = a->more; // a repeated request reads alike
    *a = dsmpl_answer{};
    a->more = more;
}

int dsmpl_send_api(dsmpl_sess *s, const dsmpl_buf *u, const char *what, int not_found_code,
                   const char *api, dsmpl_answer *a, yyjson_val **data, char *msg, size_t mn) {
    if (data) *data = nullptr;
    if (int st = api_call(s, u, api, a, msg, mn)) return st;
    if (int hs = dsmpl_map_status(a->r.code, not_found_code)) {
        fail_status(what, u->p, &a->r, msg, mn);
        return hs;
    }
    return dsmpl_envelope_at(dsmpl_answer_doc(a), api, u->p, data, nullptr, msg, mn);
}

// ---------------------------------------------------------------------------
// Sessions.

int dsmpl_sess_open(dsmpl_sess *s, const quendrel_io *io, const dsmpl_cfg *cfg, char *msg,
                    size_t mn) {
    *s = dsmpl_sess{};
    s->io = io;
    s->cfg = cfg;
    if (!cfg || !cfg->user) {
        snprintf(msg, mn, "UserName is required");
        return RTPLG_E_CONFIG;
    }
    if (const int hit = cache_take(s, nullptr)) {
        if (hit < 0) return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
        s->from_cache = 1;
        return RTPLG_OK;
    }
    const int st = obtain(s, nullptr, msg, mn);
    if (st) dsmpl_sess_close(s);
    return st;
}

int dsmpl_sess_own(dsmpl_sess *s, const quendrel_io *io, const dsmpl_cfg *cfg, char **token,
                   char *msg, size_t mn) {
    *s = dsmpl_sess{};
    s->io = io;
    s->cfg = cfg;
    *token = nullptr;
    if (!cfg || !cfg->user) {
        snprintf(msg, mn, "UserName is required");
        return RTPLG_E_CONFIG;
    }
    // The login memory is read once before the first request and written
    // once after the login's answer.
    uint64_t gen = 0;
    dsmpl_second_step step;
    bool copied = true;
    if (int st = dsmpl_login_prepare(cfg, &step, &copied, &gen, msg, mn)) return st;
    if (!copied) return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    if (int st = query_apis(io, cfg, &s->apis, msg, mn)) return st;
    return login(io, cfg, &s->apis, gen, step, &s->sid, token, msg, mn);
}

void dsmpl_sess_logout(const dsmpl_sess *s) {
    char scratch[256];
    logout(s->io, s->cfg, &s->apis, s->sid, scratch, sizeof scratch);
}

void dsmpl_sess_close(dsmpl_sess *s) {
    if (!s) return;
    sess_drop_parts(s);
    *s = dsmpl_sess{};
}

void dsmpl_cache_clear(void) {
    dsmpl_cache_entry *old[k_dsmpl_cache_slots] = {};
    {
        // One hold of g_dsmpl_login_lock: no login of the old generation can store
        // anything after this, and none of the new one before it.
        dsmpl_guard lg(&g_dsmpl_login_lock);
        // Logins in flight are detached: their waiters still get their
        // outcome (the leader wakes them as always), later calls log in anew.
        while (flight *f = g_flights) {
            g_flights = f->next;
            f->next = nullptr;
        }
        dsmpl_accounts_next_gen();
        dsmpl_cache_swap_all(old);
    }
    for (dsmpl_cache_entry *e : old) dsmpl_cache_entry_free(e);
}

void dsmpl_login_tune(long wait_ms, long long clock_shift_ms) {
    dsmpl_guard g(&g_dsmpl_login_lock);
    g_login_wait_ms = wait_ms > 0 ? wait_ms : k_login_wait_ms;
    dsmpl_login_clock_shift(clock_shift_ms);
}

int dsmpl_login_waiters(void) {
    dsmpl_guard g(&g_dsmpl_login_lock);
    return g_flight_waiters;
}
