// dsmpl_dialect.cpp - DSM sessions and the four operations built on them.
//
// A session is the set of API locations plus a session id. Opening one looks
// in a small process-wide cache of session ids first; a miss asks the NAS
// where its APIs live (SYNO.API.Info) and logs in (SYNO.API.Auth). Sessions
// are closed without a logout, so the id stays usable for the next call; a
// cached id that the NAS no longer accepts is renewed once inside api_call.
//
// Calls for the same account (base URL, user, password) that must log in at
// the same time share one login; a refused login is answered from memory for
// a while instead of being sent again.
//
// Forgetting (dsmpl_cache_clear) starts a new generation of the login state.
// A login keeps the generation it started in and stores its session id,
// device token or refusal only while that generation lasts: a login still on
// its way when everything is forgotten hands its outcome to its caller and
// its waiters, and nothing of it is kept.
//
// Lock rule: g_cache_lock (a reader-writer lock) guards g_cache only. It is
// held for short scans, copies and stores, never across an HTTP request, and
// no other lock is taken while it is held. g_login_lock guards the
// per-account state, the generation and the logins in flight (see there).
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <initializer_list>
#include <utility>

#include "dsmpl_internal.h"

namespace {

// ---------------------------------------------------------------------------
// Small owners that release a library structure when the scope ends.

template <class T, void (*Release)(T *)>
struct scoped {
    T v{};
    scoped() = default;
    scoped(const scoped &) = delete;
    scoped &operator=(const scoped &) = delete;
    ~scoped() { Release(&v); }
};
using buf_scope = scoped<dsmpl_buf, dsmpl_buf_free>;
using resp_scope = scoped<dsmpl_resp, dsmpl_resp_free>;
using items_scope = scoped<dsmpl_items, dsmpl_items_free>;
using sess_scope = scoped<dsmpl_sess, dsmpl_sess_close>;

constexpr char k_oom[] = "out of memory";

// The longest a call waits for another call's login for the same account.
constexpr long k_login_wait_ms = 60000;
// Renewals of one request at most (each either logs in or takes an id that
// another call's login produced).
constexpr int k_max_renewals = 2;
// How long a login the NAS refused is answered from memory.
constexpr long long k_refusal_ms = 30000;

// ---------------------------------------------------------------------------
// Request URLs.

struct qparam {
    const char *key;
    const char *val;
};

// Appends `webapi`, "/" and a CGI path.
[[nodiscard]] int url_start(dsmpl_buf *b, const dsmpl_cfg *c, const char *cgi) {
    return dsmpl_buf_adds(b, c->webapi) || dsmpl_buf_adds(b, "/") || dsmpl_buf_adds(b, cgi) ? -1
                                                                                            : 0;
}

// Appends query pairs in order, values percent-encoded.
[[nodiscard]] int add_params(dsmpl_buf *b, std::initializer_list<qparam> ps) {
    for (const qparam &p : ps)
        if (dsmpl_buf_query(b, p.key, p.val)) return -1;
    return 0;
}

struct int_text {
    char s[24];
    explicit int_text(long long v) { snprintf(s, sizeof s, "%lld", v); }
};

// The SYNO.API.Auth version sent for login and logout.
int auth_version(int max) { return max >= 1 && max <= 5 ? max : 6; }

// Writes the message for an answer with a non-2xx HTTP status.
void fail_status(const char *what, const char *url, const dsmpl_resp *r, char *msg, size_t mn) {
    char masked[512];
    char line[512];
    dsmpl_redact_into(url, masked, sizeof masked);
    dsmpl_quote_line(r->body, line, sizeof line);
    dsmpl_say(msg, mn, "%s: %s answered HTTP %lld%s%s", what, masked, static_cast<long long>(r->code),
        line[0] ? ": " : "", line);
}

// ---------------------------------------------------------------------------
// Copies of secrets.

// A growable buffer that may hold secrets (a request URL with a password,
// session id, one-time code or device token): every block it gives up, as it
// grows or when it is released, is wiped first.
struct secret_buf {
    dsmpl_buf v{nullptr, 0, 0, true};
    secret_buf() = default;
    secret_buf(const secret_buf &) = delete;
    secret_buf &operator=(const secret_buf &) = delete;
    ~secret_buf() { dsmpl_buf_free(&v); }
};

// An answer that may hold secrets (a login answer): wiped before release.
struct secret_resp {
    dsmpl_resp v{};
    secret_resp() = default;
    secret_resp(const secret_resp &) = delete;
    secret_resp &operator=(const secret_resp &) = delete;
    ~secret_resp() {
        if (v.body) dsmpl_wipe(v.body, v.len);
        dsmpl_resp_free(&v);
    }
};

// An owned secret text, wiped when the scope ends.
struct secret_text {
    char *p = nullptr;
    secret_text() = default;
    explicit secret_text(char *s) : p(s) {}
    secret_text(const secret_text &) = delete;
    secret_text &operator=(const secret_text &) = delete;
    ~secret_text() { dsmpl_free_secret(p); }
    char *release() {
        char *r = p;
        p = nullptr;
        return r;
    }
};

const char *nz(const char *s) { return s ? s : ""; }

bool same_text(const char *a, const char *b) { return strcmp(nz(a), nz(b)) == 0; }

// A copy of an API table; -1 (nothing held) when a copy failed.
[[nodiscard]] int apis_copy(dsmpl_apis *to, const dsmpl_apis *from) {
    *to = *from;
    to->auth_path = dsmpl_strdup(from->auth_path);
    to->fs_list_path = dsmpl_strdup(from->fs_list_path);
    to->fs_dl_path = dsmpl_strdup(from->fs_dl_path);
    to->task_path = dsmpl_strdup(from->task_path);
    if ((!from->auth_path || to->auth_path) && (!from->fs_list_path || to->fs_list_path) &&
        (!from->fs_dl_path || to->fs_dl_path) && (!from->task_path || to->task_path))
        return 0;
    dsmpl_apis_free(to);
    return -1;
}

// ---------------------------------------------------------------------------
// Account keys: (base URL, user, password), compared byte for byte.

struct acct_key {
    char *base; // null marks an unused key
    char *user; // may be null
    char *password;
};

bool key_is(const acct_key *k, const dsmpl_cfg *c) {
    return k->base && strcmp(k->base, c->base) == 0 && same_text(k->user, c->user) &&
           k->password && strcmp(k->password, nz(c->password)) == 0;
}

void key_free(acct_key *k) {
    free(k->base);
    free(k->user);
    dsmpl_free_secret(k->password);
    *k = acct_key{};
}

[[nodiscard]] int key_set(acct_key *k, const dsmpl_cfg *c) {
    k->base = dsmpl_strdup(c->base);
    k->user = dsmpl_strdup(c->user);
    k->password = dsmpl_strdup(nz(c->password));
    if (k->base && (!c->user || k->user) && k->password) return 0;
    key_free(k);
    return -1;
}

// ---------------------------------------------------------------------------
// The session-id cache.
//
// Each slot holds a key and one block with the session id and the API paths
// the server gave for it. A hit copies that block under the reader side of
// a sharded lock (which writes no line another reader writes) into stack storage, without allocating, and hands the session its own
// copy after the lock is released; the LRU stamp is an atomic, written only
// when the slot is not already the most recent. Stores, drops and clears
// take the lock exclusively.

constexpr int k_cache_slots = 16;
constexpr size_t k_hit_area = 1024;  // blocks up to this size copy without a malloc under the lock

// A session id and an API table in one block: the id, then each offered
// API's path, each NUL-terminated.
struct packed_sess {
    char *blk;   // null marks an empty slot
    size_t n;    // bytes in blk
    int off[4];  // offsets of the Auth, List, Download and Task paths; -1: not offered
    int max[4];
};

// What a slot holds: its key texts and its session block in one allocation,
// whose used part is whole 128-byte line pairs of its own. Every hit reads
// them; were they to share a line (or the pair a core's prefetcher fetches
// with it) with a block of the thread that logged in, each write of that
// thread there would take the line away from every reader.
struct cache_entry {
    acct_key key;   // the texts, in `mem`
    packed_sess p;  // p.blk, in `mem`
    void *mem;      // the allocation; null for an empty slot
    size_t span;    // bytes used from key.base
    uint64_t used;  // atomic; g_cache_tick at the last store or hit; 0 when empty
};

constexpr size_t k_line_pair = 128;

// Fills `e` with copies of the key and the packed session id and API table.
[[nodiscard]] int entry_make(cache_entry *e, const dsmpl_cfg *c, const char *sid,
                             const dsmpl_apis *a) {
    const char *text[3] = {c->base, c->user, nz(c->password)};
    const char *part[5] = {sid, a->auth_path, a->fs_list_path, a->fs_dl_path, a->task_path};
    size_t tlen[3], plen[5];
    size_t keys = 0, n = 0;
    for (int i = 0; i < 3; ++i) keys += tlen[i] = text[i] ? strlen(text[i]) + 1 : 0;
    for (int i = 0; i < 5; ++i) n += plen[i] = part[i] ? strlen(part[i]) + 1 : 0;
    if (!text[0] || n > 0x7fffffff || keys > SIZE_MAX - 2 * k_line_pair - n) return -1;
    const size_t lines = (keys + n + k_line_pair - 1) / k_line_pair * k_line_pair;
    void *mem = malloc(lines + k_line_pair);
    if (!mem) return -1;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(mem) + k_line_pair - 1) & ~(k_line_pair - 1);
    char *w = reinterpret_cast<char *>(at);
    *e = cache_entry{};
    e->mem = mem;
    e->span = keys + n;
    char **key[3] = {&e->key.base, &e->key.user, &e->key.password};
    for (int i = 0; i < 3; ++i) {
        if (!text[i]) continue;
        *key[i] = static_cast<char *>(memcpy(w, text[i], tlen[i]));
        w += tlen[i];
    }
    e->p = packed_sess{w, n, {}, {a->auth_max, a->fs_list_max, a->fs_dl_max, a->task_max}};
    size_t off = 0;
    for (int i = 0; i < 5; ++i) {
        if (i > 0) e->p.off[i - 1] = part[i] ? static_cast<int>(off) : -1;
        if (part[i]) memcpy(w + off, part[i], plen[i]);
        off += plen[i];
    }
    return 0;
}

