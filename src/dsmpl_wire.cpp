// dsmpl_wire.cpp - reading DSM answers: the envelope and the mapping of HTTP
// statuses and DSM error codes, list pages into item records and the items
// document, and the API-info, login and task-create answers.
//
// Reading rules shared by every parser here: a body is parsed strictly with
// yyjson's default options (flags 0, default allocator, exactly `len` bytes,
// never modified); members are found by exact key, and only the first member
// of a name counts; an "integer" is a JSON number without fraction or exponent;
// an empty string counts as an absent member; "true" is the literal only.
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <string_view>

#include "dsmpl_internal.h"

namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// Messages.

void put(char *msg, size_t mn, const char *text) { dsmpl_say(msg, mn, "%s", text); }

constexpr const char k_oom[] = "out of memory";

// ---------------------------------------------------------------------------
// Member readers.

// The body is only read: without YYJSON_READ_INSITU yyjson copies what it
// keeps, so casting away const is safe.
yyjson_doc *read_json(const char *body, size_t len) {
    if (!body) return nullptr;
    return yyjson_read_opts(const_cast<char *>(body), len, 0, nullptr, nullptr);
}

// The member `k` of `o`, or null; null, non-object and empty `o` find nothing.
inline yyjson_val *member(yyjson_val *o, const char *k) {
    if (!o || !k) return nullptr;
    return yyjson_obj_get(o, k);
}

// The same lookup for a key written in the code: with its length known, the
// key bytes are compared inline. Used on the per-entry path of list pages.
template <size_t N>
inline yyjson_val *field(yyjson_val *o, const char (&k)[N]) {
    constexpr size_t kn = N - 1;
    if (!yyjson_is_obj(o)) return nullptr;
    yyjson_val *key = unsafe_yyjson_get_first(o);
    for (size_t left = unsafe_yyjson_get_len(o); left > 0; --left) {
        if (unsafe_yyjson_get_len(key) == kn && memcmp(unsafe_yyjson_get_str(key), k, kn) == 0)
            return key + 1;
        key = unsafe_yyjson_get_next(key + 1);
    }
    return nullptr;
}

// A non-empty string value, or null.
inline const char *text_of(yyjson_val *v, size_t *len) {
    if (!yyjson_is_str(v)) return nullptr;
    size_t n = unsafe_yyjson_get_len(v);
    if (n == 0) return nullptr;
    *len = n;
    return unsafe_yyjson_get_str(v);
}

// An integer as a signed 64-bit value; an unsigned one above 2^63-1 wraps.
inline long long int_bits(yyjson_val *v) {
    return static_cast<long long>(unsafe_yyjson_get_uint(v));
}

long long num_val(yyjson_val *v, long long dflt) {
    if (yyjson_is_int(v)) return int_bits(v);
    if (yyjson_is_real(v)) {
        // A little inside the 64-bit range, so the conversion is defined;
        // NaN fails both comparisons.
        double r = unsafe_yyjson_get_real(v);
        if (r >= -9.2e18 && r < 9.2e18) return static_cast<long long>(r);
    }
    return dflt;
}

long long num_of(yyjson_val *o, const char *k, long long dflt) {
    return num_val(member(o, k), dflt);
}

// A fresh copy of a non-empty string member, or null (also when the copy
// cannot be allocated).
char *str_of(yyjson_val *o, const char *k) {
    size_t n = 0;
    const char *s = text_of(member(o, k), &n);
    return s ? dsmpl_strndup(s, n) : nullptr;
}

inline bool is_true(yyjson_val *o, const char *k) { return yyjson_is_true(member(o, k)); }

// ---------------------------------------------------------------------------
// DSM error codes: what each means to the API that answered it.

// The APIs whose codes 400 and up have meanings of their own. `other` is any
// API but those two; `any` is every API.
enum class api_kind : unsigned char { auth, task, other, any };

api_kind kind_of(const char *api_name) {
    if (api_name && strcmp(api_name, "SYNO.API.Auth") == 0) return api_kind::auth;
    if (api_name && strcmp(api_name, "SYNO.DownloadStation.Task") == 0) return api_kind::task;
    return api_kind::other;
}

