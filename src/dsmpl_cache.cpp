// dsmpl_cache.cpp - the session-id cache: per account key (base URL, user,
// password), the session id a login gave and the API paths the server named
// for it, so that a call on a hit sends its request at once.
//
// A hit copies the entry's block under the reader side of g_cache_lock into
// stack storage, without allocating, and hands the caller its own copy after
// the lock is released; the LRU stamp is an atomic, written only when the
// slot is not already the most recent. Stores, drops and clears take the lock
// exclusively.
//
// The sharded lock pays: warm calls on an empty folder from 8 threads made
// 3.28, 3.35 and 3.55 Mcalls/s with it and 2.50, 2.74 and 3.06 with a plain
// mutex, in three interleaved pairs. An entry is one plain allocation:
// padding it to whole 128-byte line pairs of its own gave 1.75, 3.08 and
// 4.46 in the same runs, no gain beyond the spread.
//
// Lock rule: g_cache_lock guards g_cache only. It is held for short scans,
// copies and stores, never across an HTTP request, and no other lock is
// taken while it is held. The session's login lock may be held when it is
// taken (never the other way round): the generation check of a store and
// the clear of every slot happen under it (dsmpl_session).
#include <string.h>

#include "dsmpl_internal.h"

// The key texts and the session block of an entry live in the same
// allocation as the entry itself, right after it.
struct dsmpl_cache_entry {
    dsmpl_key key;        // texts in the allocation
    dsmpl_sess_block blk; // blk.blk in the allocation
    size_t span;          // bytes of texts after the entry
};

namespace {

constexpr size_t k_hit_area = 1024; // blocks up to this size copy without a malloc under the lock

const char *nz(const char *s) { return s ? s : ""; }

struct cache_slot {
    dsmpl_cache_entry *e; // null for an empty slot
    uint64_t used;        // atomic; g_cache_tick at the last store or hit; 0 when empty
};

cache_slot g_cache[k_dsmpl_cache_slots]; // guarded by g_cache_lock
uint64_t g_cache_tick;                   // atomic
dsmpl_sharded_lock g_cache_lock = DSMPL_SHARDED_INIT;

// The slot of this key, or null. The caller holds g_cache_lock.
cache_slot *slot_of(const dsmpl_cfg *c) {
    for (cache_slot &s : g_cache)
        if (s.e && dsmpl_key_is(&s.e->key, c)) return &s;
    return nullptr;
}

// Marks a slot as the most recently used. Under the shared lock: the stamp
// is written only when another slot was used since.
void touch(cache_slot *s) {
    const uint64_t now = __atomic_load_n(&g_cache_tick, __ATOMIC_RELAXED);
    if (__atomic_load_n(&s->used, __ATOMIC_RELAXED) != now)
        __atomic_store_n(&s->used, __atomic_add_fetch(&g_cache_tick, 1, __ATOMIC_RELAXED),
                         __ATOMIC_RELAXED);
}

} // namespace

// ---------------------------------------------------------------------------
// Account keys.

bool dsmpl_key_is(const dsmpl_key *k, const dsmpl_cfg *c) {
    return k->base && strcmp(k->base, c->base) == 0 && strcmp(nz(k->user), nz(c->user)) == 0 &&
           k->password && strcmp(k->password, nz(c->password)) == 0;
}

void dsmpl_key_free(dsmpl_key *k) {
    free(k->base);
    free(k->user);
    dsmpl_free_secret(k->password);
    *k = dsmpl_key{};
}

int dsmpl_key_set(dsmpl_key *k, const dsmpl_cfg *c) {
    k->base = dsmpl_strdup(c->base);
    k->user = dsmpl_strdup(c->user);
    k->password = dsmpl_strdup(nz(c->password));
    if (k->base && (!c->user || k->user) && k->password) return 0;
    dsmpl_key_free(k);
    return -1;
}

// ---------------------------------------------------------------------------
// Entries.

