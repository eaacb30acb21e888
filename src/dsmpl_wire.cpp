// dsmpl_wire.cpp - reading DSM answers: the envelope and the mapping of HTTP
// statuses and DSM error codes, list pages into item records and the items
// document, and the API-info, login and task-create answers.
//
// Reading rules shared by every parser here: a body is parsed strictly with
// yyjson's default options (flags 0, default allocator, exactly `len` bytes,
// never modified); members are found by exact key, and only the first member
// of a name counts; an "integer" is a JSON number without fraction or exponent;
// an empty string counts as an absent member; "true" is the literal only.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <string_view>

#include "dsmpl_internal.h"

namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// Messages.

void say(char *msg, size_t mn, const char *fmt, ...) DSMPL_PRINTF(3, 4);

void say(char *msg, size_t mn, const char *fmt, ...) {
    if (!msg || mn == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, mn, fmt, ap);
    va_end(ap);
}

void put(char *msg, size_t mn, const char *text) { say(msg, mn, "%s", text); }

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
// DSM error texts and the mapping of DSM codes.

constexpr const char k_auth_api[] = "SYNO.API.Auth";
constexpr const char k_task_api[] = "SYNO.DownloadStation.Task";

enum api_kind : int { api_auth = 0, api_ds = 1, api_other = 2 };

api_kind kind_of(const char *api_name) {
    if (api_name && strcmp(api_name, k_auth_api) == 0) return api_auth;
    if (api_name && strcmp(api_name, k_task_api) == 0) return api_ds;
    return api_other;
}

const char *syno_text_for(int code, api_kind k) {
    // Codes 400 to 408 mean different things to different APIs. Combinations
    // that never produce a message fall through to the generic text.
    switch (code) {
    case 401:
        if (k == api_ds) return "Max number of tasks reached";
        break;
    case 402:
        if (k == api_ds) return "Destination denied";
        break;
    case 403:
        if (k == api_auth) return "2-step verification code required";
        if (k == api_ds) return "Destination does not exist";
        break;
    case 404:
        if (k == api_auth) return "Failed to authenticate 2-step verification code";
        if (k == api_ds) return "Invalid task id";
        break;
    case 406:
        if (k == api_ds) return "No default destination";
        break;
    case 408:
        return k == api_ds ? "File does not exist" : "No such file or directory";
    default:
        break;
    }
    switch (code) {
    case 100: return "Unknown error";
    case 101: return "No parameter of API, method or version";
    case 102: return "The requested API does not exist";
    case 103: return "The requested method does not exist";
    case 104: return "The requested version does not support the functionality";
    case 105: return "The logged in session does not have permission";
    case 106: return "Session timeout";
    case 107: return "Session interrupted by duplicate login";
    case 108: return "Failed to upload the file";
    case 119: return "SID not found";
    case 409: return "Non-supported file system";
    case 410: return "Failed to connect internet-based file system (e.g., CIFS)";
    case 411: return "Read-only file system";
    case 412: return "Filename too long in the non-encrypted file system";
    case 413: return "Filename too long in the encrypted file system";
    case 414: return "File already exists";
    case 415: return "Disk quota exceeded";
    case 416: return "No space left on device";
    case 417: return "Input/output error";
    case 418: return "Illegal name or path";
    case 419: return "Illegal file name";
    case 420: return "Illegal file name on FAT file system";
    case 421: return "Device or resource busy";
    case 599: return "No such task of the file operation";
    default: return "Synology error";
    }
}

const char *syno_text(int code, const char *api_name) {
    return syno_text_for(code, kind_of(api_name));
}

