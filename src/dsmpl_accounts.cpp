// dsmpl_accounts.cpp - the login memory: per account key (base URL, user,
// password), the device token the NAS returned (with the one-time code it
// was returned for) and the last refused login; and the generation of the
// login state, which dsmpl_cache_clear ends.
//
// Every store names the generation its login started in and keeps nothing
// when that generation is over.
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

// How long a login the NAS refused is answered from memory.
constexpr long long k_refusal_ms = 30000;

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
    int refused;      // status of a refused login, 0 when none is remembered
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

} // namespace

// The status and message of a refused login that still holds for these
// settings, or 0. The caller holds g_dsmpl_login_lock.
int dsmpl_refusal_of(const dsmpl_cfg *c, char *msg, size_t mn) {
    account *a = acct_find(c);
    if (!a || !a->refused) return 0;
    if (now_ms() + g_dsmpl_clock_shift_ms >= a->refused_until) {
        refusal_forget(a);
        return 0;
    }
    if (!same_text(a->refused_otp, c->otp) || !same_text(a->refused_dev, c->device_id)) return 0;
    snprintf(msg, mn, "%s", a->refused_msg);
    return a->refused;
}

// The stores below take the generation of the login they come from and keep
// nothing when the state was forgotten since.

void dsmpl_remember_refusal(const dsmpl_cfg *c, uint64_t gen, int st, const char *msg) {
    dsmpl_guard g(&g_dsmpl_login_lock);
    if (gen != g_dsmpl_login_gen) return;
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
    a->refused_until = now_ms() + g_dsmpl_clock_shift_ms + k_refusal_ms;
}

// After a successful login: forgets a refusal of the key and remembers the
// token the login returned (a login without one keeps the earlier token).
void dsmpl_remember_token(const dsmpl_cfg *c, uint64_t gen, const char *token) {
    dsmpl_guard g(&g_dsmpl_login_lock);
    if (gen != g_dsmpl_login_gen) return;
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

void dsmpl_drop_token(const dsmpl_cfg *c, uint64_t gen) {
    dsmpl_guard g(&g_dsmpl_login_lock);
    if (gen != g_dsmpl_login_gen) return;
    if (account *a = acct_find(c)) token_forget(a);
}

// A copy of the remembered token of this key (null when there is none); -1
// when the copy failed.
int dsmpl_remembered_token(const dsmpl_cfg *c, char **out) {
    dsmpl_guard g(&g_dsmpl_login_lock);
    const account *a = acct_find(c);
    *out = a && a->token ? dsmpl_strdup(a->token) : nullptr;
    return a && a->token && !*out ? -1 : 0;
}

int dsmpl_second_step_of(const dsmpl_cfg *c, dsmpl_second_step *out) {
    if (c->otp) {
        dsmpl_guard g(&g_dsmpl_login_lock);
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

void dsmpl_accounts_forget(void) {
    for (account &a : g_acct) account_free(&a);
}