constexpr const char k_syno_fmt[] = "SYNO error %d (%s)";
constexpr const char k_two_step_fmt[] =
    "2FA required: SYNO.API.Auth answered %d (%s); give the current code as OtpCode";

// One meaning of a code. A null `text` leaves the caller's message as it is;
// `fmt` takes the code and the text.
struct syno_row {
    int code;
    api_kind api;
    int status;
    const char *text;
    const char *fmt = k_syno_fmt;
};

// The first row of the code whose API matches counts; a code without a row
// is PROTOCOL with the generic text.
constexpr syno_row k_syno[] = {
    {100, api_kind::any, RTPLG_E_PROTOCOL, "Unknown error"},
    {101, api_kind::any, RTPLG_E_PROTOCOL, "No parameter of API, method or version"},
    {102, api_kind::any, RTPLG_E_PROTOCOL, "The requested API does not exist"},
    {103, api_kind::any, RTPLG_E_PROTOCOL, "The requested method does not exist"},
    {104, api_kind::any, RTPLG_E_PROTOCOL,
     "The requested version does not support the functionality"},
    {105, api_kind::any, RTPLG_E_AUTH, "The logged in session does not have permission"},
    {106, api_kind::any, RTPLG_E_AUTH, "Session timeout"},
    {107, api_kind::any, RTPLG_E_AUTH, "Session interrupted by duplicate login"},
    {108, api_kind::any, RTPLG_E_PROTOCOL, "Failed to upload the file"},
    {119, api_kind::any, RTPLG_E_AUTH, "SID not found"},

    {400, api_kind::auth, RTPLG_E_AUTH, nullptr},
    {400, api_kind::task, RTPLG_E_PROTOCOL, nullptr},
    {400, api_kind::other, RTPLG_E_NOTFOUND, nullptr},
    {401, api_kind::auth, RTPLG_E_AUTH, nullptr},
    {401, api_kind::task, RTPLG_E_RATE, "Max number of tasks reached"},
    {401, api_kind::other, RTPLG_E_AUTH, nullptr},
    {402, api_kind::auth, RTPLG_E_AUTH, nullptr},
    {402, api_kind::task, RTPLG_E_AUTH, "Destination denied"},
    {402, api_kind::other, RTPLG_E_RATE, nullptr},
    {403, api_kind::auth, RTPLG_E_AUTH, "2-step verification code required", k_two_step_fmt},
    {403, api_kind::task, RTPLG_E_NOTFOUND, "Destination does not exist"},
    {403, api_kind::other, RTPLG_E_AUTH, nullptr},
    {404, api_kind::auth, RTPLG_E_AUTH, "Failed to authenticate 2-step verification code",
     k_two_step_fmt},
    {404, api_kind::task, RTPLG_E_NOTFOUND, "Invalid task id"},
    {404, api_kind::other, RTPLG_E_AUTH, nullptr},
    {405, api_kind::auth, RTPLG_E_PROTOCOL, nullptr},
    {405, api_kind::task, RTPLG_E_PROTOCOL, nullptr},
    {405, api_kind::other, RTPLG_E_AUTH, nullptr},
    {406, api_kind::auth, RTPLG_E_AUTH, "2-step verification must be set up for this account"},
    {406, api_kind::task, RTPLG_E_CONFIG, "No default destination"},
    {406, api_kind::other, RTPLG_E_AUTH, nullptr},
    {407, api_kind::auth, RTPLG_E_RATE, "Blocked IP source"},
    {407, api_kind::task, RTPLG_E_PROTOCOL, nullptr},
    {407, api_kind::other, RTPLG_E_AUTH, nullptr},
    {408, api_kind::auth, RTPLG_E_AUTH, "Expired password cannot be changed"},
    {408, api_kind::task, RTPLG_E_NOTFOUND, "File does not exist"},
    {408, api_kind::any, RTPLG_E_NOTFOUND, "No such file or directory"},
    {409, api_kind::auth, RTPLG_E_AUTH, "Password expired"},
    {409, api_kind::any, RTPLG_E_PROTOCOL, "Non-supported file system"},
    {410, api_kind::auth, RTPLG_E_AUTH, "Password must be changed"},
    {410, api_kind::any, RTPLG_E_PROTOCOL,
     "Failed to connect internet-based file system (e.g., CIFS)"},
    {411, api_kind::any, RTPLG_E_PROTOCOL, "Read-only file system"},
    {412, api_kind::any, RTPLG_E_PROTOCOL, "Filename too long in the non-encrypted file system"},
    {413, api_kind::any, RTPLG_E_PROTOCOL, "Filename too long in the encrypted file system"},
    {414, api_kind::any, RTPLG_E_PROTOCOL, "File already exists"},
    {415, api_kind::any, RTPLG_E_PROTOCOL, "Disk quota exceeded"},
    {416, api_kind::any, RTPLG_E_PROTOCOL, "No space left on device"},
    {417, api_kind::any, RTPLG_E_PROTOCOL, "Input/output error"},
    {418, api_kind::any, RTPLG_E_PROTOCOL, "Illegal name or path"},
    {419, api_kind::any, RTPLG_E_PROTOCOL, "Illegal file name"},
    {420, api_kind::any, RTPLG_E_PROTOCOL, "Illegal file name on FAT file system"},
    {421, api_kind::any, RTPLG_E_PROTOCOL, "Device or resource busy"},
    {599, api_kind::any, RTPLG_E_NOTFOUND, "No such task of the file operation"},
};