// Codes 400 to 407: the status per API, and which message (if any) is written.
enum class note : unsigned char { none, code, two_step };
struct syno_row {
    int status;
    note msg;
};
constexpr syno_row k_4xx[8][3] = {
    // SYNO.API.Auth                SYNO.DownloadStation.Task        any other API
    {{RTPLG_E_AUTH, note::none}, {RTPLG_E_PROTOCOL, note::none}, {RTPLG_E_NOTFOUND, note::none}},
    {{RTPLG_E_AUTH, note::none}, {RTPLG_E_RATE, note::code}, {RTPLG_E_AUTH, note::none}},
    {{RTPLG_E_AUTH, note::none}, {RTPLG_E_AUTH, note::code}, {RTPLG_E_RATE, note::none}},
    {{RTPLG_E_AUTH, note::two_step}, {RTPLG_E_NOTFOUND, note::code}, {RTPLG_E_AUTH, note::none}},
    {{RTPLG_E_AUTH, note::two_step}, {RTPLG_E_NOTFOUND, note::code}, {RTPLG_E_AUTH, note::none}},
    {{RTPLG_E_PROTOCOL, note::none}, {RTPLG_E_PROTOCOL, note::none}, {RTPLG_E_AUTH, note::none}},
    {{RTPLG_E_PROTOCOL, note::none}, {RTPLG_E_CONFIG, note::code}, {RTPLG_E_AUTH, note::none}},
    {{RTPLG_E_PROTOCOL, note::none}, {RTPLG_E_PROTOCOL, note::none}, {RTPLG_E_AUTH, note::none}},
};

constexpr const char k_syno_fmt[] = "SYNO error %d (%s)";

// ---------------------------------------------------------------------------
// The path set of a list: FNV-1a over the path bytes, open addressing with
// linear probing; a slot holds a record index + 1, 0 when empty.

constexpr size_t k_max_items = 100000;
// Entries (and records, when the set is rebuilt) handled per batch.
constexpr size_t k_batch = 16;

constexpr uint64_t k_fnv_basis = 0xCBF29CE484222325ull;
constexpr uint64_t k_fnv_prime = 0x100000001B3ull;

inline uint64_t fnv_more(uint64_t h, const unsigned char *s) {
    for (; *s; ++s) h = (h ^ *s) * k_fnv_prime;
    return h;
}

uint64_t path_hash(const char *p) {
    return fnv_more(k_fnv_basis, reinterpret_cast<const unsigned char *>(p));
}

// path_hash of `n` texts. Each byte costs a multiply that waits for the one
// before, so four texts are run side by side while all four have bytes left
// (paths in one folder have similar lengths); each then finishes alone, and
// those four independent finishes still overlap in the processor.
void path_hash_n(const char *const *p, uint64_t *out, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const unsigned char *a = reinterpret_cast<const unsigned char *>(p[i]);
        const unsigned char *b = reinterpret_cast<const unsigned char *>(p[i + 1]);
        const unsigned char *c = reinterpret_cast<const unsigned char *>(p[i + 2]);
        const unsigned char *d = reinterpret_cast<const unsigned char *>(p[i + 3]);
        uint64_t ha = k_fnv_basis, hb = k_fnv_basis, hc = k_fnv_basis, hd = k_fnv_basis;
        while (*a && *b && *c && *d) {
            ha = (ha ^ *a++) * k_fnv_prime;
            hb = (hb ^ *b++) * k_fnv_prime;
            hc = (hc ^ *c++) * k_fnv_prime;
            hd = (hd ^ *d++) * k_fnv_prime;
        }
        out[i] = fnv_more(ha, a);
        out[i + 1] = fnv_more(hb, b);
        out[i + 2] = fnv_more(hc, c);
        out[i + 3] = fnv_more(hd, d);
    }
    for (; i < n; ++i) out[i] = path_hash(p[i]);
}

bool has_path(const dsmpl_items *it, const char *path, uint64_t h) {
    const size_t mask = it->hcap - 1;
    for (size_t i = h & mask; it->h[i] != 0; i = (i + 1) & mask) {
        if (strcmp(it->v[it->h[i] - 1].path, path) == 0) return true;
    }
    return false;
}

void set_put(dsmpl_items *it, size_t idx, uint64_t h) {
    const size_t mask = it->hcap - 1;
    size_t i = h & mask;
    while (it->h[i] != 0) i = (i + 1) & mask;
    it->h[i] = idx + 1;
}

// The hashes of the records a page call added, so that rebuilding the set
// during that call need not hash those paths again: hash of record `from + i`
// at `h[i]`. Without it (no room for it) every path is hashed anew.
struct known_hashes {
    const uint64_t *h;
    size_t from;
};

