// dsmpl_accounts.cpp - the login memory: per account key (base URL, user,
// password), the device token the NAS returned (with the one-time code it
// was returned for), the last one-time code that logged in, and the last
// refused login with the number of refusals in a row; and the generation of
// the login state, which dsmpl_cache_clear ends.
//
// Every store names the generation its login started in and keeps nothing
// when that generation is over.
//
// A login reads the memory once before it is sent (dsmpl_login_prepare, one
// hold of the lock) and stores into it once after the answer
// (dsmpl_remember_login, or a refusal or a dropped token).
//
// Lock rule: g_memory_lock guards everything here. It is a sharded
// reader-writer lock: a login that finds nothing to change (a connection
// check without a one-time code or token, an account without a refusal)
// reads under the reader side, which writes only its thread's shard, so that
// checks from many threads, for the same account too, do not meet on one
// line. It is never held across an HTTP request, and no other lock is taken
// while it is held. The generation is written holding both it and
// g_dsmpl_login_lock (the logins in flight, dsmpl_session), and read holding
// either.
//
// The sharded lock pays: with a mutex taken twice a check, connection
// checks from 8 threads spent about a fifth of their time in futex waits and
// wakes and reached 0.63-0.89x the share-nothing reference's speed-up
// (0.86-1.02 Mcalls/s); under the reader side, 0.75-1.34x (1.24-1.39
// Mcalls/s), six alternating runs of each build.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "dsmpl_internal.h"

dsmpl_lock_t g_dsmpl_login_lock = DSMPL_LOCK_INIT;
uint64_t g_dsmpl_login_gen; // written holding g_dsmpl_login_lock and g_memory_lock

namespace {

dsmpl_sharded_lock g_memory_lock = DSMPL_SHARDED_INIT;
long long g_clock_shift_ms; // guarded by g_memory_lock

// How long a login the NAS refused is answered from memory: 30 s after the
// first refusal in a row, twice as long after each further one the NAS sends,
// at most 15 minutes. A NAS that blocks an address after some failed logins
// (10 by default) within a window thus sees a host that keeps retrying a
// wrong password fail ever more rarely.
constexpr long long k_refusal_ms = 30000;
constexpr long long k_refusal_max_ms = 15 * 60 * 1000;

long long refusal_span_ms(int refusals) {
    long long ms = k_refusal_ms;
    for (int i = 1; i < refusals && ms < k_refusal_max_ms; ++i) ms *= 2;
    return ms < k_refusal_max_ms ? ms : k_refusal_max_ms;
}

const char *nz(const char *s) { return s ? s : ""; }

bool same_text(const char *a, const char *b) { return strcmp(nz(a), nz(b)) == 0; }

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr int k_accounts = 16;

struct account {
    dsmpl_key key;
    uint64_t used;
    char *token;      // remembered device token, or null
    char *token_code; // the one-time code it was returned for, or null
    char *spent_code; // the last one-time code that logged in, or null
    int refused;      // status of a refused login, 0 when none is remembered
    int refusals;     // refusals the NAS sent in a row since the last success
    long long refused_until;
    char *refused_otp; // the code and token that login was made with
    char *refused_dev;
    char *refused_msg;
};

account g_acct[k_accounts]; // guarded by g_memory_lock
uint64_t g_acct_tick;        // guarded by g_memory_lock

void token_forget(account *a) {
    dsmpl_free_secret(a->token);
    dsmpl_free_secret(a->token_code);
    a->token = a->token_code = nullptr;
}

// Forgets the remembered refusal; the count of refusals in a row stays.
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
    dsmpl_free_secret(a->spent_code);
    dsmpl_key_free(&a->key);
    *a = account{};
}

// The account of this key, or null. The caller holds g_memory_lock.
account *acct_find(const dsmpl_cfg *c) {
    for (account &a : g_acct)
        if (dsmpl_key_is(&a.key, c)) return &a;
    return nullptr;
}

// The account of this key, made when missing (replacing the least recently
// used); null when memory ran out. The caller holds g_memory_lock exclusively.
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
        if (dsmpl_key_set(&a->key, c)) return nullptr;
    }
    a->used = ++g_acct_tick;
    return a;
}

// Whether the settings' one-time code has already logged in for this
// account: the code a remembered token was returned for, or the last code
// that logged in (with or without a token). Such a code is never sent again.
bool code_spent(const account *a, const char *otp) {
    return a && otp &&
           ((a->token && a->token_code && strcmp(a->token_code, otp) == 0) ||
            (a->spent_code && strcmp(a->spent_code, otp) == 0));
}

long long now_shifted_ms() { return now_ms() + g_clock_shift_ms; }

// Whether the account remembers a refused login whose time is over, which
// the next look forgets (under the lock's writer side).
bool refusal_over(const account *a) {
    return a && a->refused && now_shifted_ms() >= a->refused_until;
}

// The status and message of a login that is not sent for these settings,
// or 0: a refused login that still holds, or a one-time code that logged in
// once with neither a token returned for it nor one in the settings. The
// caller holds g_memory_lock and has found the refusal not over (or
// forgotten it).
int barred(const account *a, const dsmpl_cfg *c, char *msg, size_t mn) {
    if (!a) return 0;
    if (a->refused && same_text(a->refused_otp, c->otp) &&
        same_text(a->refused_dev, c->device_id)) {
        snprintf(msg, mn, "%s", a->refused_msg);
        return a->refused;
    }
    // A spent code is never sent again: without a token to send instead,
    // the host is asked for the current code, as the NAS would ask for it.
    if (code_spent(a, c->otp) && !a->token && !c->device_id)
        return dsmpl_map_syno(403, "SYNO.API.Auth", msg, mn);
    return 0;
}