constexpr syno_row k_syno_unknown = {0, api_kind::any, RTPLG_E_PROTOCOL, "Synology error"};

const syno_row &syno_lookup(int code, api_kind k) {
    for (const syno_row &r : k_syno)
        if (r.code == code && (r.api == k || r.api == api_kind::any)) return r;
    return k_syno_unknown;
}

// ---------------------------------------------------------------------------
// The path set of a list: open addressing with linear probing over a 32-bit
// hash of the path bytes. A slot keeps the hash beside the record's number
// + 1 (0 when empty), so the set grows without hashing again and a probe
// compares path bytes only where the hashes are equal.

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

// Whether the slot's path is `path`. A written list compares the path's JSON
// literal (in `lit`) with the one in the document: the escaping is one to
// one, and a literal ends at its closing quote, so equal leading bytes are
// the whole literal.
bool same_path(const dsmpl_items *it, size_t idx, const char *path) {
    if (!it->doc) return strcmp(it->v[idx].path, path) == 0;
    const size_t at = it->at[idx];
    return at <= it->doc->n && it->lit.n <= it->doc->n - at &&
           memcmp(it->doc->p + at, it->lit.p, it->lit.n) == 0;
}

bool has_path(const dsmpl_items *it, const char *path, uint32_t h) {
    if (it->hcap == 0) return false;
    const size_t mask = it->hcap - 1;
    for (size_t i = h & mask; it->h[i].ref != 0; i = (i + 1) & mask)
        if (it->h[i].hash == h && same_path(it, it->h[i].ref - 1, path)) return true;
    return false;
}

void set_put(dsmpl_path_slot *t, size_t cap, dsmpl_path_slot e) {
    const size_t mask = cap - 1;
    size_t i = e.hash & mask;
    while (t[i].ref != 0) i = (i + 1) & mask;
    t[i] = e;
}

// The set grown to `nh` slots (128 times a power of two, above hcap); the
// old table stays in place when the new one cannot be allocated.
int set_grow(dsmpl_items *it, size_t nh) {
    if (nh > SIZE_MAX / sizeof(dsmpl_path_slot)) return -1;
    auto *t = static_cast<dsmpl_path_slot *>(calloc(nh, sizeof(dsmpl_path_slot)));
    if (!t) return -1;
    for (size_t i = 0; i < it->hcap; ++i)
        if (it->h[i].ref != 0) set_put(t, nh, it->h[i]);
    free(it->h);
    it->h = t;
    it->hcap = nh;
    return 0;
}

// Grows the array `*p` of `*cap` elements of `size` bytes to `nc` elements.
int grow_array(void **p, size_t *cap, size_t nc, size_t size) {
    if (nc > SIZE_MAX / size) return -1;
    void *t = realloc(*p, nc * size);
    if (!t) return -1;
    *p = t;
    *cap = nc;
    return 0;
}