// One doubling of the set (128 slots to start); the old table stays in place
// when the new one cannot be allocated.
int set_grow(dsmpl_items *it, known_hashes known) {
    const size_t nh = it->hcap ? it->hcap * 2 : 128;
    if (nh < it->hcap || nh > SIZE_MAX / sizeof(size_t)) return -1;
    size_t *t = static_cast<size_t *>(malloc(nh * sizeof(size_t)));
    if (!t) return -1;
    memset(t, 0, nh * sizeof(size_t));
    free(it->h);
    it->h = t;
    it->hcap = nh;
    // In index order, a batch at a time: the hashes first, with the slots
    // they land on fetched ahead.
    const size_t mask = nh - 1;
    const size_t cached = known.h ? known.from : it->n;
    for (size_t i = 0; i < it->n; i += k_batch) {
        const size_t m = it->n - i < k_batch ? it->n - i : k_batch;
        uint64_t hs[k_batch];
        if (i >= cached) {
            memcpy(hs, known.h + (i - cached), m * sizeof(uint64_t));
        } else {
            const char *ps[k_batch];
            for (size_t j = 0; j < m; ++j) ps[j] = it->v[i + j].path;
            path_hash_n(ps, hs, m);
        }
        for (size_t j = 0; j < m; ++j) __builtin_prefetch(&t[hs[j] & mask], 1);
        for (size_t j = 0; j < m; ++j) set_put(it, i + j, hs[j]);
    }
    return 0;
}

// One array element waiting in a batch: its non-empty string `path` (null
// when it has none, or is no object) and that path's hash.
struct ahead {
    yyjson_val *el;
    const char *path;
    size_t len;
    uint64_t h;
};

// Room for one more record: `v` doubles from 64, and the set stays at most
// half full.
int make_room(dsmpl_items *it, known_hashes known) {
    if (it->n == it->cap) {
        const size_t nc = it->cap ? it->cap * 2 : 64;
        if (nc < it->cap || nc > SIZE_MAX / sizeof(dsmpl_item)) return -1;
        void *t = realloc(it->v, nc * sizeof(dsmpl_item));
        if (!t) return -1;
        it->v = static_cast<dsmpl_item *>(t);
        it->cap = nc;
    }
    if (it->hcap < 2 * it->n + 2) return set_grow(it, known);
    return 0;
}

void item_free(dsmpl_item *e) {
    free(e->path);
    free(e->name);
    *e = dsmpl_item{};
}

