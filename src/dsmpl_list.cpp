// dsmpl_list.cpp - reading list pages: the entries of a page into records,
// the set of their paths (the first record of a path wins), and the sink that
// keeps the records (dsmpl_records) for a caller that looks at them. The
// sink that writes them into the items document is in dsmpl_items.
//
// The reading rules are those of every answer reader (dsmpl_json.h).
#include <string.h>

#include "dsmpl_internal.h"
#include "dsmpl_json.h"

namespace {

using namespace dsmpl_json;

// ---------------------------------------------------------------------------
// The path set of a list: open addressing with linear probing over a 32-bit
// hash of the path bytes. A slot keeps the hash beside the record's number
// + 1 (0 when empty), so the set grows without hashing again and a probe asks
// the sink to compare paths only where the hashes are equal.
//
// The paths come from the server (or from anything between it and the host
// over plain HTTP), so the hash is keyed with the process's random seed: a
// folder whose paths were chosen to share one probe chain under an unkeyed
// hash would make each insertion walk the whole chain (100,000 such paths
// took 42.8 s instead of 23.5 ms). The mix is the multiply-and-fold of the
// fast keyed string hashes (the 128-bit product of two 64-bit words, its
// halves xored): 16 bytes a step, each word xored with a secret first, so
// which inputs collide depends on secrets the server does not know.

constexpr size_t k_max_items = 100000;

// The two secrets of the hash, drawn from the process's seed.
struct path_key {
    uint64_t s0, s1;
};

uint64_t splitmix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

path_key key_of(uint64_t seed) {
    return {splitmix(seed + 0x9E3779B97F4A7C15ull), splitmix(seed + 0x3C6EF372FE94F82Aull)};
}

// The halves of a * b (128 bits) xored.
inline uint64_t fold_mul(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 u128;
    const u128 r = static_cast<u128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
#else
    // 32-bit targets: the four partial products.
    const uint64_t al = a & 0xFFFFFFFFu, ah = a >> 32, bl = b & 0xFFFFFFFFu, bh = b >> 32;
    const uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    const uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    const uint64_t lo = (ll & 0xFFFFFFFFu) | (mid << 32);
    const uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    return lo ^ hi;
#endif
}

inline uint64_t load8(const char *p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

inline uint64_t load4(const char *p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

// Up to 16 bytes are read as two (overlapping) words; a longer path 16
// bytes a step, its last 16 bytes (overlapping the step before) as the final
// words. The length is mixed in first, so the words of two lengths never
// meet.
uint32_t path_hash(const char *p, size_t n, const path_key &k) {
    uint64_t h = k.s0 ^ (n * 0x9E3779B97F4A7C15ull);
    uint64_t a, b;
    if (n <= 16) {
        if (n >= 8) {
            a = load8(p);
            b = load8(p + n - 8);
        } else if (n >= 4) {
            a = load4(p);
            b = load4(p + n - 4);
        } else {
            a = n ? (static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
                        (static_cast<uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
                        static_cast<unsigned char>(p[n - 1])
                  : 0;
            b = 0;
        }
    } else {
        for (; n > 16; p += 16, n -= 16) h = fold_mul(load8(p) ^ k.s1, load8(p + 8) ^ h);
        a = load8(p + n - 16);
        b = load8(p + n - 8);
    }
    h = fold_mul(a ^ k.s1, b ^ h);
    h = fold_mul(h ^ k.s0, k.s1 ^ 0xA0761D6478BD642Full);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Whether the set holds the path; every slot looked at counts in l->probes.
bool has_path(dsmpl_listing *l, const char *path, size_t n, uint32_t h) {
    if (l->hcap == 0) return false;
    const size_t mask = l->hcap - 1;
    size_t looked = 1;
    bool found = false;
    for (size_t i = h & mask; l->h[i].ref != 0; i = (i + 1) & mask, ++looked)
        if (l->h[i].hash == h && l->sink->same(l->to, l->h[i].ref - 1, path, n)) {
            found = true;
            break;
        }
    l->probes += looked;
    return found;
}

void set_insert(dsmpl_path_slot *t, size_t cap, dsmpl_path_slot e) {
    const size_t mask = cap - 1;
    size_t i = e.hash & mask;
    while (t[i].ref != 0) i = (i + 1) & mask;
    t[i] = e;
}

// The set grown to `nh` slots (128 times a power of two, above hcap); the
// old table stays in place when the new one cannot be allocated.
int set_grow(dsmpl_listing *l, size_t nh) {
    if (nh > SIZE_MAX / sizeof(dsmpl_path_slot)) return -1;
    auto *t = static_cast<dsmpl_path_slot *>(calloc(nh, sizeof(dsmpl_path_slot)));
    if (!t) return -1;
    for (size_t i = 0; i < l->hcap; ++i)
        if (l->h[i].ref != 0) set_insert(t, nh, l->h[i]);
    free(l->h);
    l->h = t;
    l->hcap = nh;
    return 0;
}

// The set stays at most half full once one more path is in.
int set_room(dsmpl_listing *l) {
    if (l->hcap < 2 * l->n + 2) return set_grow(l, l->hcap ? l->hcap * 2 : 128);
    return 0;
}

// The size and modification time of an entry's `additional` object.
void entry_numbers(yyjson_val *extra, long long *size, long long *mtime_ms) {
    *size = -1;
    *mtime_ms = -1;
    if (!yyjson_is_obj(extra)) return;
    *size = num_val(field(extra, "size"), -1);
    if (*size < 0) *size = -1;
    yyjson_val *t = field(extra, "time");
    if (!yyjson_is_obj(t) || yyjson_obj_size(t) == 0) return;
    yyjson_val *m = field(t, "mtime");
    double v = 0.0;
    if (yyjson_is_real(m))
        v = unsafe_yyjson_get_real(m);
    else if (yyjson_is_int(m))
        v = static_cast<double>(int_bits(m));
    // Up to 4.1e9 s (December 2099); the product stays far inside the
    // 64-bit range.
    if (v > 0.0 && v < 4100000000.0) *mtime_ms = static_cast<long long>(v * 1000.0);
}

// The members of an entry object that the reader uses.
struct entry_fields {
    yyjson_val *path, *name, *isdir, *extra;
};

// The four members in one pass over the entry's keys, the first member of a
// name counting (as field() finds it), where four lookups would each walk
// the keys from the first.
entry_fields fields_of(yyjson_val *o) {
    entry_fields f{nullptr, nullptr, nullptr, nullptr};
    yyjson_val *key = unsafe_yyjson_get_first(o);
    for (size_t left = unsafe_yyjson_get_len(o); left > 0; --left) {
        const char *k = unsafe_yyjson_get_str(key);
        yyjson_val *v = key + 1;
        switch (unsafe_yyjson_get_len(key)) {
        case 4:
            if (same_bytes<4>(k, "path")) {
                if (!f.path) f.path = v;
            } else if (same_bytes<4>(k, "name")) {
                if (!f.name) f.name = v;
            }
            break;
        case 5:
            if (!f.isdir && same_bytes<5>(k, "isdir")) f.isdir = v;
            break;
        case 10:
            if (!f.extra && same_bytes<10>(k, "additional")) f.extra = v;
            break;
        default:
            break;
        }
        key = unsafe_yyjson_get_next(v);
    }
    return f;
}

// An entry read ahead: its members, and its path text (null when it has
// none) with the hash of it.
struct ahead_entry {
    entry_fields f;
    const char *path;
    size_t len;
    uint32_t h;
};

// Hands the record of entry `e` to the sink: the first record of a path
// wins, and an entry whose path is not an absolute FileStation path (a
// control byte in a name, a relative path, bytes that are not UTF-8) is left
// out, so one odd file never breaks its folder. A display name that is not
// clean is cleaned into `scratch` (reused across the entries of a page).
int add_entry(dsmpl_listing *l, const ahead_entry &e, dsmpl_buf *scratch, char *msg,
              size_t mn) {
    // A NUL is a control byte: the path check refuses a path holding one.
    bool path_plain = false;
    if (!dsmpl_path_ok_n(e.path, e.len, &path_plain)) return 0;
    if (l->sink->probe && l->sink->probe(l->to, e.path, e.len, path_plain) != 0)
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    if (has_path(l, e.path, e.len, e.h)) return 0;
    if (l->n >= k_max_items) {
        dsmpl_say(msg, mn, "folder has more than %u items", static_cast<unsigned>(k_max_items));
        return RTPLG_E_PROTOCOL;
    }
    // The name is read straight from the document: the sink copies what it
    // keeps.
    size_t nlen = 0;
    const char *name = text_of(e.f.name, &nlen);
    dsmpl_view shown;
    // Losing an entry to a failed copy would report an incomplete list.
    if (dsmpl_name_entry(scratch, name, nlen, e.path, e.len, &shown) != 0)
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    dsmpl_entry rec{e.path, e.len, shown.p, shown.n, -1, -1, 0, path_plain, shown.plain};
    entry_numbers(e.f.extra, &rec.size, &rec.mtime_ms);
    rec.is_dir = yyjson_is_true(e.f.isdir) ? 1 : 0;
    if (set_room(l) != 0 || l->sink->take(l->to, l->n, &rec) != 0)
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    set_insert(l->h, l->hcap, {e.h, static_cast<uint32_t>(l->n + 1)});
    ++l->n;
    return 0;
}

struct buf_free_guard {
    dsmpl_buf *b;
    ~buf_free_guard() { dsmpl_buf_free(b); }
};

// The entries of a page are read a few ahead of the one being added: each
// read-ahead entry's path is hashed and its slot of the path set fetched
// into the cache, so that the lookup k_ahead entries later does not wait for
// memory. The set of a large listing (2 MiB for 100,000 paths) is larger
// than a core's L2 cache, and without the fetch the first load of the slot
// cost about a fifth of the listing. Measured with the benchmark's 100,000
// entries, six runs alternating with the same code without the fetch: the
// listing 61.4 -> 50.0 ms (medians), 2.08x -> 1.62x its floor, with 0.1% more
// instructions.
constexpr size_t k_ahead = 8;

// The next object of the array into `e`; false at the end.
bool read_ahead(yyjson_arr_iter *it, const dsmpl_listing *l, const path_key &key,
                ahead_entry *e) {
    yyjson_val *el;
    while ((el = yyjson_arr_iter_next(it)) != nullptr) {
        if (!yyjson_is_obj(el)) continue;
        e->f = fields_of(el);
        e->path = text_of(e->f.path, &e->len);
        if (e->path) {
            e->h = path_hash(e->path, e->len, key);
            if (l->hcap) __builtin_prefetch(&l->h[e->h & (l->hcap - 1)]);
        }
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The kept records. The path and name of every record live in a chain of
// blocks that are freed together. A block starts with the pointer to the one
// before; blocks double from 4 KiB up to 1 MiB, and a text larger than that
// gets a block of its own size.

constexpr size_t k_block_first = 4096;
constexpr size_t k_block_max = 1u << 20;

// Room for `n` bytes in the newest block, or null when a new block cannot
// be allocated.
char *text_room(dsmpl_records *r, size_t n) {
    if (r->text_left < n) {
        const size_t want = r->text_size ? r->text_size * 2 : k_block_first;
        size_t size = want < k_block_max ? want : k_block_max;
        if (n > size - sizeof(char *)) size = n + sizeof(char *);
        char *b = static_cast<char *>(malloc(size));
        if (!b) return nullptr;
        memcpy(b, &r->text, sizeof(char *));
        r->text = b;
        r->text_size = size;
        r->text_left = size - sizeof(char *);
    }
    char *at = r->text + r->text_size - r->text_left;
    r->text_left -= n;
    return at;
}

// A NUL-terminated copy of s[0, n) in the text store.
char *text_copy(dsmpl_records *r, const char *s, size_t n) {
    char *t = text_room(r, n + 1);
    if (!t) return nullptr;
    memcpy(t, s, n);
    t[n] = '\0';
    return t;
}

void texts_free(dsmpl_records *r) {
    for (char *b = r->text; b;) {
        char *prev;
        memcpy(&prev, b, sizeof prev);
        free(b);
        b = prev;
    }
}

// The records grown to `nc` (64 times a power of two, above cap).
int records_grow(dsmpl_records *r, size_t nc) {
    if (nc > SIZE_MAX / sizeof(dsmpl_item)) return -1;
    void *t = realloc(r->v, nc * sizeof(dsmpl_item));
    if (!t) return -1;
    r->v = static_cast<dsmpl_item *>(t);
    r->cap = nc;
    return 0;
}

bool records_same(const void *to, size_t idx, const char *path, size_t) {
    return strcmp(static_cast<const dsmpl_records *>(to)->v[idx].path, path) == 0;
}

// A record with copies of its texts. A failure after a text copy leaves
// that copy unused in the store.
int records_take(void *to, size_t idx, const dsmpl_entry *e) {
    auto *r = static_cast<dsmpl_records *>(to);
    if (idx == r->cap && records_grow(r, r->cap ? r->cap * 2 : 64)) return -1;
    dsmpl_item rec{nullptr, nullptr, e->size, e->mtime_ms, e->is_dir};
    if (!(rec.name = text_copy(r, e->name, e->name_n)) ||
        !(rec.path = text_copy(r, e->path, e->path_n)))
        return -1;
    r->v[idx] = rec;
    r->n = idx + 1;
    return 0;
}

void records_expect(void *to, size_t want) {
    auto *r = static_cast<dsmpl_records *>(to);
    size_t nc = r->cap ? r->cap : 64;
    while (nc < want) nc *= 2;
    if (nc > r->cap) (void)records_grow(r, nc);
}

} // namespace

// ---------------------------------------------------------------------------
// List pages.

int dsmpl_parse_list_page(const char *body, size_t len, const char *key, dsmpl_listing *l,
                          size_t *page_n, long long *total, char *msg, size_t mn) {
    if (page_n) *page_n = 0;
    if (total) *total = -1;
    dsmpl_doc d(dsmpl_read(body, len, k_dsmpl_read_page));
    return dsmpl_parse_list_doc(d.get(), key, l, page_n, total, msg, mn);
}

int dsmpl_parse_list_doc(yyjson_doc *doc, const char *key, dsmpl_listing *l, size_t *page_n,
                         long long *total, char *msg, size_t mn) {
    size_t n_unused = 0;
    long long t_unused = -1;
    size_t &pn = page_n ? *page_n : n_unused;
    long long &tot = total ? *total : t_unused;
    pn = 0;
    tot = -1;

    yyjson_val *root = success_root(doc, "list", msg, mn);
    if (!root) return RTPLG_E_PROTOCOL;
    yyjson_val *data = member(root, "data");
    yyjson_val *arr = member(data, key);
    if (!yyjson_is_arr(arr)) {
        dsmpl_say(msg, mn, "the list answer has no %s array", key ? key : "");
        return RTPLG_E_PROTOCOL;
    }
    tot = num_of(data, "total", -1);

    dsmpl_buf scratch{};
    const buf_free_guard scratch_guard{&scratch};
    const path_key hkey = key_of(dsmpl_process_seed());
    yyjson_arr_iter it = yyjson_arr_iter_with(arr);
    // q[i % k_ahead] holds the i-th object of the page: `taken` of them have
    // been read ahead, `done` of those added.
    ahead_entry q[k_ahead];
    size_t taken = 0, done = 0;
    bool more = true;
    for (;;) {
        while (more && taken < done + k_ahead) {
            more = read_ahead(&it, l, hkey, &q[taken % k_ahead]);
            if (more) ++taken;
        }
        if (done == taken) return 0;
        const ahead_entry &e = q[done++ % k_ahead];
        ++pn;
        if (!e.path) continue; // no usable path: skipped
        if (int st = add_entry(l, e, &scratch, msg, mn)) return st;
    }
}

uint32_t dsmpl_path_hash(const char *p, size_t n) {
    return path_hash(p, n, key_of(dsmpl_process_seed()));
}

void dsmpl_list_expect(dsmpl_listing *l, long long total) {
    if (total <= static_cast<long long>(l->n)) return;
    const size_t want = total < static_cast<long long>(k_max_items) ? static_cast<size_t>(total)
                                                                   : k_max_items;
    if (l->sink->expect) l->sink->expect(l->to, want);
    size_t nh = l->hcap ? l->hcap : 128;
    while (nh < 2 * want + 2) nh *= 2;
    if (nh > l->hcap) (void)set_grow(l, nh);
}

void dsmpl_list_free(dsmpl_listing *l) {
    free(l->h);
    *l = dsmpl_listing{};
}

// ---------------------------------------------------------------------------
// Kept records.

const dsmpl_sink dsmpl_records_sink = {nullptr, records_same, records_take, records_expect};

const dsmpl_item *dsmpl_records_find(const dsmpl_records *r, const char *path) {
    for (size_t i = 0; i < r->n; ++i)
        if (strcmp(r->v[i].path, path) == 0) return &r->v[i];
    return nullptr;
}

void dsmpl_records_free(dsmpl_records *r) {
    texts_free(r);
    free(r->v);
    *r = dsmpl_records{};
}
