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

constexpr size_t k_max_items = 100000;

// Eight bytes a step (a multiply and a shift each), the last 0 to 7 bytes
// zero-padded, the length mixed in first, and a final mix so that the low
// bits the set uses depend on every byte.
uint32_t path_hash(const char *p, size_t n) {
    constexpr uint64_t k_mul = 0x9E3779B97F4A7C15ull;
    uint64_t h = n * k_mul;
    uint64_t w;
    for (; n >= 8; p += 8, n -= 8) {
        memcpy(&w, p, 8);
        h = (h ^ w) * k_mul;
        h ^= h >> 29;
    }
    w = 0;
    memcpy(&w, p, n);
    h = (h ^ w) * k_mul;
    h ^= h >> 32;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

bool has_path(const dsmpl_listing *l, const char *path, size_t n, uint32_t h) {
    if (l->hcap == 0) return false;
    const size_t mask = l->hcap - 1;
    for (size_t i = h & mask; l->h[i].ref != 0; i = (i + 1) & mask)
        if (l->h[i].hash == h && l->sink->same(l->to, l->h[i].ref - 1, path, n)) return true;
    return false;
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
void entry_numbers(yyjson_val *entry, long long *size, long long *mtime_ms) {
    *size = -1;
    *mtime_ms = -1;
    yyjson_val *extra = field(entry, "additional");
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

// Hands the record of one entry whose path text is `src` (`len` bytes) to
// the sink: the first record of a path wins, and an entry whose path is not
// an absolute FileStation path (a control byte in a name, a relative path) is
// left out, so one odd file never breaks its folder. The display name is
// cleaned into `scratch` (reused across the entries of a page).
int add_entry(dsmpl_listing *l, yyjson_val *entry, const char *src, size_t len, dsmpl_buf *scratch,
              char *msg, size_t mn) {
    // A NUL is a control byte: the path check refuses a path holding one.
    if (!dsmpl_path_ok_utf8(src, len)) return 0;
    const uint32_t h = path_hash(src, len);
    if (l->sink->probe && l->sink->probe(l->to, src, len) != 0)
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    if (has_path(l, src, len, h)) return 0;
    if (l->n >= k_max_items) {
        dsmpl_say(msg, mn, "folder has more than %u items", static_cast<unsigned>(k_max_items));
        return RTPLG_E_PROTOCOL;
    }
    // The name is read straight from the document: it is only an input to
    // the cleaner, which copies what it keeps.
    size_t nlen = 0;
    const char *name = text_of(field(entry, "name"), &nlen);
    scratch->n = 0;
    dsmpl_entry rec{src, len, nullptr, 0, -1, -1, 0};
    entry_numbers(entry, &rec.size, &rec.mtime_ms);
    rec.is_dir = yyjson_is_true(field(entry, "isdir")) ? 1 : 0;
    // Losing an entry to a failed copy would report an incomplete list.
    if (dsmpl_name_clean_entry(scratch, name, nlen, src, len) != 0 || !scratch->p)
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    rec.name = scratch->p;
    rec.name_n = scratch->n;
    if (set_room(l) != 0 || l->sink->take(l->to, l->n, &rec) != 0)
        return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);
    set_insert(l->h, l->hcap, {h, static_cast<uint32_t>(l->n + 1)});
    ++l->n;
    return 0;
}

struct buf_free_guard {
    dsmpl_buf *b;
    ~buf_free_guard() { dsmpl_buf_free(b); }
};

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
    dsmpl_doc d(dsmpl_read(body, len));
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

    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        say_text(msg, mn, "the list answer is not a JSON object");
        return RTPLG_E_PROTOCOL;
    }
    if (!is_true(root, "success")) {
        say_text(msg, mn, "the list answer is not a success envelope");
        return RTPLG_E_PROTOCOL;
    }
    yyjson_val *data = member(root, "data");
    yyjson_val *arr = member(data, key);
    if (!yyjson_is_arr(arr)) {
        dsmpl_say(msg, mn, "the list answer has no %s array", key ? key : "");
        return RTPLG_E_PROTOCOL;
    }
    tot = num_of(data, "total", -1);

    dsmpl_buf scratch{};
    const buf_free_guard scratch_guard{&scratch};
    size_t idx, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, idx, max, el) {
        if (!yyjson_is_obj(el)) continue;
        ++pn;
        size_t len = 0;
        const char *path = text_of(field(el, "path"), &len);
        if (!path) continue; // no usable path: skipped
        if (int st = add_entry(l, el, path, len, &scratch, msg, mn)) return st;
    }
    return 0;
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
