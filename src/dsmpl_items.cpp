// dsmpl_items.cpp - writing the items document: the sink of the list reader
// that writes each record into the document as it is read and keeps none.
#include <stdint.h>
#include <string.h>

#include <string_view>

#include "dsmpl_internal.h"

namespace {

using namespace std::string_view_literals;

constexpr std::string_view k_doc_open = "{\"items\":["sv;
constexpr std::string_view k_doc_close = "]}"sv;
constexpr std::string_view k_rec_first = "{\"name\":"sv;
constexpr std::string_view k_rec_next = ",{\"name\":"sv;
constexpr std::string_view k_rec_path = ",\"path\":"sv;
constexpr std::string_view k_rec_dir = ",\"folder\":true,\"kind\":\"dir\",\"size\":"sv;
constexpr std::string_view k_rec_file = ",\"folder\":false,\"kind\":\"file\",\"size\":"sv;
constexpr std::string_view k_rec_mtime = ",\"mtime_ms\":"sv;
constexpr std::string_view k_rec_id = ",\"id\":"sv;
constexpr std::string_view k_rec_parent = ",\"parent_id\":"sv;
constexpr std::string_view k_rec_tail =
    ",\"title\":null,\"year\":null,\"type\":null,\"media_type\":null,\"container\":null,"
    "\"imdb\":null,\"tmdb\":null,\"available\":false}"sv;

// Longest middle piece: the file flags, two 20-character integers, the
// mtime key and the id key.
constexpr size_t k_mid_max = k_rec_file.size() + 20 + k_rec_mtime.size() + 20 + k_rec_id.size();

inline int add(dsmpl_buf *b, std::string_view s) { return dsmpl_buf_add(b, s.data(), s.size()); }
inline int add(dsmpl_buf *b, const dsmpl_buf &s) { return dsmpl_buf_add(b, s.p, s.n); }

// Copies `s` to `w`; returns the end of the copy.
inline char *copy_at(char *w, std::string_view s) {
    memcpy(w, s.data(), s.size());
    return w + s.size();
}

// The decimal integers of a record (a size of 11 digits, a time in ms of
// 13): two digits a step from a table, the number cut into 8-digit parts so
// that the steps divide 32-bit values. About a third of the instructions of
// std::to_chars, which measures the length with 64-bit divisions first.
constexpr struct digit_pairs {
    char v[200];
    constexpr digit_pairs() : v() {
        for (int i = 0; i < 100; ++i) {
            v[2 * i] = static_cast<char>('0' + i / 10);
            v[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
} k_pairs;

inline void put2(char *w, uint32_t v) { memcpy(w, k_pairs.v + 2 * v, 2); }

// Exactly 8 digits of v (below 10^8), zeros first.
inline void put8(char *w, uint32_t v) {
    const uint32_t hi = v / 10000, lo = v % 10000;
    put2(w, hi / 100);
    put2(w + 2, hi % 100);
    put2(w + 4, lo / 100);
    put2(w + 6, lo % 100);
}

// v (below 10^8) without leading zeros; returns the end.
char *put_short(char *w, uint32_t v) {
    const int n = v < 10         ? 1
                  : v < 100      ? 2
                  : v < 1000     ? 3
                  : v < 10000    ? 4
                  : v < 100000   ? 5
                  : v < 1000000  ? 6
                  : v < 10000000 ? 7
                                 : 8;
    char *p = w + n;
    for (; v >= 100; v /= 100) {
        p -= 2;
        put2(p, v % 100);
    }
    if (v >= 10)
        put2(p - 2, v);
    else
        p[-1] = static_cast<char>('0' + v);
    return w + n;
}

// The decimal text of `x` at `w` (at most 20 bytes); returns its end.
char *put_int(char *w, long long x) {
    unsigned long long v = static_cast<unsigned long long>(x);
    if (x < 0) {
        *w++ = '-';
        v = 0 - v;
    }
    constexpr unsigned long long k8 = 100000000ull;
    if (v < k8) return put_short(w, static_cast<uint32_t>(v));
    if (v < k8 * k8) {
        w = put_short(w, static_cast<uint32_t>(v / k8));
        put8(w, static_cast<uint32_t>(v % k8));
        return w + 8;
    }
    w = put_short(w, static_cast<uint32_t>(v / (k8 * k8)));
    put8(w, static_cast<uint32_t>(v / k8 % k8));
    put8(w + 8, static_cast<uint32_t>(v % k8));
    return w + 16;
}

// Writes `,"folder":...,"size":N,"mtime_ms":M,"id":` at `w` (at most
// k_mid_max bytes); returns its end.
char *put_mid(char *w, int is_dir, long long size, long long mtime_ms) {
    w = copy_at(w, is_dir ? k_rec_dir : k_rec_file);
    w = put_int(w, size);
    w = copy_at(w, k_rec_mtime);
    w = put_int(w, mtime_ms);
    return copy_at(w, k_rec_id);
}

// What ends every record of a document: the parent id and the fixed members.
int record_tail(dsmpl_buf *tail, const char *parent) {
    return add(tail, k_rec_parent) ||
                   dsmpl_buf_json_str(tail, parent && *parent ? parent : nullptr) ||
                   add(tail, k_rec_tail)
               ? -1
               : 0;
}

// The JSON literal of a path: the path between quotes (`quoted`), or the
// whole literal as escaped.
struct literal {
    std::string_view s;
    bool quoted;
    size_t size() const { return s.size() + (quoted ? 2 : 0); }
};

inline char *put_literal(char *w, const literal &lit) {
    if (!lit.quoted) return copy_at(w, lit.s);
    *w++ = '"';
    w = copy_at(w, lit.s);
    *w++ = '"';
    return w;
}

inline int add(dsmpl_buf *b, const literal &lit) {
    if (dsmpl_buf_reserve(b, lit.size())) return -1;
    b->n = static_cast<size_t>(put_literal(b->p + b->n, lit) - b->p);
    b->p[b->n] = '\0';
    return 0;
}

// One record of the items document for entry `e`, whose path has the JSON
// literal `lit`, which the record repeats as its id; `*lit_at` receives the
// offset of its first copy. A name that needs no escape (nearly all) gives
// a record whose size is known but for its two numbers: where the block has
// room for the longest numbers the record is written straight into it, else
// the numbers are written first and the block grown to the exact size (the
// growth a byte-by-byte append would reach).
int write_record(dsmpl_buf *b, bool first, const dsmpl_entry &e, const literal &lit,
                 const dsmpl_buf &tail, size_t *lit_at) {
    const std::string_view open = first ? k_rec_first : k_rec_next;
    char mid[k_mid_max];
    size_t mid_n = 0;
    if (e.name_plain) {
        const size_t fixed =
            open.size() + e.name_n + 2 + k_rec_path.size() + 2 * lit.size() + tail.n;
        if (b->cap - b->n <= fixed + k_mid_max) {
            mid_n = static_cast<size_t>(put_mid(mid, e.is_dir, e.size, e.mtime_ms) - mid);
            if (dsmpl_buf_reserve(b, fixed + mid_n)) return -1;
        }
        char *w = copy_at(b->p + b->n, open);
        *w++ = '"';
        w = copy_at(w, {e.name, e.name_n});
        *w++ = '"';
        w = copy_at(w, k_rec_path);
        *lit_at = static_cast<size_t>(w - b->p);
        w = put_literal(w, lit);
        w = mid_n ? copy_at(w, {mid, mid_n}) : put_mid(w, e.is_dir, e.size, e.mtime_ms);
        w = put_literal(w, lit);
        w = copy_at(w, {tail.p, tail.n});
        b->n = static_cast<size_t>(w - b->p);
        *w = '\0';
        return 0;
    }
    mid_n = static_cast<size_t>(put_mid(mid, e.is_dir, e.size, e.mtime_ms) - mid);
    if (add(b, open) || dsmpl_buf_json_strn(b, e.name, e.name_n) || add(b, k_rec_path)) return -1;
    *lit_at = b->n;
    return add(b, lit) || dsmpl_buf_add(b, mid, mid_n) || add(b, lit) || add(b, tail) ? -1 : 0;
}

// The offsets grown to `nc` (64 times a power of two, above cap).
int offsets_grow(dsmpl_items *w, size_t nc) {
    if (nc > SIZE_MAX / sizeof(size_t)) return -1;
    void *t = realloc(w->at, nc * sizeof(size_t));
    if (!t) return -1;
    w->at = static_cast<size_t *>(t);
    w->cap = nc;
    return 0;
}

// The path set looks a path up by its literal, which the record writes
// next: a path that needs no escape is its own literal between quotes.
int items_probe(void *to, const char *path, size_t n, bool plain) {
    auto *w = static_cast<dsmpl_items *>(to);
    w->lit.n = 0;
    w->probed = {path, n, plain};
    return plain || dsmpl_buf_json_strn(&w->lit, path, n) == 0 ? 0 : -1;
}

literal probed_literal(const dsmpl_items *w) {
    if (w->probed.plain) return {{w->probed.p, w->probed.n}, true};
    return {{w->lit.p, w->lit.n}, false};
}

// Whether record `idx` has the probed path: its literal in the document is
// the probed one. The escaping is one to one, and a literal ends at its
// closing quote, so equal leading bytes are the whole literal.
bool items_same(const void *to, size_t idx, const char *, size_t) {
    const auto *w = static_cast<const dsmpl_items *>(to);
    const literal lit = probed_literal(w);
    const size_t at = w->at[idx];
    if (at > w->doc->n || lit.size() > w->doc->n - at) return false;
    const char *d = w->doc->p + at;
    if (!lit.quoted) return memcmp(d, lit.s.data(), lit.s.size()) == 0;
    return d[0] == '"' && memcmp(d + 1, lit.s.data(), lit.s.size()) == 0 &&
           d[lit.s.size() + 1] == '"';
}

// The record into the document, with the offset of its path literal kept
// for the path set. A failure inside a record fails the whole document.
int items_take(void *to, size_t idx, const dsmpl_entry *e) {
    auto *w = static_cast<dsmpl_items *>(to);
    if (idx == w->cap && offsets_grow(w, w->cap ? w->cap * 2 : 64)) return -1;
    size_t at = 0;
    if ((idx == 0 && record_tail(&w->tail, w->parent)) ||
        write_record(w->doc, idx == 0, *e, probed_literal(w), w->tail, &at))
        return -1;
    w->at[idx] = at;
    return 0;
}

void items_expect(void *to, size_t want) {
    auto *w = static_cast<dsmpl_items *>(to);
    size_t nc = w->cap ? w->cap : 64;
    while (nc < want) nc *= 2;
    if (nc > w->cap) (void)offsets_grow(w, nc);
}

} // namespace

const dsmpl_sink dsmpl_items_sink = {items_probe, items_same, items_take, items_expect};

int dsmpl_items_open(dsmpl_items *w, dsmpl_buf *doc, const char *parent) {
    w->doc = doc;
    w->parent = parent;
    return add(doc, k_doc_open) ? -1 : 0;
}

int dsmpl_items_close(dsmpl_items *w) { return add(w->doc, k_doc_close) ? -1 : 0; }

void dsmpl_items_free(dsmpl_items *w) {
    free(w->at);
    dsmpl_buf_free(&w->tail);
    dsmpl_buf_free(&w->lit);
    *w = dsmpl_items{};
}
