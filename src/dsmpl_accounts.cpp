// dsmpl_accounts.cpp - the login memory: per account key (base URL, user,
// password), the device token the NAS returned (with the one-time code it
// was returned for), the last one-time code that logged in, and the last
// refused login with the number of refusals in a row; and the generation of
// the login state, which dsmpl_cache_clear ends.
//
// Every store names the generation its login started in and keeps nothing
// when that generation is over.
//
// A login reads the memory once before it is sent (dsmpl_login_barred and
// dsmpl_login_step_locked, under one hold of the lock) and stores into it
// once after the answer (dsmpl_remember_login, or a refusal or a dropped
// token).
//
// Lock rule: g_dsmpl_login_lock guards everything here, and the logins in
// flight (dsmpl_session). It is never held across an HTTP request; the
// cache's lock may be taken while it is held, never the other way round.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "dsmpl_internal.h"

dsmpl_lock_t g_dsmpl_login_lock = DSMPL_LOCK_INIT;
uint64_t g_dsmpl_login_gen;      // guarded by g_dsmpl_login_lock
long long g_dsmpl_clock_shift_ms; // guarded by g_dsmpl_login_lock

namespace {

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

account g_acct[k_accounts]; // guarded by g_dsmpl_login_lock
uint64_t g_acct_tick;        // guarded by g_dsmpl_login_lock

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

// The account of this key, or null. The caller holds g_dsmpl_login_lock.
account *acct_find(const dsmpl_cfg *c) {
    for (account &a : g_acct)
        if (dsmpl_key_is(&a.key, c)) return &a;
    return nullptr;
}

// The account of this key, made when missing (replacing the least recently
// used); null when memory ran out. The caller holds g_dsmpl_login_lock.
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

long long now_shifted_ms() { return now_ms() + g_dsmpl_clock_shift_ms; }

} // namespace

// The status and message of a login that is not sent for these settings, or
// 0: a refused login that still holds, or a one-time code that logged in
// once with neither a token returned for it nor one in the settings. The
// caller holds g_dsmpl_login_lock.
int dsmpl_login_barred(const dsmpl_cfg *c, char *msg, size_t mn) {
    account *a = acct_find(c);
    if (!a) return 0;
    if (a->refused && now_shifted_ms() >= a->refused_until) refusal_forget(a);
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

int dsmpl_login_step_locked(const dsmpl_cfg *c, dsmpl_second_step *out) {
    const account *a = c->otp ? acct_find(c) : nullptr;
    const char *token = nullptr;
    if (c->otp && !code_spent(a, c->otp)) {
        out->otp = c->otp;
        return 0;
    }
    if (c->otp && a->token) token = a->token;
    else token = c->device_id; // a spent code, or no code at all
    if (!token) return 0;
    out->token.p = dsmpl_strdup(token);
    return out->token.p ? 0 : -1;
}

// The stores below take the generation of the login they come from and keep
// nothing when the state was forgotten since.

void dsmpl_remember_refusal(const dsmpl_cfg *c, uint64_t gen, int st, const char *msg) {
    dsmpl_guard g(&g_dsmpl_login_lock);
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
    // The copies are made before the lock is taken; what is not kept is
    // released after it is let go.
    dsmpl_secret_text t(dsmpl_strdup(token));
    dsmpl_secret_text code(token ? dsmpl_strdup(c->otp) : nullptr);
    dsmpl_secret_text spent(dsmpl_strdup(c->otp));
    const bool copied = (!token || (t.p && (!c->otp || code.p))) && (!c->otp || spent.p);
    dsmpl_guard g(&g_dsmpl_login_lock);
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
    const account *a = acct_find(c);
    if (!a || !a->token) return 0;
    *kept = dsmpl_strdup(a->token);
    return *kept ? 0 : -1;
}

void dsmpl_drop_token(const dsmpl_cfg *c, uint64_t gen) {
    dsmpl_guard g(&g_dsmpl_login_lock);
    if (gen != g_dsmpl_login_gen) return;
    if (account *a = acct_find(c)) token_forget(a);
}

void dsmpl_accounts_forget(void) {
    for (account &a : g_acct) account_free(&a);
}