// The second step of a login that is not barred: false when a copy failed.
// The caller holds g_memory_lock.
bool step_of(const account *a, const dsmpl_cfg *c, dsmpl_second_step *out) {
    const char *token = nullptr;
    if (c->otp && !code_spent(a, c->otp)) {
        out->otp = c->otp;
        return true;
    }
    if (c->otp && a->token) token = a->token;
    else token = c->device_id; // a spent code, or no code at all
    if (!token) return true;
    out->token.p = dsmpl_strdup(token);
    return out->token.p != nullptr;
}

int prepare(const account *a, const dsmpl_cfg *c, dsmpl_second_step *step, bool *copied,
            uint64_t *gen, char *msg, size_t mn) {
    *gen = g_dsmpl_login_gen;
    if (int st = barred(a, c, msg, mn)) return st;
    *copied = step_of(a, c, step);
    return 0;
}

// A copy of the account's remembered token into `*kept` (null when none):
// -1 when the copy failed. The caller holds g_memory_lock.
int copy_kept(const account *a, char **kept) {
    if (!a || !a->token) return 0;
    *kept = dsmpl_strdup(a->token);
    return *kept ? 0 : -1;
}

} // namespace

int dsmpl_login_prepare(const dsmpl_cfg *c, dsmpl_second_step *step, bool *copied, uint64_t *gen,
                        char *msg, size_t mn) {
    *copied = true;
    {
        dsmpl_read_guard g(&g_memory_lock);
        const account *a = acct_find(c);
        if (!refusal_over(a)) return prepare(a, c, step, copied, gen, msg, mn);
    }
    // An over refusal is forgotten; the memory is read again in this hold.
    dsmpl_write_guard g(&g_memory_lock);
    account *a = acct_find(c);
    if (refusal_over(a)) refusal_forget(a);
    return prepare(a, c, step, copied, gen, msg, mn);
}

// The stores below take the generation of the login they come from and keep
// nothing when the state was forgotten since.

void dsmpl_remember_refusal(const dsmpl_cfg *c, uint64_t gen, int st, const char *msg) {
    dsmpl_write_guard g(&g_memory_lock);
    if (gen != g_dsmpl_login_gen) return;
    account *a = acct_make(c);
    if (!a) return;
    refusal_forget(a);
    if (a->refusals < 1000) ++a->refusals;
    a->refused_msg = dsmpl_strdup(msg);
    a->refused_otp = dsmpl_strdup(c->otp);
    a->refused_dev = dsmpl_strdup(c->device_id);
    if (!a->refused_msg || (c->otp && !a->refused_otp) || (c->device_id && !a->refused_dev)) {
        refusal_forget(a);
        return;
    }
    a->refused = st;
    a->refused_until = now_shifted_ms() + refusal_span_ms(a->refusals);
}

int dsmpl_remember_login(const dsmpl_cfg *c, uint64_t gen, const char *token, char **kept) {
    if (kept) *kept = nullptr;
    if (!token && !c->otp) {
        // No code to spend and no token to keep: a store only forgets a
        // refusal and the count of refusals. Without them (or when the
        // generation is over) there is nothing to write, and the reader
        // side of the lock is enough.
        dsmpl_read_guard g(&g_memory_lock);
        const account *a = acct_find(c);
        if (gen != g_dsmpl_login_gen || !a || (!a->refused && !a->refusals))
            return kept ? copy_kept(a, kept) : 0;
    }
    // The copies are made before the lock is taken; what is not kept is
    // released after it is let go.
    dsmpl_secret_text t(dsmpl_strdup(token));
    dsmpl_secret_text code(token ? dsmpl_strdup(c->otp) : nullptr);
    dsmpl_secret_text spent(dsmpl_strdup(c->otp));
    const bool copied = (!token || (t.p && (!c->otp || code.p))) && (!c->otp || spent.p);
    dsmpl_write_guard g(&g_memory_lock);
    if (gen == g_dsmpl_login_gen) {
        account *a = token || c->otp ? acct_make(c) : acct_find(c);
        if (a) {
            refusal_forget(a);
            a->refusals = 0;
            if (copied && c->otp) {
                dsmpl_free_secret(a->spent_code);
                a->spent_code = spent.release();
            }
            if (copied && token) {
                token_forget(a);
                a->token = t.release();
                a->token_code = code.release();
            }
        }
    }
    if (!kept || token) return 0;
    return copy_kept(acct_find(c), kept);
}

void dsmpl_drop_token(const dsmpl_cfg *c, uint64_t gen) {
    dsmpl_write_guard g(&g_memory_lock);
    if (gen != g_dsmpl_login_gen) return;
    if (account *a = acct_find(c)) token_forget(a);
}

void dsmpl_accounts_next_gen(void) {
    dsmpl_write_guard g(&g_memory_lock);
    ++g_dsmpl_login_gen;
    for (account &a : g_acct) account_free(&a);
}

void dsmpl_login_clock_shift(long long ms) {
    dsmpl_write_guard g(&g_memory_lock);
    g_clock_shift_ms = ms;
}