// Grows the records to `nc`: `v`, or for a written list the literals'
// offsets in `at`.
int records_grow(dsmpl_items *it, size_t nc) {
    return it->doc ? grow_array(reinterpret_cast<void **>(&it->at), &it->cap, nc, sizeof(size_t))
                   : grow_array(reinterpret_cast<void **>(&it->v), &it->cap, nc,
                                sizeof(dsmpl_item));
}

// Room for one more record (the records double from 64), and the set stays
// at most half full once it is in.
int make_room(dsmpl_items *it) {
    if (it->n == it->cap && records_grow(it, it->cap ? it->cap * 2 : 64)) return -1;
    if (it->hcap < 2 * it->n + 2) return set_grow(it, it->hcap ? it->hcap * 2 : 128);
    return 0;
}

// ---------------------------------------------------------------------------
// The text store of a list: the path and name of every record live in a
// chain of blocks that are freed together. A block starts with the pointer
// to the one before; blocks double from 4 KiB up to 1 MiB, and a text larger
// than that gets a block of its own size.

constexpr size_t k_block_first = 4096;
constexpr size_t k_block_max = 1u << 20;

// Room for `n` bytes in the newest block, or null when a new block cannot
// be allocated.
char *text_room(dsmpl_items *it, size_t n) {
    if (it->text_left < n) {
        const size_t want = it->text_size ? it->text_size * 2 : k_block_first;
        size_t size = want < k_block_max ? want : k_block_max;
        if (n > size - sizeof(char *)) size = n + sizeof(char *);
        char *b = static_cast<char *>(malloc(size));
        if (!b) return nullptr;
        memcpy(b, &it->text, sizeof(char *));
        it->text = b;
        it->text_size = size;
        it->text_left = size - sizeof(char *);
    }
    char *at = it->text + it->text_size - it->text_left;
    it->text_left -= n;
    return at;
}

// A NUL-terminated copy of s[0, n) in the text store.
char *text_copy(dsmpl_items *it, const char *s, size_t n) {
    char *t = text_room(it, n + 1);
    if (!t) return nullptr;
    memcpy(t, s, n);
    t[n] = '\0';
    return t;
}