dsmpl_cache_entry *dsmpl_cache_make(const dsmpl_cfg *c, const char *sid, const dsmpl_apis *a) {
    const char *text[3] = {c->base, c->user, nz(c->password)};
    const char *part[1 + k_dsmpl_api_count] = {sid};
    for (int i = 0; i < k_dsmpl_api_count; ++i) part[1 + i] = a->*k_dsmpl_api[i].path;
    size_t tlen[3], plen[1 + k_dsmpl_api_count];
    size_t keys = 0, n = 0;
    for (int i = 0; i < 3; ++i) keys += tlen[i] = text[i] ? strlen(text[i]) + 1 : 0;
    for (int i = 0; i <= k_dsmpl_api_count; ++i) n += plen[i] = part[i] ? strlen(part[i]) + 1 : 0;
    if (!text[0] || n > 0x7fffffff || keys > SIZE_MAX - sizeof(dsmpl_cache_entry) - n)
        return nullptr;
    auto *e = static_cast<dsmpl_cache_entry *>(malloc(sizeof(dsmpl_cache_entry) + keys + n));
    if (!e) return nullptr;
    *e = dsmpl_cache_entry{};
    e->span = keys + n;
    char *w = reinterpret_cast<char *>(e + 1);
    char **key[3] = {&e->key.base, &e->key.user, &e->key.password};
    for (int i = 0; i < 3; ++i) {
        if (!text[i]) continue;
        *key[i] = static_cast<char *>(memcpy(w, text[i], tlen[i]));
        w += tlen[i];
    }
    e->blk.blk = w;
    e->blk.n = n;
    size_t off = 0;
    for (int i = 0; i <= k_dsmpl_api_count; ++i) {
        if (i > 0) {
            e->blk.off[i - 1] = part[i] ? static_cast<int>(off) : -1;
            e->blk.max[i - 1] = a->*k_dsmpl_api[i - 1].max;
        }
        if (part[i]) memcpy(w + off, part[i], plen[i]);
        off += plen[i];
    }
    return e;
}

void dsmpl_cache_entry_free(dsmpl_cache_entry *e) {
    if (!e) return;
    dsmpl_wipe(e + 1, e->span);
    free(e);
}

// ---------------------------------------------------------------------------
// The cache.

dsmpl_cache_entry *dsmpl_cache_swap(const dsmpl_cfg *c, dsmpl_cache_entry *e) {
    dsmpl_write_guard g(&g_cache_lock);
    cache_slot *slot = slot_of(c);
    for (cache_slot &s : g_cache) {
        if (slot) break;
        if (!s.e) slot = &s;
    }
    if (!slot) { // all taken by other keys: replace the least recently used
        slot = &g_cache[0];
        for (cache_slot &s : g_cache)
            if (s.used < slot->used) slot = &s;
    }
    dsmpl_cache_entry *old = slot->e;
    slot->e = e;
    slot->used = __atomic_add_fetch(&g_cache_tick, 1, __ATOMIC_RELAXED);
    return old;
}

void dsmpl_cache_swap_all(dsmpl_cache_entry *old[k_dsmpl_cache_slots]) {
    dsmpl_write_guard g(&g_cache_lock);
    for (int i = 0; i < k_dsmpl_cache_slots; ++i) {
        old[i] = g_cache[i].e;
        g_cache[i] = cache_slot{};
    }
}

int dsmpl_cache_find(const dsmpl_cfg *c, const char *dead, dsmpl_sess_block *out) {
    *out = dsmpl_sess_block{};
    char area[k_hit_area];
    dsmpl_sess_block got{};
    char *big = nullptr;
    {
        dsmpl_read_guard g(&g_cache_lock);
        cache_slot *s = slot_of(c);
        if (!s) return 0;
        if (!dead || strcmp(s->e->blk.blk, dead) != 0) {
            got = s->e->blk;
            if (got.n <= sizeof area) {
                memcpy(area, got.blk, got.n);
            } else if (!(big = static_cast<char *>(malloc(got.n)))) {
                return -1;
            } else {
                memcpy(big, got.blk, got.n);
            }
            touch(s);
        }
    }
    if (!got.blk) { // the dead id: drop it, unless a renewal replaced it meanwhile
        dsmpl_cache_entry *old = nullptr;
        {
            dsmpl_write_guard g(&g_cache_lock);
            cache_slot *s = slot_of(c);
            if (s && strcmp(s->e->blk.blk, dead) == 0) {
                old = s->e;
                *s = cache_slot{};
            }
        }
        dsmpl_cache_entry_free(old);
        return 0;
    }
    char *blk = big;
    if (!blk && (blk = static_cast<char *>(malloc(got.n)))) memcpy(blk, area, got.n);
    dsmpl_wipe(area, got.n <= sizeof area ? got.n : 0);
    if (!blk) return -1;
    got.blk = blk;
    *out = got;
    return 1;
}