// Builds one record from an entry object; takes ownership of `path`. The
// display name is cleaned into `scratch` (reused across the entries of a page)
// and copied out with its exact length.
int fill_entry(yyjson_val *entry, char *path, dsmpl_buf *scratch, dsmpl_item *out, char *msg,
               size_t mn) {
    dsmpl_text p(path);
    if (!dsmpl_path_ok(p.get())) {
        put(msg, mn, "an entry path is not an absolute FileStation path");
        return -1;
    }
    long long size = -1;
    long long mtime_ms = -1;
    yyjson_val *extra = field(entry, "additional");
    if (yyjson_is_obj(extra)) {
        size = num_val(field(extra, "size"), -1);
        if (size < 0) size = -1;
        yyjson_val *t = field(extra, "time");
        if (yyjson_is_obj(t) && yyjson_obj_size(t) > 0) {
            yyjson_val *m = field(t, "mtime");
            double v = 0.0;
            bool have = true;
            if (yyjson_is_real(m)) {
                v = unsafe_yyjson_get_real(m);
            } else if (yyjson_is_int(m)) {
                v = static_cast<double>(int_bits(m));
            } else {
                have = false;
            }
            // Up to 4.1e9 s (December 2099); the product stays far inside
            // the 64-bit range.
            if (have && v > 0.0 && v < 4100000000.0) mtime_ms = static_cast<long long>(v * 1000.0);
        }
    }
    // The name is read straight from the document: it is only an input to the
    // cleaner, which copies what it keeps.
    size_t nlen = 0;
    const char *name = text_of(field(entry, "name"), &nlen);
    const char *fallback = dsmpl_basename(p.get());
    if (*fallback == '\0') fallback = "item";
    scratch->n = 0;
    if (scratch->p) scratch->p[0] = '\0';
    char *nm = nullptr;
    if (dsmpl_name_clean(scratch, name, fallback) != 0 || !scratch->p ||
        !(nm = dsmpl_strndup(scratch->p, scratch->n))) {
        put(msg, mn, k_oom);
        return -1;
    }
    out->path = p.release();
    out->name = nm;
    out->size = size;
    out->mtime_ms = mtime_ms;
    out->is_dir = yyjson_is_true(field(entry, "isdir")) ? 1 : 0;
    return 0;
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
// The parent piece and the tail of a record whose parent id is null.
constexpr std::string_view k_rec_tail_noparent =
    ",\"parent_id\":null,\"title\":null,\"year\":null,\"type\":null,\"media_type\":null,"
    "\"container\":null,\"imdb\":null,\"tmdb\":null,\"available\":false}"sv;
static_assert(k_rec_tail_noparent.size() == k_rec_parent.size() + 4 + k_rec_tail.size());
static_assert(k_rec_tail_noparent.starts_with(k_rec_parent));
static_assert(k_rec_tail_noparent.ends_with(k_rec_tail));

// Longest middle piece: the file flags, two 20-character integers, the
// mtime key and the id key.
constexpr size_t k_mid_max = k_rec_file.size() + 20 + k_rec_mtime.size() + 20 + k_rec_id.size();

// dsmpl_buf_add for the document writer: when the block already has room
// for the bytes and the terminator (so the buffer would not grow) they are
// copied in place here; otherwise the buffer's own append grows it.
inline int append(dsmpl_buf *b, const void *s, size_t n) {
    if (b->p && b->cap - b->n > n) {
        memcpy(b->p + b->n, s, n);
        b->n += n;
        b->p[b->n] = '\0';
        return 0;
    }
    return dsmpl_buf_add(b, s, n);
}

inline int add(dsmpl_buf *b, std::string_view s) { return append(b, s.data(), s.size()); }

// Writes `,"folder":...,"size":N,"mtime_ms":M,"id":` into `out`; returns its
// length.
size_t mid_piece(char (&out)[k_mid_max], const dsmpl_item *e) {
    char *w = out;
    const std::string_view flags = e->is_dir ? k_rec_dir : k_rec_file;
    memcpy(w, flags.data(), flags.size());
    w += flags.size();
    w = std::to_chars(w, w + 20, e->size).ptr;
    memcpy(w, k_rec_mtime.data(), k_rec_mtime.size());
    w += k_rec_mtime.size();
    w = std::to_chars(w, w + 20, e->mtime_ms).ptr;
    memcpy(w, k_rec_id.data(), k_rec_id.size());
    w += k_rec_id.size();
    return static_cast<size_t>(w - out);
}

// A record up to and including its `"id":` value.
int record_head(dsmpl_buf *b, const dsmpl_item *e, std::string_view lead) {
    char mid[k_mid_max];
    const size_t mn = mid_piece(mid, e);
    if (add(b, lead) || dsmpl_buf_json_str(b, e->name) || add(b, k_rec_path)) return -1;
    const size_t from = b->n;
    if (dsmpl_buf_json_str(b, e->path)) return -1;
    const size_t len = b->n - from;
    if (append(b, mid, mn)) return -1;
    // The id is the path again: when the block holds it without growing, the
    // literal just written is copied (the same bytes the writer would make,
    // and no reallocation can move the source); otherwise it is written anew.
    if (b->cap - b->n > len) return append(b, b->p + from, len);
    return dsmpl_buf_json_str(b, e->path);
}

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

} // namespace

// ---------------------------------------------------------------------------
// Envelope and status mapping.

int dsmpl_parse_envelope(const char *body, size_t len, yyjson_doc **doc, yyjson_val **data,
                         int *err_code, char *msg, size_t mn) {
    if (doc) *doc = nullptr;
    if (data) *data = nullptr;
    if (err_code) *err_code = 0;
    dsmpl_doc d(read_json(body, len));
    yyjson_val *root = yyjson_doc_get_root(d.get());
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
        // `data` points into the document: it is handed out only with it.
        if (doc) {
            if (data) *data = member(root, "data");
            *doc = d.release();
        }
        return 0;
    }
    // Our own rule: positive results are DSM codes and negative ones are
    // statuses, so a negative (or zero) error.code counts as no code at all.
    if (err_code && code > 0) return code;
    put(msg, mn, "the answer says success:false with no error code");
    return RTPLG_E_PROTOCOL;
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
    const api_kind k = kind_of(api_name);
    if (code == 408 && k != api_auth) {
        say(msg, mn, k_syno_fmt, code, syno_text(code, api_name));
        return RTPLG_E_NOTFOUND;
    }
    if (code == 599) {
        say(msg, mn, k_syno_fmt, code, syno_text(code, api_name));
        return RTPLG_E_NOTFOUND;
    }
    if (code >= 400 && code <= 407) {
        const syno_row &r = k_4xx[code - 400][k];
        switch (r.msg) {
        case note::none:
            break;
        case note::code:
            say(msg, mn, k_syno_fmt, code, syno_text(code, api_name));
            break;
        case note::two_step:
            say(msg, mn,
                "2FA required: SYNO.API.Auth answered %d (%s); otp_code is not supported in v1",
                code, syno_text(code, api_name));
            break;
        }
        return r.status;
    }
    say(msg, mn, k_syno_fmt, code, syno_text(code, api_name));
    switch (code) {
    case 105:
    case 106:
    case 107:
    case 119:
        return RTPLG_E_AUTH;
    default:
        return RTPLG_E_PROTOCOL;
    }
}

