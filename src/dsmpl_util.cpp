// dsmpl_util.cpp - the growable buffer and its encoders, input checks and
// display names, secret masking, settings parsing and the HTTP exchange.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "dsmpl_internal.h"

namespace {

constexpr size_t kMaxSize = ~size_t{0};
constexpr size_t kTopBit = ~(kMaxSize >> 1);

// Makes room for `extra` more bytes plus the terminator. The block grows from
// 256 by doubling; a candidate that has the top bit of size_t set refuses to
// double again. A buffer that holds secrets moves into a new block and wipes
// the old one, as realloc() would leave it unwiped. On failure the buffer
// keeps its block, length and content.
[[nodiscard]] int reserve(dsmpl_buf *b, size_t extra) {
    if (b->n > kMaxSize - 1 || extra > kMaxSize - 1 - b->n) return -1;
    const size_t need = b->n + extra + 1;
    if (need <= b->cap) return 0;
    size_t c = b->cap ? b->cap : 256;
    while (c < need) {
        if (c & kTopBit) return -1;
        c *= 2;
    }
    char *np;
    if (b->secret && b->p) {
        np = static_cast<char *>(malloc(c));
        if (!np) return -1;
        memcpy(np, b->p, b->n + 1);
        dsmpl_wipe(b->p, b->cap);
        free(b->p);
    } else {
        np = static_cast<char *>(realloc(b->p, c));
        if (!np) return -1;
    }
    b->p = np;
    b->cap = c;
    return 0;
}

// Appends after a successful reserve(): no check, no growth.
inline void put(dsmpl_buf *b, const void *s, size_t n) {
    if (n) memcpy(b->p + b->n, s, n);
    b->n += n;
    b->p[b->n] = '\0';
}

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// JSON string classes: 0 copied as is, 1 a two-byte escape, 2 a \u00XX escape.
struct json_class_table {
    unsigned char v[256];
    constexpr json_class_table() : v() {
        for (int i = 0; i < 0x20; ++i) v[i] = 2;
        v[0x7F] = 2;
        for (unsigned char c : {'\t', '\n', '\r', '"', '\\'}) v[c] = 1;
    }
};
constexpr json_class_table kJson;

// Eight bytes at a time: whether any byte is below 0x20 (NUL included) or is
// 0x7F, and for JSON text also a quote or a backslash. Exact as a yes/no
// answer; the caller finds the byte itself.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
inline uint64_t zero_byte(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
inline uint64_t control_byte(uint64_t w) {
    return ((w - 0x20 * kOnes) & ~w & kHighs) | zero_byte(w ^ (0x7F * kOnes));
}
inline uint64_t json_special_byte(uint64_t w) {
    return control_byte(w) | zero_byte(w ^ ('"' * kOnes)) | zero_byte(w ^ ('\\' * kOnes));
}

// Sixteen bytes at a time, in the compiler's vector types (SSE2, NEON, or
// plain code where the target has neither): whether any is a byte that a
// JSON string escapes.
typedef unsigned char v16 __attribute__((vector_size(16)));
inline bool json_special16(const unsigned char *s) {
    v16 v;
    memcpy(&v, s, 16);
    const auto m = (v < 0x20) | (v == 0x7F) | (v == '"') | (v == '\\');
    uint64_t half[2];
    memcpy(half, &m, 16);
    return (half[0] | half[1]) != 0;
}

// The number of leading bytes of s[0, n) that a JSON string takes unchanged.
size_t json_plain_prefix(const unsigned char *s, size_t n) {
    size_t i = 0;
    for (; n - i >= 16; i += 16)
        if (json_special16(s + i)) break;
    for (; n - i >= 8; i += 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        if (json_special_byte(w)) break;
    }
    while (i < n && kJson.v[s[i]] == 0) ++i;
    return i;
}

// Whether s[0, n) holds a byte below 0x20 or 0x7F.
bool has_control(const unsigned char *s, size_t n) {
    size_t i = 0;
    for (; n - i >= 8; i += 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        if (control_byte(w)) return true;
    }
    for (; i < n; ++i)
        if (s[i] < 0x20 || s[i] == 0x7F) return true;
    return false;
}

// RFC 3986 unreserved bytes.
struct unreserved_table {
    bool v[256];
    constexpr unreserved_table() : v() {
        for (int c = '0'; c <= '9'; ++c) v[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) v[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) v[c] = true;
        for (unsigned char c : {'-', '.', '_', '~'}) v[c] = true;
    }
};
constexpr unreserved_table kUnreserved;

// Display-name bytes: 0 copied, 1 the slash (three bytes), 2 a control byte
// ('_').
struct name_class_table {
    unsigned char v[256];
    constexpr name_class_table() : v() {
        for (int i = 0; i < 0x20; ++i) v[i] = 2;
        v[0x7F] = 2;
        v[static_cast<unsigned char>('/')] = 1;
    }
};
constexpr name_class_table kName;

// The length of the percent-encoded form of `s`, or kMaxSize when it does not
// fit a size_t.
size_t percent_len(const unsigned char *s) {
    size_t len = 0;
    for (; *s; ++s) {
        const size_t w = kUnreserved.v[*s] ? 1 : 3;
        if (len > kMaxSize - 1 - w) return kMaxSize;
        len += w;
    }
    return len;
}

// Writes the percent-encoded form of `s` at `o` (room for percent_len(s)).
void percent_put(char *o, const unsigned char *s) {
    for (; *s; ++s) {
        if (kUnreserved.v[*s]) {
            *o++ = static_cast<char>(*s);
        } else {
            *o++ = '%';
            *o++ = kHexUpper[*s >> 4];
            *o++ = kHexUpper[*s & 0x0F];
        }
    }
}

inline uint32_t time_of() { return static_cast<uint32_t>(time(nullptr)); }


// 1 when `s` starts with `pre`, ASCII letters compared without case.
int ci_prefix(const char *s, const char *pre) {
    for (size_t i = 0; pre[i]; ++i) {
        unsigned char a = static_cast<unsigned char>(s[i]);
        unsigned char b = static_cast<unsigned char>(pre[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + ('a' - 'A'));
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + ('a' - 'A'));
        if (a != b) return 0;
    }
    return 1;
}

} // namespace

void dsmpl_say(char *msg, size_t mn, const char *fmt, ...) {
    if (!msg || mn == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, mn, fmt, ap);
    va_end(ap);
}

// ---------------------------------------------------------------------------
// Growable buffer and encoders.

int dsmpl_buf_add(dsmpl_buf *b, const void *s, size_t n) {
    if (reserve(b, n) != 0) return -1;
    put(b, s, n);
    return 0;
}

int dsmpl_buf_adds(dsmpl_buf *b, const char *s) { return dsmpl_buf_add(b, s, strlen(s)); }

int dsmpl_buf_addf(dsmpl_buf *b, const char *fmt, ...) {
    char area[512];
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int w = vsnprintf(area, sizeof area, fmt, ap);
    va_end(ap);
    if (w < 0) {
        va_end(again);
        return -1;
    }
    if (static_cast<size_t>(w) < sizeof area) {
        va_end(again);
        return dsmpl_buf_add(b, area, static_cast<size_t>(w));
    }
    char *heap = static_cast<char *>(malloc(static_cast<size_t>(w) + 1));
    if (!heap) {
        va_end(again);
        return -1;
    }
    const int w2 = vsnprintf(heap, static_cast<size_t>(w) + 1, fmt, again);
    va_end(again);
    int rc = -1;
    if (w2 == w) rc = dsmpl_buf_add(b, heap, static_cast<size_t>(w));
    if (b->secret) dsmpl_wipe(heap, static_cast<size_t>(w));
    free(heap);
    return rc;
}

int dsmpl_buf_reserve(dsmpl_buf *b, size_t extra) { return reserve(b, extra); }

size_t dsmpl_json_plain_len(const char *s, size_t n) {
    return json_plain_prefix(reinterpret_cast<const unsigned char *>(s), n);
}

int dsmpl_buf_json_str(dsmpl_buf *b, const char *s) {
    if (!s) return dsmpl_buf_add(b, "null", 4);
    return dsmpl_buf_json_strn(b, s, strlen(s));
}

int dsmpl_buf_json_strn(dsmpl_buf *b, const char *s, size_t len) {
    // Most texts need no escape: then the literal is written in one piece,
    // after one growth that reaches the capacity the three appends below
    // would reach. When that growth fails the appends run, so a failure
    // leaves exactly what they leave.
    if (json_plain_prefix(reinterpret_cast<const unsigned char *>(s), len) == len &&
        len <= kMaxSize - 2 && reserve(b, len + 2) == 0) {
        char *o = b->p + b->n;
        o[0] = '"';
        memcpy(o + 1, s, len);
        o[len + 1] = '"';
        b->n += len + 2;
        b->p[b->n] = '\0';
        return 0;
    }
    if (dsmpl_buf_add(b, "\"", 1) != 0) return -1;
    const unsigned char *run = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *q = run;
    for (const unsigned char *const end = run + len; q < end; ++q) {
        const unsigned char c = *q;
        const unsigned char k = kJson.v[c];
        if (k == 0) continue;
        if (q > run && dsmpl_buf_add(b, run, static_cast<size_t>(q - run)) != 0) return -1;
        char esc[6];
        size_t en;
        if (k == 1) {
            esc[0] = '\\';
            esc[1] = c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : static_cast<char>(c);
            en = 2;
        } else {
            memcpy(esc, "\\u00", 4);
            esc[4] = kHexLower[c >> 4];
            esc[5] = kHexLower[c & 0x0F];
            en = 6;
        }
        if (dsmpl_buf_add(b, esc, en) != 0) return -1;
        run = q + 1;
    }
    if (q > run && dsmpl_buf_add(b, run, static_cast<size_t>(q - run)) != 0) return -1;
    return dsmpl_buf_add(b, "\"", 1);
}

int dsmpl_buf_query(dsmpl_buf *b, const char *key, const char *val) {
    const auto *v = reinterpret_cast<const unsigned char *>(val ? val : "");
    const size_t vn = percent_len(v);
    const char sep = (b->p && memchr(b->p, '?', b->n)) ? '&' : '?';
    const size_t kn = strlen(key);
    // One reserve for the whole pair, which is then encoded in place: the
    // capacity reached is the same as with piecewise appends, and a failure
    // leaves the buffer untouched.
    if (vn > kMaxSize - 2 || kn > kMaxSize - 2 - vn) return -1;
    if (reserve(b, 2 + kn + vn) != 0) return -1;
    put(b, &sep, 1);
    put(b, key, kn);
    put(b, "=", 1);
    percent_put(b->p + b->n, v);
    b->n += vn;
    b->p[b->n] = '\0';
    return 0;
}

int dsmpl_buf_addq(dsmpl_buf *b, const char *val) {
    const auto *v = reinterpret_cast<const unsigned char *>(val ? val : "");
    const size_t vn = percent_len(v);
    if (vn == kMaxSize || reserve(b, vn) != 0) return -1;
    percent_put(b->p + b->n, v);
    b->n += vn;
    b->p[b->n] = '\0';
    return 0;
}

void dsmpl_buf_free(dsmpl_buf *b) {
    if (b->secret) dsmpl_wipe(b->p, b->cap);
    free(b->p);
    b->p = nullptr;
    b->n = 0;
    b->cap = 0;
}

void dsmpl_wipe(void *p, size_t n) {
    if (p && n) explicit_bzero(p, n);
}

void dsmpl_free_secret(char *s) {
    if (s) dsmpl_wipe(s, strlen(s));
    free(s);
}

char *dsmpl_strdup(const char *s) {
    if (!s) return nullptr;
    return dsmpl_strndup(s, strlen(s));
}

char *dsmpl_strndup(const char *s, size_t n) {
    if (!s || n == kMaxSize) return nullptr;
    char *d = static_cast<char *>(malloc(n + 1));
    if (!d) return nullptr;
    if (n) memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

// ---------------------------------------------------------------------------
// Input checks and names.

namespace {

// Length of the well-formed UTF-8 sequence at `u`, which has `avail` bytes
// left, or 0 when none starts there.
size_t utf8_seq(const unsigned char *u, size_t avail) {
    const unsigned char c = u[0];
    if (c < 0x80) return 1;
    size_t len;
    uint32_t v, min;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (len > avail) return 0;
    for (size_t k = 1; k < len; ++k) {
        if (u[k] < 0x80 || u[k] > 0xBF) return 0;
        v = (v << 6) | (u[k] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    return len;
}

} // namespace

int dsmpl_utf8_ok(const char *s, size_t n) {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;
    while (i < n) {
        // Plain ASCII eight bytes at a time.
        if (n - i >= 8) {
            uint64_t w;
            memcpy(&w, u + i, 8);
            if ((w & kHighs) == 0) {
                i += 8;
                continue;
            }
        }
        const size_t len = utf8_seq(u + i, n - i);
        if (len == 0) return 0;
        i += len;
    }
    return 1;
}

namespace {

// The rules of dsmpl_path_ok for `len` bytes at `p` (at most 2048, no NUL
// among them, a slash first), but for the UTF-8 check.
int path_rules(const char *p, size_t len) {
    if (p[1] == '/') return 0;
    if (has_control(reinterpret_cast<const unsigned char *>(p), len)) return 0;
    // Every component starts right after a slash (p[0] is one), so a "." or
    // ".." component is a dot after a slash, with one more dot at most, and
    // then a slash or the end.
    const char *const end = p + len;
    for (const char *d = static_cast<const char *>(memchr(p, '.', len)); d;
         d = static_cast<const char *>(memchr(d + 1, '.', static_cast<size_t>(end - d - 1)))) {
        if (d[-1] != '/') continue;
        const char *e = d + 1;
        if (e < end && *e == '.') ++e;
        if (e == end || *e == '/') return 0;
    }
    if (len > 1 && p[len - 1] == '/') return 0;
    return 1;
}

} // namespace

int dsmpl_path_ok(const char *p) {
    if (!p || p[0] != '/') return 0;
    const size_t len = strnlen(p, 2049);
    if (len > 2048) return 0;
    if (!dsmpl_utf8_ok(p, len)) return 0;
    return path_rules(p, len);
}

int dsmpl_path_ok_utf8(const char *p, size_t len) {
    if (!p || len == 0 || p[0] != '/' || len > 2048) return 0;
    return path_rules(p, len);
}

const char *dsmpl_basename(const char *p) {
    if (!p) return "";
    const char *s = strrchr(p, '/');
    return s ? s + 1 : p;
}

namespace {

int name_clean(dsmpl_buf *out, const char *name, const char *fallback, bool utf8_known) {
    const size_t len = name ? strnlen(name, 1025) : 0;
    const bool usable = name && len >= 1 && len <= 1024 &&
                        (utf8_known || dsmpl_utf8_ok(name, len)) && strcmp(name, ".") != 0 &&
                        strcmp(name, "..") != 0;
    if (!usable) {
        const char *f = (fallback && *fallback) ? fallback : "item";
        return dsmpl_buf_adds(out, f);
    }
    const unsigned char *u = reinterpret_cast<const unsigned char *>(name);
    size_t slashes = 0;
    unsigned special = 0;
    // Names rarely hold a byte that is replaced: look for one eight bytes at
    // a time first, and count the slashes only when there is one.
    if (has_control(u, len) || memchr(u, '/', len)) {
        for (size_t i = 0; i < len; ++i) {
            const unsigned k = kName.v[u[i]];
            slashes += k & 1;
            special |= k;
        }
    }
    // Each '/' grows by two bytes. Reserving the whole cleaned name at once
    // reaches the same capacity as appending it byte by byte.
    const size_t total = len + 2 * slashes;
    size_t room = total;
    int rc = 0;
    if (reserve(out, total) != 0) {
        // Keep what a byte-by-byte append would have kept: the bytes that
        // fit without growing.
        rc = -1;
        if (!out->p) return -1;
        room = out->cap - 1 - out->n;
        if (room > total) room = total;
    }
    char *const start = out->p + out->n;
    char *o = start;
    char *const end = o + room;
    if (!special) {
        memcpy(o, name, room);
        o += room;
    } else {
        static constexpr char kSlash[3] = {'\xE2', '\x88', '\x95'};
        for (size_t i = 0; i < len && o < end;) {
            const unsigned k = kName.v[u[i]];
            if (k == 1) {
                for (int b = 0; b < 3 && o < end; ++b) *o++ = kSlash[b];
                ++i;
            } else if (k == 2) {
                *o++ = '_';
                ++i;
            } else {
                // The run up to the next byte that is replaced.
                size_t j = i + 1;
                while (j < len && kName.v[u[j]] == 0) ++j;
                size_t m = j - i;
                if (m > static_cast<size_t>(end - o)) m = static_cast<size_t>(end - o);
                memcpy(o, name + i, m);
                o += m;
                i = j;
            }
        }
    }
    if (o != start) {
        out->n = static_cast<size_t>(o - out->p);
        out->p[out->n] = '\0';
    }
    return rc;
}

} // namespace

int dsmpl_name_clean(dsmpl_buf *out, const char *name, const char *fallback) {
    return name_clean(out, name, fallback, false);
}

int dsmpl_name_clean_utf8(dsmpl_buf *out, const char *name, const char *fallback) {
    return name_clean(out, name, fallback, true);
}

int dsmpl_new_guid(char *out, size_t n) {
    if (!out || n < 37) return 0;
    unsigned char r[16];
    size_t got = 0;
    FILE *f = fopen("/dev/urandom", "rb");
    if (f) {
        got = fread(r, 1, 16, f);
        fclose(f);
    }
    if (got < 16) {
        uint32_t st = time_of() ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out));
        for (int i = 0; i < 16; ++i) {
            st = st * 1103515245u + 12345u;
            r[i] = static_cast<unsigned char>((st >> 16) & 0xFF);
        }
    }
    r[6] = static_cast<unsigned char>((r[6] & 0x0F) | 0x40);
    r[8] = static_cast<unsigned char>((r[8] & 0x3F) | 0x80);
    size_t o = 0;
    for (int i = 0; i < 16; ++i) {
        out[o++] = kHexLower[r[i] >> 4];
        out[o++] = kHexLower[r[i] & 0x0F];
        if (i == 3 || i == 5 || i == 7 || i == 9) out[o++] = '-';
    }
    out[o] = '\0';
    return 1;
}

// ---------------------------------------------------------------------------
// Redaction and scrubbing.

namespace {

// Query keys whose values never leave the library in clear, matched
// without regard to letter case and with %XX escapes in the key decoded.
constexpr const char *kSecretQueryKeys[] = {"_sid",     "passwd", "password", "pw",
                                            "otp_code", "sid",    "device_id"};
constexpr size_t kLongestKey = 9;
constexpr char kMasked[] = "***";

constexpr bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The last `ch` in [s, s + n), or null.
const char *last_of(const char *s, size_t n, char ch) {
    for (size_t i = n; i > 0; --i)
        if (s[i - 1] == ch) return s + i - 1;
    return nullptr;
}

// Bytes that start a query parameter, and bytes that end its value.
constexpr const char kParamStart[] = "?&;#";
constexpr const char kValueEnd[] = "&;#";

// When a secret key and its '=' start `p`: their length as written.
size_t secret_key(const char *p) {
    char key[kLongestKey];
    size_t n = 0;
    const char *q = p;
    while (*q && *q != '=' && !strchr(kParamStart, *q)) {
        unsigned char c = static_cast<unsigned char>(*q);
        const int hi = c == '%' ? hex_value(static_cast<unsigned char>(q[1])) : -1;
        const int lo = hi >= 0 ? hex_value(static_cast<unsigned char>(q[2])) : -1;
        if (lo >= 0) {
            c = static_cast<unsigned char>(hi * 16 + lo);
            q += 3;
        } else {
            ++q;
        }
        if (n == kLongestKey) return 0;
        key[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    if (*q != '=') return 0;
    for (const char *k : kSecretQueryKeys)
        if (strlen(k) == n && memcmp(key, k, n) == 0) return static_cast<size_t>(q + 1 - p);
    return 0;
}

// The end of an authority that starts at `p`.
const char *authority_end(const char *p) { return p + strcspn(p, "/?# \t\r\n"); }

// Builds the masked form of `url` in `b`: the user information of every
// authority (after "//", or at the very start of a text without a scheme)
// removed, and the value of every secret query parameter (after '?', '&',
// ';' or '#') replaced by "***". Stops at the first append that fails, so `b`
// then holds a prefix of the result that never shows a value before its key
// was judged.
void redact_build(dsmpl_buf *b, const char *url) {
    const char *p = url;
    auto skip_user = [](const char *auth) {
        const char *at = last_of(auth, static_cast<size_t>(authority_end(auth) - auth), '@');
        return at ? at + 1 : auth;
    };
    p = skip_user(p);
    while (*p) {
        size_t run = 0;
        while (p[run] && !strchr(kParamStart, p[run]) && !(p[run] == '/' && p[run + 1] == '/'))
            ++run;
        if (dsmpl_buf_add(b, p, run) != 0) return;
        p += run;
        if (!*p) return;
        if (*p == '/') {
            if (dsmpl_buf_add(b, "//", 2) != 0) return;
            p = skip_user(p + 2);
            continue;
        }
        if (dsmpl_buf_add(b, p, 1) != 0) return;
        ++p;
        if (const size_t kl = secret_key(p)) {
            if (dsmpl_buf_add(b, p, kl) != 0 || dsmpl_buf_add(b, kMasked, 3) != 0) return;
            p += kl;
            p += strcspn(p, kValueEnd);
        }
    }
}

// ---- The secrets of the call in progress.
//
// A secret shorter than 4 bytes is not masked: it would turn ordinary words
// of a message into asterisks. Every replacement of a secret therefore
// shortens the text, which lets masking run in place and end.
constexpr size_t kMinSecret = 4;
constexpr int kMaxAdded = 8; // session ids and tokens of one call

// The set of this thread's call. The settings' secrets are borrowed from the
// settings, which outlive the set; secrets added later are copies, wiped when
// the set closes. When a copy cannot be kept the set is marked lost, and
// foreign texts are then not quoted at all.
struct secret_set {
    bool open;
    bool lost;
    const dsmpl_cfg *cfg;
    int n;
    char *added[kMaxAdded];
};
constinit thread_local secret_set t_set{};

// The secrets to mask: the given settings and session id, and the set's.
template <class F>
void each_secret(const dsmpl_cfg *c, const char *sid, F f) {
    auto from = [&](const dsmpl_cfg *k) {
        if (!k) return;
        f(k->password);
        f(k->otp);
        f(k->device_id);
    };
    from(c);
    f(sid);
    if (!t_set.open) return;
    if (t_set.cfg != c) from(t_set.cfg);
    for (int i = 0; i < t_set.n; ++i) f(t_set.added[i]);
}

// The forms in which a text may carry a secret: as it is, percent-encoded
// (either case of hex digits) and escaped as in a JSON string.
enum form { f_plain, f_percent, f_json };

// The byte `c` written in form `f` into `e`; returns its length. In a
// percent or \u escape the hex digits match either case.
size_t encode(unsigned char c, form f, unsigned char e[6]) {
    if (f == f_percent && !kUnreserved.v[c]) {
        e[0] = '%';
        e[1] = static_cast<unsigned char>(kHexUpper[c >> 4]);
        e[2] = static_cast<unsigned char>(kHexUpper[c & 0x0F]);
        return 3;
    }
    if (f == f_json && kJson.v[c] == 1) {
        e[0] = '\\';
        e[1] = c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c;
        return 2;
    }
    if (f == f_json && kJson.v[c] == 2) {
        memcpy(e, "\\u00", 4);
        e[4] = static_cast<unsigned char>(kHexUpper[c >> 4]);
        e[5] = static_cast<unsigned char>(kHexUpper[c & 0x0F]);
        return 6;
    }
    e[0] = c;
    return 1;
}

inline unsigned char upper(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// The length of the occurrence of `sec` in form `f` that starts `t`, or 0.
// The end of `t` inside a secret counts as an occurrence once the part seen
// holds kMinSecret bytes of it (a text cut short by whoever sent it).
size_t occurrence(const unsigned char *t, const unsigned char *sec, form f) {
    size_t o = 0;
    for (size_t i = 0; sec[i]; ++i) {
        unsigned char e[6];
        const size_t k = encode(sec[i], f, e);
        for (size_t j = 0; j < k; ++j) {
            const unsigned char b = t[o + j];
            if (b == '\0') return i >= kMinSecret ? o + j : 0;
            // Only the hex digits of an escape differ by case from `e`.
            if (b != e[j] && !((k == 3 || k == 6) && j >= k - 2 && upper(b) == e[j])) return 0;
        }
        o += k;
    }
    return o;
}

// The longest occurrence of any secret at `t`, or 0.
size_t secret_at(const unsigned char *t, const dsmpl_cfg *c, const char *sid) {
    size_t best = 0;
    each_secret(c, sid, [&](const char *sec) {
        if (!sec || strlen(sec) < kMinSecret) return;
        const auto *u = reinterpret_cast<const unsigned char *>(sec);
        for (form f : {f_plain, f_percent, f_json}) {
            const size_t m = occurrence(t, u, f);
            if (m > best) best = m;
        }
    });
    return best;
}

// The length of the run of overlapping secret occurrences that starts at
// `t`, or 0: an occurrence that begins inside another one is masked with it,
// so that no part of either is left.
size_t masked_run(const unsigned char *t, const dsmpl_cfg *c, const char *sid) {
    size_t end = secret_at(t, c, sid);
    for (size_t i = 1; i < end; ++i) {
        const size_t m = secret_at(t + i, c, sid);
        if (i + m > end) end = i + m;
    }
    return end;
}

// Replaces, in place, every occurrence of a secret in `s` by "***", again
// until none is left (asterisks next to a text may form a secret anew).
void mask_secrets(char *s, const dsmpl_cfg *c, const char *sid) {
    for (bool again = true; again;) {
        again = false;
        auto *u = reinterpret_cast<unsigned char *>(s);
        size_t r = 0, w = 0;
        while (u[r]) {
            const size_t m = masked_run(u + r, c, sid);
            if (m == 0) {
                u[w++] = u[r++];
                continue;
            }
            memcpy(u + w, kMasked, 3); // m > 3: the write stays behind the read
            w += 3;
            r += m;
            again = true;
        }
        u[w] = '\0';
    }
}

// The masked first line of `text` for quoting: every secret of the call
// masked over the whole text (an occurrence is judged on the text itself,
// so a line end or a cut inside it does not matter), then the values of
// secret query parameters, then the cut to the first line of at most 160
// characters with its other bytes replaced.
void quote_masked(const char *text, char *out, size_t n) {
    // Enough of the masked text for one line of 160 characters.
    constexpr size_t kArea = 200;
    char area[kArea];
    const auto *u = reinterpret_cast<const unsigned char *>(text);
    size_t r = 0, w = 0;
    bool line = false;
    while (u[r] && w < kArea - 4) {
        const size_t m = masked_run(u + r, nullptr, nullptr);
        if (m) {
            memcpy(area + w, kMasked, 3);
            w += 3;
            r += m;
            line = true;
            continue;
        }
        const char ch = static_cast<char>(u[r++]);
        const bool eol = ch == '\r' || ch == '\n';
        if (eol && !line) continue; // the lines before the first are skipped
        if (eol) break;
        area[w++] = ch;
        line = true;
    }
    // An authority still open where the area ends is user information up
    // to the cut when its '@' lies beyond: it is dropped from its start.
    if (u[r]) {
        size_t a = w;
        while (a > 0 && !strchr("/?# \t\r\n", area[a - 1])) --a;
        const bool starts = a == 0 || (a >= 2 && area[a - 1] == '/' && area[a - 2] == '/');
        const char *rest = text + r;
        if (starts && memchr(rest, '@', static_cast<size_t>(authority_end(rest) - rest))) w = a;
    }
    area[w] = '\0';
    mask_secrets(area, nullptr, nullptr);
    dsmpl_buf b{};
    redact_build(&b, area);
    dsmpl_body_line(b.p ? b.p : "", out, n);
    dsmpl_wipe(b.p, b.cap);
    dsmpl_buf_free(&b);
    dsmpl_wipe(area, sizeof area);
}

} // namespace

void dsmpl_secrets_end(void) {
    for (int i = 0; i < t_set.n; ++i) dsmpl_free_secret(t_set.added[i]);
    t_set = secret_set{};
}

void dsmpl_secrets_begin(const dsmpl_cfg *c) {
    dsmpl_secrets_end();
    t_set.open = true;
    t_set.cfg = c;
}

void dsmpl_secrets_add(const char *secret) {
    if (!t_set.open || !secret || strlen(secret) < kMinSecret) return;
    bool known = false;
    each_secret(nullptr, nullptr,
                [&](const char *s) { known = known || (s && strcmp(s, secret) == 0); });
    if (known) return;
    char *copy = t_set.n < kMaxAdded ? dsmpl_strdup(secret) : nullptr;
    if (!copy) {
        t_set.lost = true;
        return;
    }
    t_set.added[t_set.n++] = copy;
}

void dsmpl_redact_into(const char *url, char *out, size_t n) {
    if (!out || n == 0) return;
    out[0] = '\0';
    if (!url) return;
    // The secrets first, over the whole URL; then the query values; then
    // the cut. A copy that cannot be made shows nothing.
    const size_t len = strlen(url);
    char *copy = dsmpl_strndup(url, len);
    if (!copy) return;
    mask_secrets(copy, nullptr, nullptr); // shortens it in place
    dsmpl_buf b{};
    redact_build(&b, copy);
    if (b.p) {
        const size_t m = b.n < n - 1 ? b.n : n - 1;
        memcpy(out, b.p, m);
        out[m] = '\0';
    }
    dsmpl_wipe(copy, len);
    free(copy);
    dsmpl_wipe(b.p, b.cap);
    dsmpl_buf_free(&b);
}

void dsmpl_scrub(char *s, const dsmpl_cfg *c, const char *sid) {
    if (s) mask_secrets(s, c, sid);
}

void dsmpl_body_line(const char *body, char *out, size_t n) {
    if (!out || n == 0) return;
    const char *s = body ? body : "";
    while (*s == '\r' || *s == '\n') ++s;
    const size_t lim = n - 1 < 160 ? n - 1 : 160;
    size_t o = 0;
    for (; o < lim && s[o] && s[o] != '\r' && s[o] != '\n'; ++o) {
        const unsigned char c = static_cast<unsigned char>(s[o]);
        out[o] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : ' ';
    }
    while (o > 0 && out[o - 1] == ' ') --o;
    out[o] = '\0';
}

void dsmpl_quote_line(const char *text, char *out, size_t n) {
    if (!out || n == 0) return;
    out[0] = '\0';
    // A secret of this call that could not be kept cannot be masked: then
    // nothing foreign is quoted.
    if (t_set.lost) return;
    quote_masked(text ? text : "", out, n);
}

void dsmpl_utf8_repair(char *s) {
    if (!s) return;
    auto *u = reinterpret_cast<unsigned char *>(s);
    const size_t n = strlen(s);
    size_t r = 0, w = 0;
    while (r < n) {
        const size_t len = utf8_seq(u + r, n - r);
        if (len == 0) {
            ++r;
            continue;
        }
        if (w != r) memmove(u + w, u + r, len);
        w += len;
        r += len;
    }
    u[w] = '\0';
}

// ---------------------------------------------------------------------------
// Settings and base URL.

namespace {

constexpr size_t kMaxSettings = 1048576;
constexpr size_t kMaxUrl = 2048;

constexpr bool is_ws(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The value of `key` as text: a string, an integer's decimal text (written
// into the caller's 32-byte `area`), "true" or "false"; null for anything else
// and for an absent key.
const char *sval(yyjson_val *obj, const char *key, char *area) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    if (yyjson_is_str(v)) return yyjson_get_str(v);
    if (yyjson_is_sint(v)) {
        snprintf(area, 32, "%lld", static_cast<long long>(yyjson_get_sint(v)));
        return area;
    }
    if (yyjson_is_uint(v)) {
        snprintf(area, 32, "%llu", static_cast<unsigned long long>(yyjson_get_uint(v)));
        return area;
    }
    if (yyjson_is_true(v)) return "true";
    if (yyjson_is_false(v)) return "false";
    return nullptr;
}

// A trimmed copy of `s` in *out, or null for null or blank input. -1 when
// memory ran out.
[[nodiscard]] int trimdup(const char *s, char **out) {
    *out = nullptr;
    if (!s) return 0;
    while (is_ws(*s)) ++s;
    size_t n = strlen(s);
    while (n > 0 && is_ws(s[n - 1])) --n;
    if (n == 0) return 0;
    *out = dsmpl_strndup(s, n);
    return *out ? 0 : -1;
}

constexpr char kDefaultDeviceName[] = "quendrel media player";
constexpr size_t kMaxDeviceName = 128;

// A one-time code: 6 to 8 ASCII digits.
bool otp_ok(const char *s) {
    size_t n = 0;
    for (; s[n]; ++n)
        if (!is_digit(static_cast<unsigned char>(s[n]))) return false;
    return n >= 6 && n <= 8;
}

// A device name the NAS can show: at most 128 bytes of UTF-8 without control
// bytes.
bool device_name_ok(const char *s) {
    const size_t n = strlen(s);
    if (n > kMaxDeviceName || !dsmpl_utf8_ok(s, n)) return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char u = static_cast<unsigned char>(s[i]);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

bool truthy(const char *s) {
    return s && (strcmp(s, "1") == 0 || ci_prefix(s, "true") || ci_prefix(s, "yes") ||
                 ci_prefix(s, "on"));
}

// A port of 1 to 5 ASCII digits: its value, which may be 0 or above 65535;
// -1 for anything else.
long port_value(const char *s, size_t n) {
    if (n < 1 || n > 5) return -1;
    long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!is_digit(static_cast<unsigned char>(s[i]))) return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

constexpr bool is_host_char(unsigned char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' ||
           c >= 0x80;
}

// The first byte of [s, e) that is in `set`, or e.
const char *find_any(const char *s, const char *e, const char *set) {
    for (; s < e; ++s)
        if (strchr(set, *s)) return s;
    return e;
}

// 1 when [s, e) starts with `pre`, letters compared without case.
bool ci_starts(const char *s, const char *e, const char *pre) {
    const size_t pn = strlen(pre);
    return static_cast<size_t>(e - s) >= pn && ci_prefix(s, pre);
}

char *norm_url(const char *full_url, const char *port, char *msg, size_t mn);

// A copy of `n` bytes followed by `pad` zero bytes, wiped and freed when it
// goes; `p` is null when memory ran out.
struct secret_copy {
    char *p;
    size_t n;
    secret_copy(const char *s, size_t len, size_t pad)
        : p(len <= kMaxSize - pad ? static_cast<char *>(malloc(len + pad)) : nullptr),
          n(len + pad) {
        if (!p) return;
        memcpy(p, s, len);
        memset(p + len, 0, pad);
    }
    ~secret_copy() {
        dsmpl_wipe(p, n);
        free(p);
    }
    secret_copy(const secret_copy &) = delete;
    secret_copy &operator=(const secret_copy &) = delete;
};

// Builds the base URL from "Host"/"ServerUrl"/"HostName", "Port"/"ServerPort"
// and "UseHttps". 0, or -1 with a message.
int assemble(yyjson_val *root, char **base, char *msg, size_t mn) {
    char area[32];
    char *host_raw = nullptr;
    for (const char *k : {"Host", "ServerUrl", "HostName"}) {
        if (trimdup(sval(root, k, area), &host_raw) != 0) {
            dsmpl_say(msg, mn, "out of memory");
            return -1;
        }
        if (host_raw) break;
    }
    dsmpl_text host(host_raw);
    if (!host) {
        dsmpl_say(msg, mn, "URL (or Host / ServerUrl / HostName) is required");
        return -1;
    }
    char *port_raw = nullptr;
    for (const char *k : {"Port", "ServerPort"}) {
        if (trimdup(sval(root, k, area), &port_raw) != 0) {
            dsmpl_say(msg, mn, "out of memory");
            return -1;
        }
        if (port_raw) break;
    }
    dsmpl_text port(port_raw);
    const bool https = truthy(sval(root, "UseHttps", area));

    dsmpl_buf u{};
    if ((!strstr(host.get(), "://") && dsmpl_buf_adds(&u, https ? "https://" : "http://") != 0) ||
        dsmpl_buf_adds(&u, host.get()) != 0) {
        dsmpl_buf_free(&u);
        dsmpl_say(msg, mn, "out of memory");
        return -1;
    }
    if (port) {
        const long v = port_value(port.get(), strlen(port.get()));
        if (v < 1 || v > 65535) {
            dsmpl_buf_free(&u);
            dsmpl_say(msg, mn, "Port is invalid");
            return -1;
        }
    }
    *base = norm_url(u.p, port ? port.get() : "5000", msg, mn);
    dsmpl_buf_free(&u);
    return *base ? 0 : -1;
}

// The normalised form of `full_url`: scheme "http://" or "https://" in lower
// case ("http://" when none is given), no user information, no trailing
// slashes. With `port`, that port replaces whatever the address carried.
char *norm_url(const char *full_url, const char *port, char *msg, size_t mn) {
    if (!full_url) {
        dsmpl_say(msg, mn, "URL is empty");
        return nullptr;
    }
    const char *s = full_url;
    while (is_ws(*s)) ++s;
    const char *e = s + strlen(s);
    while (e > s && is_ws(e[-1])) --e;
    if (e == s) {
        dsmpl_say(msg, mn, "URL is empty");
        return nullptr;
    }
    if (static_cast<size_t>(e - s) > kMaxUrl) {
        dsmpl_say(msg, mn, "URL is longer than 2048 bytes");
        return nullptr;
    }
    for (const char *q = s; q < e; ++q) {
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c < 0x21 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\') {
            dsmpl_say(msg, mn, "URL contains a space or a control character");
            return nullptr;
        }
    }

    const char *scheme;
    const char *p;
    if (ci_starts(s, e, "http://")) {
        scheme = "http://";
        p = s + 7;
    } else if (ci_starts(s, e, "https://")) {
        scheme = "https://";
        p = s + 8;
    } else {
        for (const char *q = s; q + 3 <= e; ++q) {
            if (q[0] == ':' && q[1] == '/' && q[2] == '/') {
                dsmpl_say(msg, mn, "URL scheme is not http or https");
                return nullptr;
            }
        }
        scheme = "http://";
        p = s;
    }

    const char *aend = find_any(p, e, "/?#");
    const char *at = last_of(p, static_cast<size_t>(aend - p), '@');
    if (at) p = at + 1;
    if (p == aend || *p == ':') {
        dsmpl_say(msg, mn, "URL has no host");
        return nullptr;
    }
    const char *colon = nullptr; // the port's colon, if any
    if (*p == '[') {
        const char *rb = find_any(p, aend, "]");
        if (rb == aend) {
            dsmpl_say(msg, mn, "URL has an unterminated IPv6 literal");
            return nullptr;
        }
        if (rb + 1 < aend) {
            if (rb[1] != ':') {
                dsmpl_say(msg, mn, "URL host is malformed");
                return nullptr;
            }
            colon = rb + 1;
        }
    } else {
        const char *hend = find_any(p, aend, ":");
        for (const char *q = p; q < hend; ++q) {
            if (!is_host_char(static_cast<unsigned char>(*q))) {
                dsmpl_say(msg, mn, "URL host contains an invalid character");
                return nullptr;
            }
        }
        if (hend < aend) colon = hend;
    }
    if (colon) {
        const long v = port_value(colon + 1, static_cast<size_t>(aend - colon - 1));
        if (v < 0) {
            dsmpl_say(msg, mn, "URL port is invalid");
            return nullptr;
        }
        if (v < 1 || v > 65535) {
            dsmpl_say(msg, mn, "URL port is out of range");
            return nullptr;
        }
    }
    if (find_any(aend, e, "?#") < e) {
        dsmpl_say(msg, mn, "URL must not carry a query or a fragment");
        return nullptr;
    }
    if (find_any(aend, e, "@") < e) {
        dsmpl_say(msg, mn, "URL path must not contain '@'");
        return nullptr;
    }
    const char *pend = e;
    while (pend > aend && pend[-1] == '/') --pend;

    const char *hend = port && colon ? colon : aend;
    dsmpl_buf b{};
    if (dsmpl_buf_adds(&b, scheme) != 0 ||
        dsmpl_buf_add(&b, p, static_cast<size_t>(hend - p)) != 0 ||
        (port && (dsmpl_buf_add(&b, ":", 1) != 0 || dsmpl_buf_adds(&b, port) != 0)) ||
        dsmpl_buf_add(&b, aend, static_cast<size_t>(pend - aend)) != 0) {
        dsmpl_buf_free(&b);
        dsmpl_say(msg, mn, "out of memory");
        return nullptr;
    }
    if (b.n > kMaxUrl) { // only a port put in place can make it longer
        dsmpl_buf_free(&b);
        dsmpl_say(msg, mn, "URL is longer than 2048 bytes");
        return nullptr;
    }
    return b.p;
}

} // namespace

char *dsmpl_norm_base(const char *full_url, char *msg, size_t mn) {
    return norm_url(full_url, nullptr, msg, mn);
}

int dsmpl_cfg_parse(const char *settings_json, int creds, dsmpl_cfg *c, char *msg, size_t mn) {
    *c = dsmpl_cfg{};
    if (!settings_json) {
        dsmpl_say(msg, mn, "settings are NULL");
        return RTPLG_E_CONFIG;
    }
    const size_t len = strnlen(settings_json, kMaxSettings + 1);
    if (len > kMaxSettings) {
        dsmpl_say(msg, mn, "settings are larger than 1 MiB");
        return RTPLG_E_CONFIG;
    }
    // The reader works in place in a copy of the settings, so that the only
    // copy of the password it makes is wiped before it is freed.
    secret_copy text(settings_json, len, YYJSON_PADDING_SIZE);
    if (!text.p) {
        dsmpl_say(msg, mn, "out of memory");
        return RTPLG_E_CONFIG;
    }
    dsmpl_doc doc(yyjson_read_opts(text.p, len, YYJSON_READ_INSITU, nullptr, nullptr));
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_obj(root)) {
        dsmpl_say(msg, mn, "settings are not a JSON object");
        return RTPLG_E_CONFIG;
    }

    auto fail = [&](const char *text) {
        if (text) dsmpl_say(msg, mn, "%s", text);
        dsmpl_cfg_free(c);
        return RTPLG_E_CONFIG;
    };
    char area[32];
    const char *rt = sval(root, "RuntimeType", area);
    if (rt && *rt && strcmp(rt, "SYNOLOGY") != 0) return fail("RuntimeType is not SYNOLOGY");

    char *addr_raw = nullptr;
    if (trimdup(sval(root, "FullUrl", area), &addr_raw) != 0) return fail("out of memory");
    if (!addr_raw && trimdup(sval(root, "URL", area), &addr_raw) != 0) return fail("out of memory");
    if (addr_raw) {
        dsmpl_text addr(addr_raw);
        c->base = dsmpl_norm_base(addr.get(), msg, mn);
        if (!c->base) return fail(nullptr);
    } else if (assemble(root, &c->base, msg, mn) != 0) {
        return fail(nullptr);
    }

    if (trimdup(sval(root, "UserName", area), &c->user) != 0) return fail("out of memory");
    const char *pw = sval(root, "Password", area);
    c->password = dsmpl_strdup(pw ? pw : "");
    if (!c->password) return fail("out of memory");
    if (trimdup(sval(root, "ID", area), &c->id) != 0) return fail("out of memory");
    if (creds && !c->user) return fail("UserName is required");

    if (trimdup(sval(root, "OtpCode", area), &c->otp) != 0) return fail("out of memory");
    if (c->otp && !otp_ok(c->otp)) return fail("OtpCode must be 6 to 8 digits");
    if (trimdup(sval(root, "DeviceId", area), &c->device_id) != 0) return fail("out of memory");
    if (trimdup(sval(root, "DeviceName", area), &c->device_name) != 0)
        return fail("out of memory");
    if (c->device_name && !device_name_ok(c->device_name)) return fail("DeviceName is not usable");
    if (!c->device_name && !(c->device_name = dsmpl_strdup(kDefaultDeviceName)))
        return fail("out of memory");

    size_t bl = strlen(c->base);
    if (bl >= 7 && memcmp(c->base + bl - 7, "/webapi", 7) == 0) bl -= 7;
    c->webapi = static_cast<char *>(malloc(bl + 8));
    if (!c->webapi) return fail("out of memory");
    memcpy(c->webapi, c->base, bl);
    memcpy(c->webapi + bl, "/webapi", 8);
    return RTPLG_OK;
}

void dsmpl_cfg_free(dsmpl_cfg *c) {
    if (!c) return;
    free(c->base);
    free(c->webapi);
    free(c->user);
    dsmpl_free_secret(c->password);
    free(c->id);
    dsmpl_free_secret(c->otp);
    dsmpl_free_secret(c->device_id);
    free(c->device_name);
    *c = dsmpl_cfg{};
}

// ---------------------------------------------------------------------------
// HTTP exchange.

namespace {

constexpr size_t kMaxRequestUrl = 8192;
// The largest answer body the library takes: a 500-entry list page is about
// 200 KB, so this only stops a hostile or broken server from making the
// host hold (and parse) an unbounded text.
constexpr size_t kMaxAnswer = size_t{32} << 20;

// Hands a transport's buffer back to the transport.
void release(const quendrel_io *io, char *p) {
    if (!p) return;
    if (io->free_buf)
        io->free_buf(io->ctx, p);
    else
        free(p);
}

} // namespace

int dsmpl_http(const quendrel_io *io, const char *url, const char *body_json, dsmpl_resp *r,
               char *msg, size_t mn) {
    r->code = 0;
    r->body = nullptr;
    r->len = 0;
    if (!io || !io->http_get || !io->http_post) {
        dsmpl_say(msg, mn, "no transport");
        return RTPLG_E_NETWORK;
    }
    if (strnlen(url, kMaxRequestUrl + 1) > kMaxRequestUrl) {
        dsmpl_say(msg, mn, "request URL longer than 8 KiB");
        return RTPLG_E_NETWORK;
    }
    char *body = nullptr;
    char *err = nullptr;
    int64_t code = 0;
    const int rc = body_json ? io->http_post(io->ctx, url, body_json, "application/json", &body,
                                             &code, &err)
                             : io->http_get(io->ctx, url, &body, &code, &err);
    if (rc != 0 || !body) {
        char masked[512];
        char detail[512];
        dsmpl_redact_into(url, masked, sizeof masked);
        dsmpl_quote_line(err ? err : "transport failure", detail, sizeof detail);
        dsmpl_say(msg, mn, "%s %s: %s", body_json ? "POST" : "GET", masked, detail);
        release(io, body);
        release(io, err);
        return RTPLG_E_NETWORK;
    }
    release(io, err);
    const size_t len = strnlen(body, kMaxAnswer + 1);
    if (len > kMaxAnswer) {
        release(io, body);
        dsmpl_say(msg, mn, "the answer is larger than 32 MiB");
        return RTPLG_E_PROTOCOL;
    }
    // The copy carries the padding of a parse in place.
    char *copy = static_cast<char *>(malloc(len + 1 + YYJSON_PADDING_SIZE));
    if (copy) {
        memcpy(copy, body, len);
        memset(copy + len, 0, 1 + YYJSON_PADDING_SIZE);
    }
    release(io, body);
    if (!copy) {
        dsmpl_say(msg, mn, "out of memory");
        return RTPLG_E_PROTOCOL;
    }
    r->body = copy;
    r->len = len;
    r->code = code;
    return RTPLG_OK;
}

void dsmpl_resp_free(dsmpl_resp *r) {
    if (!r) return;
    free(r->body);
    r->code = 0;
    r->body = nullptr;
    r->len = 0;
}