// Wipes and frees what a slot holds (its password and session id are
// secrets); the texts start with key.base.
void entry_free(cache_entry *e) {
    if (e->mem) dsmpl_wipe(e->key.base, e->span);
    free(e->mem);
    *e = cache_entry{};
}

cache_entry g_cache[k_cache_slots];
uint64_t g_cache_tick;  // atomic
dsmpl_sharded_lock g_cache_lock = DSMPL_SHARDED_INIT;

// The slot of this key, or null. The caller holds g_cache_lock.
cache_entry *slot_of(const dsmpl_cfg *c) {
    for (cache_entry &e : g_cache)
        if (e.p.blk && key_is(&e.key, c)) return &e;
    return nullptr;
}

// Marks a slot as the most recently used. Under the shared lock: the stamp
// is written only when another slot was used since.
void touch(cache_entry *e) {
    const uint64_t now = __atomic_load_n(&g_cache_tick, __ATOMIC_RELAXED);
    if (__atomic_load_n(&e->used, __ATOMIC_RELAXED) != now)
        __atomic_store_n(&e->used, __atomic_add_fetch(&g_cache_tick, 1, __ATOMIC_RELAXED),
                         __ATOMIC_RELAXED);
}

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

// Hands the session `blk` (a copy of the slot's block) as its id and table.
void sess_take_block(dsmpl_sess *s, char *blk, const packed_sess *p) {
    sess_drop_parts(s);
    s->hold = blk;
    s->sid = blk;
    char **path[4] = {&s->apis.auth_path, &s->apis.fs_list_path, &s->apis.fs_dl_path,
                      &s->apis.task_path};
    int *max[4] = {&s->apis.auth_max, &s->apis.fs_list_max, &s->apis.fs_dl_max,
                   &s->apis.task_max};
    for (int i = 0; i < 4; ++i) {
        *path[i] = p->off[i] >= 0 ? blk + p->off[i] : nullptr;
        *max[i] = p->max[i];
    }
    dsmpl_secrets_add(s->sid);
}

