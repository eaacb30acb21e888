// dsmpl_util.cpp - the growable buffer and its encoders, input checks and
// display names, secret masking, settings parsing and the HTTP exchange.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "dsmpl_internal.h"

namespace {

constexpr size_t kTopBit = ~(~size_t{0} >> 1);

// Makes room for `extra` more bytes plus the terminator. The block grows from
// 256 by doubling; a candidate that reached 2^63 refuses to double again. On
// failure the buffer keeps its block, length and content.
[[nodiscard]] int reserve(dsmpl_buf *b, size_t extra) {
    if (extra > ~size_t{0} - 1 - b->n) return -1;
    const size_t need = b->n + extra + 1;
    if (need <= b->cap) return 0;
    size_t c = b->cap ? b->cap : 256;
    while (c < need) {
        if (c & kTopBit) return -1;
        c *= 2;
    }
    char *np = static_cast<char *>(realloc(b->p, c));
    if (!np) return -1;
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
        v['\t'] = 1;
        v['\n'] = 1;
        v['\r'] = 1;
        v['"'] = 1;
        v['\\'] = 1;
    }
};
constexpr json_class_table kJson;

// RFC 3986 unreserved bytes.
struct unreserved_table {
    bool v[256];
    constexpr unreserved_table() : v() {
        for (int c = '0'; c <= '9'; ++c) v[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) v[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) v[c] = true;
        v['-'] = v['.'] = v['_'] = v['~'] = true;
    }
};
constexpr unreserved_table kUnreserved;

// A newly allocated percent-encoded copy of `s`; null for null input or when
// memory ran out.
char *quendrel_percent_encode(const char *s) {
    if (!s) return nullptr;
    size_t len = 0;
    for (const unsigned char *q = reinterpret_cast<const unsigned char *>(s); *q; ++q) {
        const size_t w = kUnreserved.v[*q] ? 1 : 3;
        if (len > ~size_t{0} - 1 - w) return nullptr;
        len += w;
    }
    char *out = static_cast<char *>(malloc(len + 1));
    if (!out) return nullptr;
    char *o = out;
    for (const unsigned char *q = reinterpret_cast<const unsigned char *>(s); *q; ++q) {
        if (kUnreserved.v[*q]) {
            *o++ = static_cast<char>(*q);
        } else {
            *o++ = '%';
            *o++ = kHexUpper[*q >> 4];
            *o++ = kHexUpper[*q & 0x0F];
        }
    }
    *o = '\0';
    return out;
}

inline uint32_t time_of() { return static_cast<uint32_t>(time(nullptr)); }

} // namespace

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
    free(heap);
    return rc;
}