void texts_free(dsmpl_items *it) {
    for (char *b = it->text; b;) {
        char *prev;
        memcpy(&prev, b, sizeof prev);
        free(b);
        b = prev;
    }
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

// ---------------------------------------------------------------------------
// The items document.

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

// Writes `,"folder":...,"size":N,"mtime_ms":M,"id":` into `out`; returns its
// length.
size_t mid_piece(char (&out)[k_mid_max], int is_dir, long long size, long long mtime_ms) {
    char *w = out;
    const std::string_view flags = is_dir ? k_rec_dir : k_rec_file;
    memcpy(w, flags.data(), flags.size());
    w += flags.size();
    w = std::to_chars(w, w + 20, size).ptr;
    memcpy(w, k_rec_mtime.data(), k_rec_mtime.size());
    w += k_rec_mtime.size();
    w = std::to_chars(w, w + 20, mtime_ms).ptr;
    memcpy(w, k_rec_id.data(), k_rec_id.size());
    w += k_rec_id.size();
    return static_cast<size_t>(w - out);
}

// What ends every record of a document: the parent id and the fixed members.
int record_tail(dsmpl_buf *tail, const char *parent) {
    return add(tail, k_rec_parent) || dsmpl_buf_json_str(tail, parent && *parent ? parent : nullptr) ||
                   add(tail, k_rec_tail)
               ? -1
               : 0;
}

inline char *put_at(char *w, std::string_view s) {
    memcpy(w, s.data(), s.size());
    return w + s.size();
}

// One record of the items document for the name `name` (`name_n` bytes).
// `lit` is the JSON literal of the path, which the record repeats as its id;
// `*lit_at` receives the offset of its first copy. A name that needs no
// escape (nearly all) gives a record whose size is known: it is written
// after one growth.
int write_record(dsmpl_buf *b, bool first, const char *name, size_t name_n,
                 const dsmpl_buf &lit, int is_dir, long long size, long long mtime_ms,
                 const dsmpl_buf &tail, size_t *lit_at) {
    char mid[k_mid_max];
    const size_t mid_n = mid_piece(mid, is_dir, size, mtime_ms);
    const std::string_view open = first ? k_rec_first : k_rec_next;
    if (dsmpl_json_plain_len(name, name_n) == name_n) {
        const size_t need =
            open.size() + name_n + 2 + k_rec_path.size() + 2 * lit.n + mid_n + tail.n;
        if (dsmpl_buf_reserve(b, need)) return -1;
        char *w = put_at(b->p + b->n, open);
        *w++ = '"';
        w = put_at(w, {name, name_n});
        *w++ = '"';
        w = put_at(w, k_rec_path);
        *lit_at = static_cast<size_t>(w - b->p);
        w = put_at(w, {lit.p, lit.n});
        w = put_at(w, {mid, mid_n});
        w = put_at(w, {lit.p, lit.n});
        w = put_at(w, {tail.p, tail.n});
        b->n = static_cast<size_t>(w - b->p);
        *w = '\0';
        return 0;
    }
    if (add(b, open) || dsmpl_buf_json_strn(b, name, name_n) || add(b, k_rec_path)) return -1;
    *lit_at = b->n;
    return add(b, lit) || dsmpl_buf_add(b, mid, mid_n) || add(b, lit) || add(b, tail) ? -1 : 0;
}

// The record of an entry in a written list: into the document, with the
// offset of its path literal kept for the path set.
int write_entry(dsmpl_items *acc, const dsmpl_buf &name, const dsmpl_item &rec) {
    size_t at = 0;
    if ((acc->n == 0 && record_tail(&acc->tail, acc->parent)) ||
        write_record(acc->doc, acc->n == 0, name.p, name.n, acc->lit, rec.is_dir, rec.size,
                     rec.mtime_ms, acc->tail, &at))
        return -1;
    acc->at[acc->n] = at;
    return 0;
}

// The record of an entry in a kept list, with copies of its texts.
int keep_entry(dsmpl_items *acc, const dsmpl_buf &name, const char *src, size_t len,
               dsmpl_item rec) {
    if (!(rec.name = text_copy(acc, name.p, name.n)) || !(rec.path = text_copy(acc, src, len)))
        return -1;
    acc->v[acc->n] = rec;
    return 0;
}

// Adds the record of one entry whose path text is `src` (`len` bytes): the
// first record of a path wins, and an entry whose path is not an absolute
// FileStation path (a control byte in a name, a relative path) is left out,
// so one odd file never breaks its folder. The display name is cleaned into
// `scratch` (reused across the entries of a page); a kept record copies it
// out with its exact length, a written list writes it into the document.
int add_entry(dsmpl_items *acc, yyjson_val *entry, const char *src, size_t len,
              dsmpl_buf *scratch, char *msg, size_t mn) {
    // A NUL is a control byte: the path check refuses a path holding one.
    if (!dsmpl_path_ok_utf8(src, len)) return 0;
    const uint32_t h = path_hash(src, len);
    // A written list looks the path up by its literal, which it writes next.
    if (acc->doc) {
        acc->lit.n = 0;
        if (dsmpl_buf_json_strn(&acc->lit, src, len) != 0) {
            put(msg, mn, k_oom);
            return RTPLG_E_PROTOCOL;
        }
    }
    if (has_path(acc, src, h)) return 0;
    if (acc->n >= k_max_items) {
        dsmpl_say(msg, mn, "folder has more than %u items", static_cast<unsigned>(k_max_items));
        return RTPLG_E_PROTOCOL;
    }
    // The name is read straight from the document: it is only an input to
    // the cleaner, which copies what it keeps.
    size_t nlen = 0;
    const char *name = text_of(field(entry, "name"), &nlen);
    const char *fallback = dsmpl_basename(src);
    if (*fallback == '\0') fallback = "item";
    scratch->n = 0;
    dsmpl_item rec{};
    entry_numbers(entry, &rec.size, &rec.mtime_ms);
    rec.is_dir = yyjson_is_true(field(entry, "isdir")) ? 1 : 0;
    // Losing an entry to a failed copy would report an incomplete list. A
    // failure after a text copy leaves that copy unused in the store; one
    // inside a written record fails the whole document.
    if (dsmpl_name_clean_utf8(scratch, name, fallback) != 0 || !scratch->p ||
        make_room(acc) != 0 ||
        (acc->doc ? write_entry(acc, *scratch, rec) : keep_entry(acc, *scratch, src, len, rec))) {
        put(msg, mn, k_oom);
        return RTPLG_E_PROTOCOL;
    }
    set_put(acc->h, acc->hcap, {h, static_cast<uint32_t>(acc->n + 1)});
    ++acc->n;
    return 0;
}

struct buf_free_guard {
    dsmpl_buf *b;
    ~buf_free_guard() { dsmpl_buf_free(b); }
};

// ---------------------------------------------------------------------------
// API-info answer.

// A fresh copy of the API's path (null when the API is absent, has no
// non-empty path, or the copy fails) and its highest version.
char *api_desc(yyjson_val *root, const char *api, int *maxv) {
    yyjson_val *e = member(root, api);
    if (maxv) *maxv = static_cast<int>(static_cast<uint32_t>(num_of(e, "maxVersion", 0)));
    return str_of(e, "path");
}

// Whether the API is listed with a usable path (tells a failed copy from an
// absent API).
bool api_listed(yyjson_val *root, const char *api) {
    size_t n = 0;
    return text_of(member(member(root, api), "path"), &n) != nullptr;
}

// The characters of a session id: ASCII digits and letters and , - . : _
constexpr bool sid_byte_ok(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           c == ',' || c == '-' || c == '.' || c == ':' || c == '_';
}

constexpr size_t k_sid_max = 256;

// Appends a task id (a non-empty string; anything else is passed over),
// after a comma unless it is the first.
int take_id(yyjson_val *v, dsmpl_buf *ids, size_t *first_n, char *msg, size_t mn) {
    size_t n = 0;
    const char *id = text_of(v, &n);
    if (!id) return 0;
    const size_t from = ids->n;
    if ((*first_n && dsmpl_buf_add(ids, ",", 1) != 0) || dsmpl_buf_json_str(ids, id) != 0) {
        put(msg, mn, k_oom);
        return RTPLG_E_PROTOCOL;
    }
    if (!*first_n) *first_n = ids->n - from;
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Envelope and status mapping.

yyjson_doc *dsmpl_read_own(char *body, size_t len) {
    if (!body) return nullptr;
    return yyjson_read_opts(body, len, YYJSON_READ_INSITU, nullptr, nullptr);
}

int dsmpl_envelope_judge(yyjson_doc *doc, yyjson_val **data, int *err_code, char *msg,
                         size_t mn) {
    if (data) *data = nullptr;
    if (err_code) *err_code = 0;
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        put(msg, mn, "the answer is not a JSON object");
        return RTPLG_E_PROTOCOL;
    }
    // The code is read before success is judged: a successful answer that
    // carries an error object reports its code too. Its low 32 bits count.
    yyjson_val *c = member(member(root, "error"), "code");
    const int code = yyjson_is_int(c) ? static_cast<int>(static_cast<uint32_t>(int_bits(c))) : 0;
    if (err_code) *err_code = code;
    if (is_true(root, "success")) {
        if (data) *data = member(root, "data");
        return 0;
    }
    // Our own rule: positive results are DSM codes and negative ones are
    // statuses, so a negative (or zero) error.code counts as no code at all.
    if (err_code && code > 0) return code;
    put(msg, mn, "the answer says success:false with no error code");
    return RTPLG_E_PROTOCOL;
}

int dsmpl_parse_envelope(const char *body, size_t len, yyjson_doc **doc, yyjson_val **data,
                         int *err_code, char *msg, size_t mn) {
    if (doc) *doc = nullptr;
    if (data) *data = nullptr;
    dsmpl_doc d(read_json(body, len));
    yyjson_val *got = nullptr;
    const int e = dsmpl_envelope_judge(d.get(), &got, err_code, msg, mn);
    // `data` points into the document: it is handed out only with it.
    if (e == 0 && doc) {
        if (data) *data = got;
        *doc = d.release();
    }
    return e;
}

int dsmpl_map_status(long long code, int not_found_code) {
    if (code >= 200 && code <= 299) return RTPLG_OK;
    if (code == 401 || code == 403) return RTPLG_E_AUTH;
    if (code == 404 || code == 410) return not_found_code;
    if (code == 429) return RTPLG_E_RATE;
    if (code >= 500) return RTPLG_E_NETWORK;
    if (code == 0 || code == 408) return RTPLG_E_NETWORK;
    return RTPLG_E_PROTOCOL;
}

int dsmpl_map_syno(int code, const char *api_name, char *msg, size_t mn) {
    const syno_row &r = syno_lookup(code, kind_of(api_name));
    if (r.text) dsmpl_say(msg, mn, r.fmt, code, r.text);
    return r.status;
}

// ---------------------------------------------------------------------------
// List pages and item records.

int dsmpl_parse_list_page(const char *body, size_t len, const char *key, dsmpl_items *acc,
                          size_t *page_n, long long *total, char *msg, size_t mn) {
    if (page_n) *page_n = 0;
    if (total) *total = -1;
    dsmpl_doc d(read_json(body, len));
    return dsmpl_parse_list_doc(d.get(), key, acc, page_n, total, msg, mn);
}

int dsmpl_parse_list_doc(yyjson_doc *doc, const char *key, dsmpl_items *acc, size_t *page_n,
                         long long *total, char *msg, size_t mn) {
    size_t n_unused = 0;
    long long t_unused = -1;
    size_t &pn = page_n ? *page_n : n_unused;
    long long &tot = total ? *total : t_unused;
    pn = 0;
    tot = -1;

    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        put(msg, mn, "the list answer is not a JSON object");
        return RTPLG_E_PROTOCOL;
    }
    if (!is_true(root, "success")) {
        put(msg, mn, "the list answer is not a success envelope");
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
        if (int st = add_entry(acc, el, path, len, &scratch, msg, mn)) return st;
    }
    return 0;
}