// Fills the session from the cached slot of its key: 1 on a hit, 0 on a
// miss, -1 when memory ran out. With `dead`, a slot holding that id is
// dropped instead and counts as a miss.
int cache_take(dsmpl_sess *s, const char *dead) {
    char area[k_hit_area];
    packed_sess got{};
    char *big = nullptr;
    {
        dsmpl_read_guard g(&g_cache_lock);
        cache_entry *e = slot_of(s->cfg);
        if (!e) return 0;
        if (!dead || strcmp(e->p.blk, dead) != 0) {
            got = e->p;
            if (got.n <= sizeof area) {
                memcpy(area, e->p.blk, got.n);
            } else if (!(big = static_cast<char *>(malloc(got.n)))) {
                return -1;
            } else {
                memcpy(big, e->p.blk, got.n);
            }
            touch(e);
        }
    }
    if (!got.blk) {  // the dead id: drop it, unless a renewal replaced it meanwhile
        cache_entry old{};
        {
            dsmpl_write_guard g(&g_cache_lock);
            cache_entry *e = slot_of(s->cfg);
            if (e && strcmp(e->p.blk, dead) == 0) {
                old = *e;
                *e = cache_entry{};
            }
        }
        entry_free(&old);
        return 0;
    }
    char *blk = big;
    if (!blk && (blk = static_cast<char *>(malloc(got.n)))) memcpy(blk, area, got.n);
    dsmpl_wipe(area, got.n <= sizeof area ? got.n : 0);
    if (!blk) return -1;
    sess_take_block(s, blk, &got);
    return 1;
}