int dsmpl_buf_json_str(dsmpl_buf *b, const char *s) {
    if (!s) return dsmpl_buf_add(b, "null", 4);
    if (dsmpl_buf_add(b, "\"", 1) != 0) return -1;
    const unsigned char *run = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *q = run;
    for (;; ++q) {
        const unsigned char c = *q;
        if (c == 0) break;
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
    dsmpl_text enc(quendrel_percent_encode(val ? val : ""));
    if (!enc) return -1;
    const char sep = (b->p && memchr(b->p, '?', b->n)) ? '&' : '?';
    const size_t kn = strlen(key);
    const size_t vn = strlen(enc.get());
    // One reserve for the whole pair: the capacity reached is the same as
    // with piecewise appends, and a failure leaves the buffer untouched.
    if (kn > ~size_t{0} - 2 - vn) return -1;
    if (reserve(b, 2 + kn + vn) != 0) return -1;
    put(b, &sep, 1);
    put(b, key, kn);
    put(b, "=", 1);
    put(b, enc.get(), vn);
    return 0;
}

int dsmpl_buf_addq(dsmpl_buf *b, const char *val) {
    dsmpl_text enc(quendrel_percent_encode(val ? val : ""));
    if (!enc) return -1;
    return dsmpl_buf_adds(b, enc.get());
}

void dsmpl_buf_free(dsmpl_buf *b) {
    free(b->p);
    b->p = nullptr;
    b->n = 0;
    b->cap = 0;
}

char *dsmpl_strdup(const char *s) {
    if (!s) return nullptr;
    return dsmpl_strndup(s, strlen(s));
}

char *dsmpl_strndup(const char *s, size_t n) {
    if (!s || n == ~size_t{0}) return nullptr;
    char *d = static_cast<char *>(malloc(n + 1));
    if (!d) return nullptr;
    if (n) memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

// ---------------------------------------------------------------------------
// Input checks and names.

int dsmpl_utf8_ok(const char *s, size_t n) {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;
    while (i < n) {
        const unsigned char c = u[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t v, min;
        if (c >= 0xC0 && c <= 0xDF) {
            len = 2;
            v = c & 0x1F;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            v = c & 0x0F;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF7) {
            len = 4;
            v = c & 0x07;
            min = 0x10000;
        } else {
            return 0;
        }
        if (len > n - i) return 0;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char t = u[i + k];
            if (t < 0x80 || t > 0xBF) return 0;
            v = (v << 6) | (t & 0x3F);
        }
        if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
        i += len;
    }
    return 1;
}

int dsmpl_path_ok(const char *p) {
    if (!p || p[0] != '/') return 0;
    const size_t len = strnlen(p, 2049);
    if (len > 2048) return 0;
    if (!dsmpl_utf8_ok(p, len)) return 0;
    if (p[1] == '/') return 0;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7F) return 0;
    }
    // Components sit between slashes; p[0] is the first slash.
    size_t start = 1;
    for (size_t i = 1; i <= len; ++i) {
        if (i == len || p[i] == '/') {
            const size_t cn = i - start;
            if ((cn == 1 && p[start] == '.') || (cn == 2 && p[start] == '.' && p[start + 1] == '.'))
                return 0;
            start = i + 1;
        }
    }
    if (len > 1 && p[len - 1] == '/') return 0;
    return 1;
}

const char *dsmpl_basename(const char *p) {
    if (!p) return "";
    const char *s = strrchr(p, '/');
    return s ? s + 1 : p;
}

int dsmpl_name_clean(dsmpl_buf *out, const char *name, const char *fallback) {
    size_t len = name ? strnlen(name, 1025) : 0;
    const bool usable = name && len >= 1 && len <= 1024 && dsmpl_utf8_ok(name, len) &&
                        strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
    if (!usable) {
        const char *f = (fallback && *fallback) ? fallback : "item";
        return dsmpl_buf_adds(out, f);
    }
    // Each '/' grows by two bytes. Reserving the whole cleaned name at once
    // reaches the same capacity as appending it byte by byte.
    size_t total = len;
    for (size_t i = 0; i < len; ++i)
        if (name[i] == '/') total += 2;
    size_t room = total;
    int rc = 0;
    if (reserve(out, total) != 0) {
        // Keep what a byte-by-byte append would have kept: the bytes that
        // fit without growing.
        rc = -1;
        room = out->cap ? out->cap - 1 - out->n : 0;
        if (!out->p) return -1;
    }
    char *o = out->p + out->n;
    char *const end = o + room;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(name);
    for (size_t i = 0; i < len && o < end; ++i) {
        const unsigned char c = u[i];
        if (c == '/') {
            static constexpr unsigned char kSlash[3] = {0xE2, 0x88, 0x95};
            for (int k = 0; k < 3 && o < end; ++k) *o++ = static_cast<char>(kSlash[k]);
        } else if (c < 0x20 || c == 0x7F) {
            *o++ = '_';
        } else {
            // Copy the run up to the next byte that needs a replacement.
            size_t j = i + 1;
            while (j < len && u[j] != '/' && u[j] >= 0x20 && u[j] != 0x7F) ++j;
            size_t m = j - i;
            if (m > static_cast<size_t>(end - o)) m = static_cast<size_t>(end - o);
            memcpy(o, name + i, m);
            o += m;
            i = j - 1;
        }
    }
    out->n = static_cast<size_t>(o - out->p);
    out->p[out->n] = '\0';
    return rc;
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
