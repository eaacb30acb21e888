// dsmpl_buf.cpp - the growable buffer and its encoders: appends, formatted
// appends, JSON string literals and percent-encoded query values; the
// message writers (dsmpl_say, dsmpl_oom) and the text copies.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "dsmpl_bytes.h"
#include "dsmpl_internal.h"

using namespace dsmpl_bytes;

namespace {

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
inline void append_reserved(dsmpl_buf *b, const void *s, size_t n) {
    if (n) memcpy(b->p + b->n, s, n);
    b->n += n;
    b->p[b->n] = '\0';
}

// The number of leading bytes of s[0, n) that a JSON string takes unchanged:
// eight bytes at a time, then byte by byte from the word that holds the
// first byte to escape. (A sixteen-byte tier in the compiler's vector types
// saved 4% of the listing's instructions and no time that a paired run
// could tell from noise.)
size_t json_plain_prefix(const unsigned char *s, size_t n) {
    size_t i = 0;
    for (; n - i >= 8; i += 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        if (json_special_byte(w)) break;
    }
    while (i < n && kJson.v[s[i]] == json_plain) ++i;
    return i;
}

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
void percent_write(char *o, const unsigned char *s) {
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

} // namespace

void dsmpl_say(char *msg, size_t mn, const char *fmt, ...) {
    if (!msg || mn == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, mn, fmt, ap);
    va_end(ap);
}

int dsmpl_oom(char *msg, size_t mn, int status) {
    dsmpl_say(msg, mn, "out of memory");
    return status;
}

int dsmpl_buf_add(dsmpl_buf *b, const void *s, size_t n) {
    if (reserve(b, n) != 0) return -1;
    append_reserved(b, s, n);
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
        if (k == json_plain) continue;
        if (q > run && dsmpl_buf_add(b, run, static_cast<size_t>(q - run)) != 0) return -1;
        char esc[6];
        size_t en;
        if (k == json_short) {
            esc[0] = '\\';
            esc[1] = json_short_escape(c);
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
    append_reserved(b, &sep, 1);
    append_reserved(b, key, kn);
    append_reserved(b, "=", 1);
    percent_write(b->p + b->n, v);
    b->n += vn;
    b->p[b->n] = '\0';
    return 0;
}

int dsmpl_buf_addq(dsmpl_buf *b, const char *val) {
    const auto *v = reinterpret_cast<const unsigned char *>(val ? val : "");
    const size_t vn = percent_len(v);
    if (vn == kMaxSize || reserve(b, vn) != 0) return -1;
    percent_write(b->p + b->n, v);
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