// Fills the session from an id and a table that stay with their owner: -1
// when a copy failed.
[[nodiscard]] int adopt(dsmpl_sess *s, const char *sid, const dsmpl_apis *a) {
    dsmpl_apis apis{};
    char *copy = dsmpl_strdup(sid);
    if (!copy || apis_copy(&apis, a)) {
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
// Per-account login state, under g_login_lock: the device token the NAS
// returned (with the one-time code it was returned for), the last refused
// login, and the logins in flight.
//
// Lock rule: g_login_lock is never held across an HTTP request. It may be
// held while g_cache_lock is taken (never the other way round).
//
// Every store into this state and into the cache names the generation its
// login started in and is dropped when that generation is over.

dsmpl_lock_t g_login_lock = DSMPL_LOCK_INIT;
pthread_cond_t g_login_cv;
pthread_once_t g_login_cv_once = PTHREAD_ONCE_INIT;

void login_cv_init() {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_login_cv, &a);
    pthread_condattr_destroy(&a);
}

long g_login_wait_ms = k_login_wait_ms;
long long g_clock_shift_ms;
// The generation of the login state: dsmpl_cache_clear starts the next one.
uint64_t g_login_gen;

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Stores `sid` with its API table for this key, unless the login state was
// forgotten since generation `gen` began; a failed copy simply leaves it
// uncached. The check and the store share one hold of g_login_lock, which a
// clear holds while it starts the next generation and empties the cache.
void cache_put(const dsmpl_cfg *c, uint64_t gen, const char *sid, const dsmpl_apis *a) {
    cache_entry made{};
    if (entry_make(&made, c, sid, a)) return;
    cache_entry old = made;  // what is released once the locks are let go
    {
        dsmpl_guard lg(&g_login_lock);
        if (gen == g_login_gen) {
            dsmpl_write_guard g(&g_cache_lock);
            cache_entry *slot = slot_of(c);
            for (cache_entry &e : g_cache) {
                if (slot) break;
                if (!e.mem) slot = &e;
            }
            if (!slot) {  // all taken by other keys: replace the least recently used
                slot = &g_cache[0];
                for (cache_entry &e : g_cache)
                    if (e.used < slot->used) slot = &e;
            }
            old = *slot;
            *slot = made;
            slot->used = __atomic_add_fetch(&g_cache_tick, 1, __ATOMIC_RELAXED);
        }
    }
    entry_free(&old);
}

constexpr int k_accounts = 16;
constexpr size_t k_token_max = 1024;

struct account {
    acct_key key;
    uint64_t used;
    char *token;      // remembered device token, or null
    char *token_code; // the one-time code it was returned for, or null
    int refused;      // status of a refused login, 0 when none is remembered
    long long refused_until;
    char *refused_otp; // the code and token that login was made with
    char *refused_dev;
    char *refused_msg;
};

account g_acct[k_accounts];
uint64_t g_acct_tick;

void token_forget(account *a) {
    dsmpl_free_secret(a->token);
    dsmpl_free_secret(a->token_code);
    a->token = a->token_code = nullptr;
}

void refusal_forget(account *a) {
    dsmpl_free_secret(a->refused_otp);
    dsmpl_free_secret(a->refused_dev);
    free(a->refused_msg);
    a->refused = 0;
    a->refused_until = 0;
    a->refused_otp = a->refused_dev = a->refused_msg = nullptr;
}

void account_free(account *a) {
    token_forget(a);
    refusal_forget(a);
    key_free(&a->key);
    *a = account{};
}

// The account of this key, or null. The caller holds g_login_lock.
account *acct_find(const dsmpl_cfg *c) {
    for (account &a : g_acct)
        if (key_is(&a.key, c)) return &a;
    return nullptr;
}

// The account of this key, made when missing (replacing the least recently
// used); null when memory ran out. The caller holds g_login_lock.
account *acct_make(const dsmpl_cfg *c) {
    account *a = acct_find(c);
    if (!a) {
        a = &g_acct[0];
        for (account &e : g_acct) {
            if (!e.key.base) {
                a = &e;
                break;
            }
            if (e.used < a->used) a = &e;
        }
        account_free(a);
        if (key_set(&a->key, c)) return nullptr;
    }
    a->used = ++g_acct_tick;
    return a;
}

// The status and message of a refused login that still holds for these
// settings, or 0. The caller holds g_login_lock.
int refusal_of(const dsmpl_cfg *c, char *msg, size_t mn) {
    account *a = acct_find(c);
    if (!a || !a->refused) return 0;
    if (now_ms() + g_clock_shift_ms >= a->refused_until) {
        refusal_forget(a);
        return 0;
    }
    if (!same_text(a->refused_otp, c->otp) || !same_text(a->refused_dev, c->device_id)) return 0;
    snprintf(msg, mn, "%s", a->refused_msg);
    return a->refused;
}

// Whether the NAS refused the credentials themselves with this DSM code (as
// opposed to asking for a code, or failing).
bool refusal_code(int code) {
    return code == 400 || code == 401 || code == 402 || code == 404 ||
           (code >= 406 && code <= 410);
}

// The stores below take the generation of the login they come from and keep
// nothing when the state was forgotten since.

void remember_refusal(const dsmpl_cfg *c, uint64_t gen, int st, const char *msg) {
    dsmpl_guard g(&g_login_lock);
    if (gen != g_login_gen) return;
    account *a = acct_make(c);
    if (!a) return;
    refusal_forget(a);
    a->refused_msg = dsmpl_strdup(msg);
    a->refused_otp = dsmpl_strdup(c->otp);
    a->refused_dev = dsmpl_strdup(c->device_id);
    if (!a->refused_msg || (c->otp && !a->refused_otp) || (c->device_id && !a->refused_dev)) {
        refusal_forget(a);
        return;
    }
    a->refused = st;
    a->refused_until = now_ms() + g_clock_shift_ms + k_refusal_ms;
}

// After a successful login: forgets a refusal of the key and remembers the
// token the login returned (a login without one keeps the earlier token).
void remember_token(const dsmpl_cfg *c, uint64_t gen, const char *token) {
    dsmpl_guard g(&g_login_lock);
    if (gen != g_login_gen) return;
    account *a = token ? acct_make(c) : acct_find(c);
    if (!a) return;
    refusal_forget(a);
    if (!token) return;
    char *t = dsmpl_strdup(token);
    char *code = dsmpl_strdup(c->otp);
    if (!t || (c->otp && !code)) {
        dsmpl_free_secret(t);
        dsmpl_free_secret(code);
        return;
    }
    token_forget(a);
    a->token = t;
    a->token_code = code;
}

void drop_token(const dsmpl_cfg *c, uint64_t gen) {
    dsmpl_guard g(&g_login_lock);
    if (gen != g_login_gen) return;
    if (account *a = acct_find(c)) token_forget(a);
}

// A copy of the remembered token of this key (null when there is none); -1
// when the copy failed.
[[nodiscard]] int remembered_token(const dsmpl_cfg *c, char **out) {
    dsmpl_guard g(&g_login_lock);
    const account *a = acct_find(c);
    *out = a && a->token ? dsmpl_strdup(a->token) : nullptr;
    return a && a->token && !*out ? -1 : 0;
}

// How a login proves the second step: a one-time code (asking for a device
// token), a device token, or neither. A code that has already logged in once
// is never sent again: the token returned for it is sent instead.
struct second_step {
    const char *otp = nullptr; // borrowed from the settings
    secret_text token;
};

[[nodiscard]] int second_step_of(const dsmpl_cfg *c, second_step *out) {
    if (c->otp) {
        dsmpl_guard g(&g_login_lock);
        const account *a = acct_find(c);
        if (a && a->token && a->token_code && strcmp(a->token_code, c->otp) == 0) {
            out->token.p = dsmpl_strdup(a->token);
            return out->token.p ? 0 : -1;
        }
        out->otp = c->otp;
        return 0;
    }
    if (c->device_id) {
        out->token.p = dsmpl_strdup(c->device_id);
        return out->token.p ? 0 : -1;
    }
    return 0;
}

const char *device_name(const dsmpl_cfg *c) {
    return c->device_name ? c->device_name : "quendrel media player";
}

// The device token of a login answer: data.did, else data.device_id; an
// empty text (or one of unusable size) is no token. The answer has already
// been read once as JSON, so a failed read here, like a failed copy, means
// memory ran out: -1.
[[nodiscard]] int answer_token(const dsmpl_resp *r, char **out) {
    *out = nullptr;
    dsmpl_doc d(yyjson_read(r->body, r->len, 0));
    if (!d) return -1;
    yyjson_val *data = yyjson_obj_get(yyjson_doc_get_root(d.get()), "data");
    for (const char *k : {"did", "device_id"}) {
        yyjson_val *v = yyjson_obj_get(data, k);
        const size_t n = yyjson_get_len(v);
        if (!yyjson_is_str(v) || n == 0) continue;
        if (n > k_token_max) return 0;
        *out = dsmpl_strndup(yyjson_get_str(v), n);
        return *out ? 0 : -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Discovery, login and logout.

int query_apis(const quendrel_io *io, const dsmpl_cfg *c, dsmpl_apis *apis, char *msg,
               size_t mn) {
    buf_scope u;
    if (dsmpl_buf_adds(&u.v, c->webapi) || dsmpl_buf_adds(&u.v, "/query.cgi") ||
        add_params(&u.v, {{"api", "SYNO.API.Info"},
                          {"version", "1"},
                          {"method", "query"},
                          {"query", "all"}})) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    resp_scope r;
    if (int st = dsmpl_http(io, u.v.p, nullptr, &r.v, msg, mn)) return st;
    if (int st = dsmpl_map_status(r.v.code, RTPLG_E_PROTOCOL)) {
        fail_status("api info", u.v.p, &r.v, msg, mn);
        return st;
    }
    int code = 0;
    int e = dsmpl_parse_envelope(r.v.body, r.v.len, nullptr, nullptr, &code, msg, mn);
    if (e == 0) return dsmpl_parse_apis(r.v.body, r.v.len, apis, msg, mn);
    if (e > 0) return dsmpl_map_syno(e, "SYNO.API.Info", msg, mn);
    return e;
}

// Logs in and hands the new session id to `*sid` and, when `token` is not
// null, the device token the answer carries (or null) to `*token`. A refused
// login is remembered for the key, a returned token too, while the login
// state is still in generation `gen` (taken before the login began).
int login(const quendrel_io *io, const dsmpl_cfg *c, const dsmpl_apis *a, uint64_t gen,
          char **sid, char **token, char *msg, size_t mn) {
    *sid = nullptr;
    if (token) *token = nullptr;
    second_step step;
    const int_text ver(auth_version(a->auth_max));
    secret_buf u;
    if (second_step_of(c, &step) || url_start(&u.v, c, a->auth_path) ||
        add_params(&u.v, {{"api", "SYNO.API.Auth"},
                          {"version", ver.s},
                          {"method", "login"},
                          {"account", nz(c->user)},
                          {"passwd", c->password},
                          {"format", "sid"}}) ||
        (step.otp && add_params(&u.v, {{"otp_code", step.otp},
                                       {"enable_device_token", "yes"},
                                       {"device_name", device_name(c)}})) ||
        (step.token.p && add_params(&u.v, {{"device_name", device_name(c)},
                                           {"device_id", step.token.p}}))) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    if (step.token.p) dsmpl_secrets_add(step.token.p);
    secret_resp r;
    if (int st = dsmpl_http(io, u.v.p, nullptr, &r.v, msg, mn)) return st;
    if (int st = dsmpl_map_status(r.v.code, RTPLG_E_PROTOCOL)) {
        fail_status("login", u.v.p, &r.v, msg, mn);
        return st;
    }
    int code = 0;
    int e = dsmpl_parse_envelope(r.v.body, r.v.len, nullptr, nullptr, &code, msg, mn);
    if (e < 0) return e;
    if (e > 0) {
        const int st = dsmpl_map_syno(e, "SYNO.API.Auth", msg, mn);
        // The NAS no longer trusts this device (revoked or expired).
        if (e == 403 && step.token.p) drop_token(c, gen);
        if (refusal_code(e)) remember_refusal(c, gen, st, mn ? msg : "");
        return st;
    }
    secret_text id;
    if (int st = dsmpl_parse_login(r.v.body, r.v.len, &id.p, msg, mn)) return st;
    secret_text tok;
    if (answer_token(&r.v, &tok.p)) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    dsmpl_secrets_add(id.p);
    if (tok.p) dsmpl_secrets_add(tok.p);
    remember_token(c, gen, tok.p);
    *sid = id.release();
    if (token) *token = tok.release();
    return RTPLG_OK;
}

// Sends the logout request; the caller does not use the outcome.
void logout(const quendrel_io *io, const dsmpl_cfg *c, const dsmpl_apis *a, const char *sid,
            char *msg, size_t mn) {
    const int_text ver(auth_version(a->auth_max));
    secret_buf u;
    if (url_start(&u.v, c, a->auth_path) ||
        add_params(&u.v, {{"api", "SYNO.API.Auth"},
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
    acct_key key;
    int refs;    // leader and waiters
    uint64_t gen;  // generation of the login state the flight started in
    bool done;
    int status;  // the leader's outcome
    char *sid;
    dsmpl_apis apis;
    char msg[768];
};

flight *g_flights;
int g_flight_waiters;  // calls inside flight_wait, under g_login_lock

void flight_unref(flight *f) {
    if (--f->refs > 0) return;
    key_free(&f->key);
    dsmpl_free_secret(f->sid);
    dsmpl_apis_free(&f->apis);
    dsmpl_wipe(f->msg, sizeof f->msg);
    free(f);
}

flight *flight_of(const dsmpl_cfg *c) {
    for (flight *f = g_flights; f; f = f->next)
        if (key_is(&f->key, c)) return f;
    return nullptr;
}

// Waits for the flight's outcome and takes it into `s`. The caller holds
// g_login_lock and a reference to `f`.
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
        if (pthread_cond_timedwait(&g_login_cv, &g_login_lock, &until) == ETIMEDOUT) break;
    --g_flight_waiters;
    if (!f->done) {
        snprintf(msg, mn, "another login for this account did not finish");
        return RTPLG_E_NETWORK;
    }
    if (f->status) {
        snprintf(msg, mn, "%s", f->msg);
        return f->status;
    }
    if (adopt(s, f->sid, &f->apis)) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    s->from_cache = 1;  // another call's login: renewable like a cached id
    return RTPLG_OK;
}

// Publishes the leader's outcome, wakes the waiters and leaves the flight.
void flight_finish(flight *f, int st, const dsmpl_sess *s, const char *msg) {
    dsmpl_guard g(&g_login_lock);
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
        if (!f->sid || apis_copy(&f->apis, &s->apis)) {
            f->status = RTPLG_E_PROTOCOL;
            snprintf(f->msg, sizeof f->msg, "%s", k_oom);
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
    {
        dsmpl_guard g(&g_login_lock);
        if (int st = refusal_of(c, msg, mn)) return st;
        f = flight_of(c);
        if (f) {
            ++f->refs;
            const int st = flight_wait(f, s, msg, mn);
            flight_unref(f);
            return st;
        }
        // A login that finished since this call looked left its id behind.
        if (const int hit = cache_take(s, dead)) {
            if (hit < 0) {
                snprintf(msg, mn, "%s", k_oom);
                return RTPLG_E_PROTOCOL;
            }
            s->from_cache = 1;
            return RTPLG_OK;
        }
        f = static_cast<flight *>(malloc(sizeof(flight)));
        if (!f || key_set(&(*f = flight{}).key, c)) {
            free(f);
            snprintf(msg, mn, "%s", k_oom);
            return RTPLG_E_PROTOCOL;
        }
        f->refs = 1;
        f->gen = g_login_gen;
        f->next = g_flights;
        g_flights = f;
    }
    int st = RTPLG_OK;
    if (!dead) st = query_apis(s->io, c, &s->apis, msg, mn);
    char *fresh = nullptr;
    if (!st) st = login(s->io, c, &s->apis, f->gen, &fresh, nullptr, msg, mn);
    if (!st) {
        dsmpl_free_secret(s->sid);  // a renewal's table is owned text (see relogin)
        s->sid = fresh;
        s->from_cache = 0;
        cache_put(c, f->gen, s->sid, &s->apis);
    }
    flight_finish(f, st, s, mn ? msg : "");
    return st;
}

// Whether an answer says that the session id is no longer valid. 105 counts
// only for the id the call started with: on an id that a renewal produced it
// is a permission answer. When `doc` is not null and the answer has a 2xx
// status, the body is parsed in place and `doc` receives what was read (null
// for no JSON), whatever the envelope says: the body is not read again, so
// the caller takes its judgement from the document.
bool session_gone(dsmpl_resp *r, bool first, yyjson_doc **doc) {
    if (r->code == 401 || r->code == 403) return true;
    char scratch[96];
    int code = 0;
    int e = 0;
    if (doc && r->code >= 200 && r->code <= 299) {
        *doc = dsmpl_read_own(r->body, r->len);
        e = dsmpl_envelope_judge(*doc, nullptr, &code, scratch, sizeof scratch);
    } else {
        e = dsmpl_parse_envelope(r->body, r->len, nullptr, nullptr, &code, scratch,
                                 sizeof scratch);
    }
    return (e == 105 && first) || e == 106 || e == 107 || e == 119;
}

// Replaces the dead cached session id of `s` by a fresh one.
int relogin(dsmpl_sess *s, char *msg, size_t mn) {
    if (!s->from_cache) return RTPLG_E_AUTH;
    // The renewal works on owned copies of the id and the table.
    secret_text dead(dsmpl_strdup(s->sid));
    dsmpl_apis apis{};
    if (!dead.p || apis_copy(&apis, &s->apis)) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    sess_drop_parts(s);
    s->apis = apis;
    s->from_cache = 0;
    return obtain(s, dead.p, msg, mn);
}

// Sends `u` with the session id added and leaves the answer in `r`. An id
// that this call did not get from its own login (cached, or another call's)
// is renewed when the answer says it is gone, and the request repeated; an
// id from the call's own login is never renewed, so this ends after at most
// k_max_renewals renewals. Returns the status of a request that could not be
// made or of a failed renewal (with its message), or RTPLG_OK whatever the
// answer's HTTP status. With `doc` (may be null), `*read` tells whether the
// session check parsed a 2xx answer in place, and `*doc` holds what it read
// (null for no JSON); the caller frees it.
int api_call(dsmpl_sess *s, const dsmpl_buf *u, dsmpl_resp *r, yyjson_doc **doc, bool *read,
             char *msg, size_t mn) {
    if (doc) *doc = nullptr;
    if (read) *read = false;
    for (int attempt = 0;; ++attempt) {
        {
            secret_buf url;
            if (dsmpl_buf_add(&url.v, u->p, u->n) || dsmpl_buf_query(&url.v, "_sid", s->sid)) {
                snprintf(msg, mn, "%s", k_oom);
                return RTPLG_E_PROTOCOL;
            }
            if (int st = dsmpl_http(s->io, url.v.p, nullptr, r, msg, mn)) return st;
        }
        if (attempt == k_max_renewals || !s->from_cache) return RTPLG_OK;
        const bool gone = session_gone(r, attempt == 0, doc);
        if (doc && r->code >= 200 && r->code <= 299) *read = true;
        if (!gone) return RTPLG_OK;
        if (doc && *doc) {
            yyjson_doc_free(*doc);
            *doc = nullptr;
        }
        if (read) *read = false;
        dsmpl_resp_free(r);
        if (int st = relogin(s, msg, mn)) return st;
    }
}

// One authenticated request whose answer must carry a 2xx status: the status
// of a request that could not be made, of a failed renewal or of the HTTP
// answer (with its message), or RTPLG_OK with the answer in `r`. With `doc`
// (may be null), the answer is parsed (in place: the body is consumed) and
// judged as an envelope: `*env` receives the judgement (0, a DSM code or a
// status, with its message) and `doc` the document of a success.
int send_api(dsmpl_sess *s, const dsmpl_buf *u, const char *what, int not_found_code,
             dsmpl_resp *r, dsmpl_doc *doc, int *env, char *msg, size_t mn) {
    yyjson_doc *seen = nullptr;
    bool read = false;
    const int st = api_call(s, u, r, doc ? &seen : nullptr, &read, msg, mn);
    dsmpl_doc got(seen);
    if (st) return st;
    if (int hs = dsmpl_map_status(r->code, not_found_code)) {
        fail_status(what, u->p, r, msg, mn);
        return hs;
    }
    if (doc) {
        if (!read) got.reset(dsmpl_read_own(r->body, r->len));
        int code = 0;
        *env = dsmpl_envelope_judge(got.get(), nullptr, &code, msg, mn);
        if (*env == 0) *doc = std::move(got);
    }
    return RTPLG_OK;
}

// ---------------------------------------------------------------------------
// Folder listing.

constexpr int k_page_size = 500;
constexpr int k_max_pages = 1000;

// One page of SYNO.FileStation.List, appended to `out`. A null `folder` asks
// for the share list.
int list_page(dsmpl_sess *s, const char *method, const char *folder, const char *pattern,
              long long start, dsmpl_items *out, size_t *page_n, long long *total, char *msg,
              size_t mn) {
    const int_text offset(start);
    const int_text limit(k_page_size);
    buf_scope u;
    if (url_start(&u.v, s->cfg, s->apis.fs_list_path) ||
        add_params(&u.v, {{"api", "SYNO.FileStation.List"},
                          {"version", s->apis.fs_list_max == 1 ? "1" : "2"},
                          {"method", method},
                          {"offset", offset.s},
                          {"limit", limit.s}}) ||
        (folder && dsmpl_buf_query(&u.v, "folder_path", folder)) ||
        (pattern && dsmpl_buf_query(&u.v, "pattern", pattern)) ||
        add_params(&u.v, {{"sort_by", "name"},
                          {"sort_direction", "asc"},
                          {"filetype", "all"},
                          {"additional", R"(["real_path","owner","time","size"])"},
                          {"session", "FileStation"}})) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    resp_scope r;
    dsmpl_doc doc;
    int e = 0;
    if (int st = send_api(s, &u.v, "list", folder ? RTPLG_E_NOTFOUND : RTPLG_E_PROTOCOL, &r.v,
                          &doc, &e, msg, mn))
        return st;
    if (e == 0)
        return dsmpl_parse_list_doc(doc.get(), folder ? "files" : "shares", out, page_n, total,
                                    msg, mn);
    if (e > 0) return dsmpl_map_syno(e, "SYNO.FileStation.List", msg, mn);
    return e;
}

// Every page of a listing. The next offset is the number of entries the
// server has sent so far (left-out entries included). An empty page, or
// reaching the total, ends the listing; a short page ends it only when the
// server gives no total (some servers page by less than was asked).
int list_all(dsmpl_sess *s, const char *method, const char *folder, const char *pattern,
             dsmpl_items *out, char *msg, size_t mn) {
    long long start = 0;
    for (int pages_left = k_max_pages;;) {
        size_t page_n = 0;
        long long total = -1;
        if (int st = list_page(s, method, folder, pattern, start, out, &page_n, &total, msg, mn))
            return st;
        if (page_n == 0) return RTPLG_OK;
        start += static_cast<long long>(page_n);
        if (total >= 0 ? start >= total : page_n < static_cast<size_t>(k_page_size))
            return RTPLG_OK;
        // More pages follow: room for all the entries announced.
        dsmpl_items_expect(out, total);
        if (--pages_left == 0) {
            snprintf(msg, mn, "folder needs more than %d pages", k_max_pages);
            return RTPLG_E_PROTOCOL;
        }
    }
}

// ---------------------------------------------------------------------------
// Stream URL.

const dsmpl_item *find_item(const dsmpl_items *it, const char *path) {
    for (size_t i = 0; i < it->n; ++i)
        if (strcmp(it->v[i].path, path) == 0) return &it->v[i];
    return nullptr;
}

// FileStation reads a name pattern as a glob list: these characters cannot be
// matched literally through it.
constexpr char k_glob_chars[] = "*?[],\\";

// The name as a pattern that matches it: each glob character becomes `?`
// (any one character). Null when the copy cannot be made.
char *name_pattern(const char *name) {
    char *p = dsmpl_strdup(name);
    if (p)
        for (char *q = p; (q = strpbrk(q, k_glob_chars)); ++q) *q = '?';
    return p;
}

// The `path` value of FileStation.Download: the path itself, or, when it
// holds a comma (which the API reads as a separator of several paths), a
// JSON array of the one path.
[[nodiscard]] int download_path(dsmpl_buf *b, const char *path) {
    if (!strchr(path, ',')) return dsmpl_buf_adds(b, path);
    return dsmpl_buf_adds(b, "[") || dsmpl_buf_json_str(b, path) || dsmpl_buf_adds(b, "]") ? -1
                                                                                           : 0;
}

}  // namespace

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
        if (hit < 0) {
            snprintf(msg, mn, "%s", k_oom);
            return RTPLG_E_PROTOCOL;
        }
        s->from_cache = 1;
        return RTPLG_OK;
    }
    const int st = obtain(s, nullptr, msg, mn);
    if (st) dsmpl_sess_close(s);
    return st;
}

void dsmpl_sess_close(dsmpl_sess *s) {
    if (!s) return;
    sess_drop_parts(s);
    *s = dsmpl_sess{};
}

void dsmpl_cache_clear(void) {
    cache_entry old[k_cache_slots] = {};
    {
        // One hold of g_login_lock: no login of the old generation can store
        // anything after this, and none of the new one before it.
        dsmpl_guard lg(&g_login_lock);
        ++g_login_gen;
        // Logins in flight are detached: their waiters still get their
        // outcome (the leader wakes them as always), later calls log in anew.
        while (flight *f = g_flights) {
            g_flights = f->next;
            f->next = nullptr;
        }
        for (account &a : g_acct) account_free(&a);
        dsmpl_write_guard g(&g_cache_lock);
        for (int i = 0; i < k_cache_slots; ++i) {
            old[i] = g_cache[i];
            g_cache[i] = cache_entry{};
        }
    }
    for (cache_entry &e : old) entry_free(&e);
}

void dsmpl_login_tune(long wait_ms, long long clock_shift_ms) {
    dsmpl_guard g(&g_login_lock);
    g_login_wait_ms = wait_ms > 0 ? wait_ms : k_login_wait_ms;
    g_clock_shift_ms = clock_shift_ms;
}

int dsmpl_login_waiters(void) {
    dsmpl_guard g(&g_login_lock);
    return g_flight_waiters;
}

// ---------------------------------------------------------------------------
// Operations.

int dsmpl_do_list(dsmpl_sess *s, const char *folder_id, dsmpl_buf *doc, char *msg, size_t mn) {
    const char *folder = folder_id && *folder_id ? folder_id : nullptr;
    if (folder && !dsmpl_path_ok(folder)) {
        snprintf(msg, mn, "folder is not a FileStation path");
        return RTPLG_E_NOTFOUND;
    }
    items_scope items;
    if (dsmpl_items_open(&items.v, doc, folder ? folder_id : s->cfg->base)) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    const int st = folder ? list_all(s, "list", folder, nullptr, &items.v, msg, mn)
                          : list_all(s, "list_share", nullptr, nullptr, &items.v, msg, mn);
    if (st == RTPLG_OK && dsmpl_items_close(&items.v)) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    return st;
}

int dsmpl_do_stream(dsmpl_sess *s, const char *path, dsmpl_buf *out, char *msg, size_t mn) {
    if (!dsmpl_path_ok(path)) {
        snprintf(msg, mn, "entry is not a FileStation path");
        return RTPLG_E_NOTFOUND;
    }
    if (!s->apis.fs_dl_path) {
        snprintf(msg, mn, "the server does not list SYNO.FileStation.Download");
        return RTPLG_E_NOTSUPPORTED;
    }
    // path_ok guarantees a leading '/'; the folder of "/x" is "/" itself.
    const size_t cut = static_cast<size_t>(strrchr(path, '/') - path);
    const dsmpl_text folder(cut ? dsmpl_strndup(path, cut) : dsmpl_strdup("/"));
    if (!folder) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    const char *name = dsmpl_basename(path);
    const dsmpl_text pattern(name_pattern(name));
    if (!pattern) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }

    items_scope items;
    if (int st = list_all(s, "list", folder.get(), pattern.get(), &items.v, msg, mn)) return st;
    const dsmpl_item *hit = find_item(&items.v, path);
    if (!hit && strcmp(pattern.get(), name) != 0) {
        // The pattern only approximated this name: look at the whole folder.
        dsmpl_items_free(&items.v);
        if (int st = list_all(s, "list", folder.get(), nullptr, &items.v, msg, mn)) return st;
        hit = find_item(&items.v, path);
    }
    if (!hit) {
        snprintf(msg, mn, "item %s does not exist", path);
        return RTPLG_E_NOTFOUND;
    }
    if (hit->is_dir) {
        snprintf(msg, mn, "item %s is a folder, not a playable file", path);
        return RTPLG_E_NOTFOUND;
    }

    // The URL and the document carry the session id.
    secret_buf u;
    buf_scope dl_path;
    out->secret = true;
    if (download_path(&dl_path.v, path) || url_start(&u.v, s->cfg, s->apis.fs_dl_path) ||
        add_params(&u.v, {{"api", "SYNO.FileStation.Download"},
                          {"version", s->apis.fs_dl_max == 1 ? "1" : "2"},
                          {"method", "download"},
                          {"path", dl_path.v.p},
                          {"mode", "open"},
                          {"_sid", s->sid}}) ||
        dsmpl_buf_adds(out, "{\"url\":") || dsmpl_buf_json_str(out, u.v.p) ||
        dsmpl_buf_adds(out, ",\"id\":") || dsmpl_buf_json_str(out, path) ||
        dsmpl_buf_adds(out, ",\"name\":") || dsmpl_buf_json_str(out, hit->name) ||
        dsmpl_buf_addf(out, ",\"size\":%lld,\"range\":true}", hit->size)) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    return RTPLG_OK;
}

int dsmpl_do_download(dsmpl_sess *s, const char *link, const char *destination, dsmpl_buf *out,
                      char *msg, size_t mn) {
    const int task_max = s->apis.task_max;
    const int_text ver(task_max == 1 || task_max == 2 ? task_max : 3);
    if (!link || !*link) {
        snprintf(msg, mn, "the config has no Link");
        return RTPLG_E_NOTFOUND;
    }
    if (strlen(link) > 4096) {
        snprintf(msg, mn, "the link is longer than 4096 bytes");
        return RTPLG_E_PROTOCOL;
    }
    if (!s->apis.task_path) {
        snprintf(msg, mn, "the server does not list SYNO.DownloadStation.Task");
        return RTPLG_E_NOTSUPPORTED;
    }

    // The Task API takes the destination share without the leading "/"
    // that every other path of the API carries.
    if (destination && *destination == '/') ++destination;
    buf_scope u;
    {
        buf_scope task;
        if (dsmpl_buf_adds(&task.v, "uri=") || dsmpl_buf_addq(&task.v, link) ||
            (destination && *destination &&
             (dsmpl_buf_adds(&task.v, "&destination=") || dsmpl_buf_addq(&task.v, destination))) ||
            url_start(&u.v, s->cfg, s->apis.task_path) ||
            add_params(&u.v, {{"api", "SYNO.DownloadStation.Task"},
                              {"version", ver.s},
                              {"method", "create"}}) ||
            dsmpl_buf_adds(&u.v, "&") || dsmpl_buf_add(&u.v, task.v.p, task.v.n) ||
            dsmpl_buf_query(&u.v, "session", "DownloadStation")) {
            snprintf(msg, mn, "%s", k_oom);
            return RTPLG_E_PROTOCOL;
        }
    }

    resp_scope r;
    if (int st = send_api(s, &u.v, "create", RTPLG_E_PROTOCOL, &r.v, nullptr, nullptr, msg, mn))
        return st;
    yyjson_doc *raw = nullptr;
    yyjson_val *data = nullptr;
    int code = 0;
    int e = dsmpl_parse_envelope(r.v.body, r.v.len, &raw, &data, &code, msg, mn);
    const dsmpl_doc doc(raw);
    if (e > 0) return dsmpl_map_syno(e, "SYNO.DownloadStation.Task", msg, mn);
    if (e < 0) return e;

    // DownloadStation's create answer usually carries no id at all; that is
    // a success whose ids are unknown.
    buf_scope ids;
    size_t first_n = 0;
    if (int st = dsmpl_parse_task_ids(data, &ids.v, &first_n, msg, mn)) return st;
    const char *first = first_n ? ids.v.p : "null";
    if (!first_n) first_n = 4;
    if (dsmpl_buf_adds(out, "{\"InstantURL\":") || dsmpl_buf_add(out, first, first_n) ||
        dsmpl_buf_adds(out, ",\"InstantName\":null,\"InstantSize\":-1,\"task\":") ||
        dsmpl_buf_add(out, first, first_n) || dsmpl_buf_adds(out, ",\"tasks\":[") ||
        dsmpl_buf_add(out, ids.v.p, ids.v.n) || dsmpl_buf_adds(out, "],\"Payload\":{}}")) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }
    return RTPLG_OK;
}

int dsmpl_do_validate(const quendrel_io *io, const dsmpl_cfg *cfg, const char *settings_id,
                      dsmpl_buf *out, char *msg, size_t mn) {
    // The check's own session: never taken from the cache nor stored there,
    // so that its logout ends no session another call or a stream URL uses.
    sess_scope s;
    s.v.io = io;
    s.v.cfg = cfg;
    if (!cfg || !cfg->user) {
        snprintf(msg, mn, "UserName is required");
        return RTPLG_E_CONFIG;
    }
    uint64_t gen = 0;
    {
        dsmpl_guard g(&g_login_lock);
        if (int st = refusal_of(cfg, msg, mn)) return st;
        gen = g_login_gen;
    }
    if (int st = query_apis(io, cfg, &s.v.apis, msg, mn)) return st;
    secret_text token;
    if (int st = login(io, cfg, &s.v.apis, gen, &s.v.sid, &token.p, msg, mn)) return st;
    if (!token.p && remembered_token(cfg, &token.p)) {
        snprintf(msg, mn, "%s", k_oom);
        return RTPLG_E_PROTOCOL;
    }

    items_scope shares;
    int st = list_all(&s.v, "list_share", nullptr, nullptr, &shares.v, msg, mn);
    bool send_logout = true;
    if (st == RTPLG_OK && shares.v.n == 0) {
        snprintf(msg, mn, "the server lists no shares");
        st = RTPLG_E_NOTFOUND;
    } else if (st == RTPLG_OK) {
        char guid[40];
        const bool need_id = !settings_id || !*settings_id;
        if (token.p) out->secret = true; // the document carries the device token
        if (dsmpl_buf_adds(out, "{\"URL\":") || dsmpl_buf_json_str(out, cfg->base) ||
            (need_id && (!dsmpl_new_guid(guid, sizeof guid) || dsmpl_buf_adds(out, ",\"ID\":") ||
                         dsmpl_buf_json_str(out, guid))) ||
            (token.p &&
             (dsmpl_buf_adds(out, ",\"DeviceId\":") || dsmpl_buf_json_str(out, token.p))) ||
            dsmpl_buf_adds(out, "}")) {
            snprintf(msg, mn, "%s", k_oom);
            st = RTPLG_E_PROTOCOL;
            send_logout = false;
        }
    } else if (st != RTPLG_E_NOTFOUND) {
        send_logout = false;
    }
    if (send_logout) {
        char scratch[256];
        logout(io, cfg, &s.v.apis, s.v.sid, scratch, sizeof scratch);
    }
    // The caller masks only the password: a transport's error text may echo
    // the request URL, and with it this session's id.
    if (st != RTPLG_OK && mn) dsmpl_scrub(msg, nullptr, s.v.sid);
    return st;
}