int dsmpl_items_json(dsmpl_buf *b, const dsmpl_items *it, const char *parent) {
    // Every record ends with the same parent id and fixed tail, and repeats
    // its path literal as the id: each is encoded once and appended.
    dsmpl_buf tail{}, lit{};
    const buf_free_guard tail_guard{&tail}, lit_guard{&lit};
    if (add(b, k_doc_open) || (it->n > 0 && record_tail(&tail, parent))) return -1;
    for (size_t i = 0; i < it->n; ++i) {
        const dsmpl_item *e = &it->v[i];
        size_t at = 0;
        lit.n = 0;
        if (dsmpl_buf_json_str(&lit, e->path) ||
            write_record(b, i == 0, e->name, strlen(e->name), lit, e->is_dir, e->size,
                         e->mtime_ms, tail, &at))
            return -1;
    }
    return add(b, k_doc_close) ? -1 : 0;
}

int dsmpl_items_open(dsmpl_items *it, dsmpl_buf *doc, const char *parent) {
    it->doc = doc;
    it->parent = parent;
    return add(doc, k_doc_open) ? -1 : 0;
}

int dsmpl_items_close(dsmpl_items *it) { return add(it->doc, k_doc_close) ? -1 : 0; }

void dsmpl_items_expect(dsmpl_items *it, long long total) {
    if (total <= static_cast<long long>(it->n)) return;
    const size_t want = total < static_cast<long long>(k_max_items) ? static_cast<size_t>(total)
                                                                   : k_max_items;
    size_t nc = it->cap ? it->cap : 64;
    while (nc < want) nc *= 2;
    if (nc > it->cap) (void)records_grow(it, nc);
    size_t nh = it->hcap ? it->hcap : 128;
    while (nh < 2 * want + 2) nh *= 2;
    if (nh > it->hcap) (void)set_grow(it, nh);
}