// ---------------------------------------------------------------------------
// List pages and item records.

int dsmpl_parse_list_page(const char *body, size_t len, const char *key, const char *parent,
                          dsmpl_items *acc, size_t *page_n, long long *total, char *msg,
                          size_t mn) {
    (void)parent; // the parent id enters only the items document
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
        say(msg, mn, "the list answer has no %s array", key ? key : "");
        return RTPLG_E_PROTOCOL;
    }
    tot = num_of(data, "total", -1);

    dsmpl_buf scratch{};
    struct scratch_free {
        dsmpl_buf *b;
        ~scratch_free() { dsmpl_buf_free(b); }
    } scratch_guard{&scratch};

    // Entries are taken in small batches: their path hashes come first and
    // the set slots (and the records they name) where probing will start are
    // fetched ahead, so the cache misses of a long list overlap instead of
    // stalling one entry at a time. Each entry is then handled in order
    // exactly as on its own.
    // The hashes of the records this call adds (one element adds at most
    // one), for rebuilds of the set on the way; optional.
    const size_t first = acc->n;
    const size_t count = yyjson_arr_size(arr);
    std::unique_ptr<uint64_t, dsmpl_free_deleter> hashes(
        count > 0 && count <= SIZE_MAX / sizeof(uint64_t)
            ? static_cast<uint64_t *>(malloc(count * sizeof(uint64_t)))
            : nullptr);
    yyjson_arr_iter iter = yyjson_arr_iter_with(arr);
    ahead batch[k_batch];
    for (;;) {
        size_t nb = 0;
        const char *ps[k_batch];
        for (yyjson_val *el; nb < k_batch && (el = yyjson_arr_iter_next(&iter)); ++nb) {
            ahead &a = batch[nb];
            a.el = el;
            a.path = text_of(field(el, "path"), &a.len);
            ps[nb] = a.path ? a.path : "";
        }
        if (nb == 0) break;
        uint64_t hs[k_batch];
        path_hash_n(ps, hs, nb);
        for (size_t j = 0; j < nb; ++j) batch[j].h = hs[j];
        // Start loading what has_path reads first for each waiting path: its
        // slot, and the record and path text a taken slot refers to. (Kept
        // inline: as a function of its own it would have no visible effect
        // and the compiler would drop the call.)
        if (acc->hcap > 0) {
            const size_t mask = acc->hcap - 1;
            for (size_t j = 0; j < nb; ++j)
                if (batch[j].path) __builtin_prefetch(&acc->h[batch[j].h & mask]);
            size_t taken[k_batch];
            size_t nt = 0;
            for (size_t j = 0; j < nb; ++j) {
                if (!batch[j].path) continue;
                const size_t s = acc->h[batch[j].h & mask];
                if (s == 0) continue;
                __builtin_prefetch(&acc->v[s - 1]);
                taken[nt++] = s - 1;
            }
            for (size_t j = 0; j < nt; ++j) __builtin_prefetch(acc->v[taken[j]].path);
        }
        for (size_t j = 0; j < nb; ++j) {
            const ahead &a = batch[j];
            if (!yyjson_is_obj(a.el)) continue;
            ++pn;
            if (!a.path) continue; // no usable path: skipped
            // A path holding a NUL would be read cut short: it is not one.
            if (memchr(a.path, '\0', a.len)) {
                put(msg, mn, "an entry path is not an absolute FileStation path");
                return RTPLG_E_PROTOCOL;
            }
            // Losing an entry to a failed copy would report an incomplete list.
            char *path = dsmpl_strndup(a.path, a.len);
            if (!path) {
                put(msg, mn, k_oom);
                return RTPLG_E_PROTOCOL;
            }
            if (acc->hcap > 0 && has_path(acc, path, a.h)) {
                free(path); // the first record with a path wins
                continue;
            }
            if (acc->n >= k_max_items) {
                free(path);
                say(msg, mn, "folder has more than %u items", static_cast<unsigned>(k_max_items));
                return RTPLG_E_PROTOCOL;
            }
            dsmpl_item rec{};
            if (fill_entry(a.el, path, &scratch, &rec, msg, mn) != 0) return RTPLG_E_PROTOCOL;
            if (make_room(acc, {hashes.get(), first}) != 0) {
                item_free(&rec);
                put(msg, mn, k_oom);
                return RTPLG_E_PROTOCOL;
            }
            acc->v[acc->n] = rec;
            set_put(acc, acc->n, a.h);
            if (hashes) hashes.get()[acc->n - first] = a.h;
            ++acc->n;
        }
    }
    return 0;
}