void dsmpl_items_free(dsmpl_items *it) {
    texts_free(it);
    free(it->v);
    free(it->at);
    free(it->h);
    dsmpl_buf_free(&it->tail);
    dsmpl_buf_free(&it->lit);
    *it = dsmpl_items{};
}

// ---------------------------------------------------------------------------
// API-info, login and task-create answers.

int dsmpl_parse_apis(const char *body, size_t len, dsmpl_apis *out, char *msg, size_t mn) {
    *out = dsmpl_apis{};
    dsmpl_doc d(read_json(body, len));
    yyjson_val *root = yyjson_doc_get_root(d.get());
    if (!yyjson_is_obj(root)) {
        put(msg, mn, "the api-info answer is not a JSON object");
        return RTPLG_E_PROTOCOL;
    }
    // The success flag is the caller's business; the table is `data` when
    // that is an object, else the root itself.
    yyjson_val *data = member(root, "data");
    yyjson_val *table = yyjson_is_obj(data) ? data : root;
    out->auth_path = api_desc(table, "SYNO.API.Auth", &out->auth_max);
    out->fs_list_path = api_desc(table, "SYNO.FileStation.List", &out->fs_list_max);
    out->fs_dl_path = api_desc(table, "SYNO.FileStation.Download", &out->fs_dl_max);
    out->task_path = api_desc(table, "SYNO.DownloadStation.Task", &out->task_max);

    // FileStation.Download and DownloadStation.Task are optional (both come
    // with packages a NAS may lack): absent, they read as null path and
    // version 0. A listed path that could not be copied still fails.
    bool ok = out->auth_path && out->fs_list_path;
    if (!out->fs_dl_path) {
        out->fs_dl_max = 0;
        if (api_listed(table, "SYNO.FileStation.Download")) ok = false;
    }
    if (!out->task_path) {
        out->task_max = 0;
        if (api_listed(table, "SYNO.DownloadStation.Task")) ok = false;
    }
    if (!ok) {
        dsmpl_apis_free(out);
        put(msg, mn,
            "the api-info answer has no SYNO.API.Auth / FileStation.List / DownloadStation.Task");
        return RTPLG_E_PROTOCOL;
    }
    return 0;
}