int dsmpl_item_json(dsmpl_buf *b, const dsmpl_item *e, const char *parent) {
    if (record_head(b, e, k_rec_first) || add(b, k_rec_parent) ||
        dsmpl_buf_json_str(b, parent && *parent ? parent : nullptr) || add(b, k_rec_tail))
        return -1;
    return 0;
}

int dsmpl_items_json(dsmpl_buf *b, const dsmpl_items *it, const char *parent) {
    if (add(b, k_doc_open)) return -1;
    if (it->n > 0) {
        const bool has_parent = parent && *parent;
        // Every record ends with the same parent id and fixed tail. The first
        // record writes them; later ones copy those bytes in one piece when
        // the block holds them without growing (so the source cannot move),
        // and write them anew otherwise.
        size_t tail_at = 0, tail_len = 0;
        for (size_t i = 0; i < it->n; ++i) {
            if (record_head(b, &it->v[i], i ? k_rec_next : k_rec_first)) return -1;
            if (!has_parent) {
                if (add(b, k_rec_tail_noparent)) return -1;
            } else if (i > 0 && b->cap - b->n > tail_len) {
                if (append(b, b->p + tail_at, tail_len)) return -1;
            } else {
                const size_t from = b->n;
                if (add(b, k_rec_parent) || dsmpl_buf_json_str(b, parent) || add(b, k_rec_tail))
                    return -1;
                if (i == 0) {
                    tail_at = from;
                    tail_len = b->n - from;
                }
            }
        }
    }
    return add(b, k_doc_close) ? -1 : 0;
}

void dsmpl_items_free(dsmpl_items *it) {
    for (size_t i = 0; i < it->n; ++i) item_free(&it->v[i]);
    free(it->v);
    free(it->h);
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

int dsmpl_parse_task_ids(yyjson_val *data, dsmpl_buf *ids, char *msg, size_t mn) {
    constexpr const char no_id[] = "the create answer carries no task id";
    if (!yyjson_is_obj(data) || yyjson_obj_size(data) == 0) {
        put(msg, mn, no_id);
        return RTPLG_E_PROTOCOL;
    }
    size_t n = 0;
    yyjson_val *tasks = yyjson_obj_get(data, "tasks");
    if (yyjson_is_arr(tasks)) {
        size_t written = 0;
        size_t idx, max;
        yyjson_val *el;
        yyjson_arr_foreach(tasks, idx, max, el) {
            const char *id = text_of(member(el, "id"), &n);
            if (!id) continue;
            if ((written > 0 && dsmpl_buf_add(ids, ",", 1) != 0) ||
                dsmpl_buf_json_str(ids, id) != 0) {
                put(msg, mn, k_oom);
                return RTPLG_E_PROTOCOL;
            }
            ++written;
        }
        if (written > 0) return 0;
        put(msg, mn, no_id);
        return RTPLG_E_PROTOCOL;
    }
    const char *id = text_of(yyjson_obj_get(data, "id"), &n);
    if (!id) {
        put(msg, mn, no_id);
        return RTPLG_E_PROTOCOL;
    }
    if (dsmpl_buf_json_str(ids, id) != 0) {
        put(msg, mn, k_oom);
        return RTPLG_E_PROTOCOL;
    }
    return 0;
}