void dsmpl_apis_free(dsmpl_apis *a) {
    free(a->auth_path);
    free(a->fs_list_path);
    free(a->fs_dl_path);
    free(a->task_path);
    *a = dsmpl_apis{};
}

int dsmpl_parse_login(const char *body, size_t len, char **sid, char *msg, size_t mn) {
    *sid = nullptr;
    dsmpl_doc d(read_json(body, len));
    yyjson_val *root = yyjson_doc_get_root(d.get());
    if (!yyjson_is_obj(root)) {
        put(msg, mn, "the login answer is not a JSON object");
        return RTPLG_E_PROTOCOL;
    }
    if (!is_true(root, "success")) {
        put(msg, mn, "the login answer is not a success envelope");
        return RTPLG_E_PROTOCOL;
    }
    size_t n = 0;
    const char *s = text_of(member(member(root, "data"), "sid"), &n);
    dsmpl_text copy(s ? dsmpl_strndup(s, n) : nullptr);
    d.reset();
    if (!copy) {
        put(msg, mn, "the login answer has no sid");
        return RTPLG_E_PROTOCOL;
    }
    // Characters first, over every byte of the string (an escaped NUL is a
    // byte like any other), then the length.
    const unsigned char *u = reinterpret_cast<const unsigned char *>(copy.get());
    for (size_t i = 0; i < n; ++i) {
        if (!sid_byte_ok(u[i])) {
            put(msg, mn, "the login returned a malformed sid");
            return RTPLG_E_PROTOCOL;
        }
    }
    if (n > k_sid_max) {
        put(msg, mn, "the login returned an oversized sid");
        return RTPLG_E_PROTOCOL;
    }
    *sid = copy.release();
    return 0;
}

int dsmpl_parse_task_ids(yyjson_val *data, dsmpl_buf *ids, size_t *first_n, char *msg,
                         size_t mn) {
    *first_n = 0;
    // The ids of `tasks` when that is an array, else the one `id`.
    yyjson_val *tasks = member(data, "tasks");
    if (!yyjson_is_arr(tasks)) return take_id(member(data, "id"), ids, first_n, msg, mn);
    size_t idx, max;
    yyjson_val *el;
    yyjson_arr_foreach(tasks, idx, max, el) {
        if (int st = take_id(member(el, "id"), ids, first_n, msg, mn)) return st;
    }
    return 0;
}
