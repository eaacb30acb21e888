// dsmpl_checks.cpp - input checks and names: UTF-8, FileStation paths,
// display names cleaned for the items document, and new configuration ids.
#include <string.h>

#include "dsmpl_bytes.h"
#include "dsmpl_internal.h"

using namespace dsmpl_bytes;

namespace {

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

// The rules of dsmpl_path_ok for `len` bytes at `p` (at most 2048, a slash
// first). One pass finds control bytes (a NUL among them), bytes of 0x80 and
// above, what a JSON literal escapes and where a component may start with a
// dot; only a path holding high bytes gets the whole UTF-8 check, and only
// one with a slash before a dot the component check. `*plain` tells whether
// the path's JSON literal is the path between quotes.
int path_rules(const char *p, size_t len, bool *plain) {
    if (len > 1 && p[1] == '/') return 0;
    const unsigned found = text_classes(reinterpret_cast<const unsigned char *>(p), len);
    if (found & k_found_control) return 0;
    if ((found & k_found_high) && !dsmpl_utf8_ok(p, len)) return 0;
    if (found & k_found_slash_dot) {
        // Every component starts right after a slash (p[0] is one), so a "."
        // or ".." component is a dot after a slash, with one more dot at
        // most, and then a slash or the end.
        const char *const end = p + len;
        for (const char *d = static_cast<const char *>(memchr(p, '.', len)); d;
             d = static_cast<const char *>(memchr(d + 1, '.', static_cast<size_t>(end - d - 1)))) {
            if (d[-1] != '/') continue;
            const char *e = d + 1;
            if (e < end && *e == '.') ++e;
            if (e == end || *e == '/') return 0;
        }
    }
    if (len > 1 && p[len - 1] == '/') return 0;
    if (plain) *plain = !(found & k_found_quote);
    return 1;
}

} // namespace

int dsmpl_path_ok(const char *p) {
    if (!p) return 0;
    return dsmpl_path_ok_n(p, strnlen(p, 2049));
}

int dsmpl_path_ok_n(const char *p, size_t len, bool *plain) {
    if (!p || len == 0 || p[0] != '/' || len > 2048) return 0;
    return path_rules(p, len, plain);
}

const char *dsmpl_basename(const char *p) {
    if (!p) return "";
    const char *s = strrchr(p, '/');
    return s ? s + 1 : p;
}

namespace {

// How a display name's UTF-8 is treated: checked (a name that is not UTF-8
// is unusable), or repaired (each byte that is not part of a well-formed
// sequence becomes U+FFFD).
enum class name_utf8 { check, repair };

constexpr char k_replacement[3] = {'\xEF', '\xBF', '\xBD'}; // U+FFFD

// The repaired and cleaned name (`len` bytes, not UTF-8) appended to `out`:
// the slower path of the rare name that needs it.
int name_repair(dsmpl_buf *out, const unsigned char *u, size_t len) {
    size_t total = 0;
    for (size_t i = 0; i < len;) {
        if (u[i] < 0x80) {
            total += kName.v[u[i]] == 1 ? 3 : 1;
            ++i;
        } else if (const size_t k = utf8_seq(u + i, len - i)) {
            total += k;
            i += k;
        } else {
            total += sizeof k_replacement;
            ++i;
        }
    }
    if (dsmpl_buf_reserve(out, total) != 0) return -1;
    static constexpr char kSlash[3] = {'\xE2', '\x88', '\x95'};
    char *o = out->p + out->n;
    for (size_t i = 0; i < len;) {
        if (u[i] < 0x80) {
            const unsigned k = kName.v[u[i]];
            if (k == 1) {
                memcpy(o, kSlash, 3);
                o += 3;
            } else {
                *o++ = k == 2 ? '_' : static_cast<char>(u[i]);
            }
            ++i;
        } else if (const size_t k = utf8_seq(u + i, len - i)) {
            memcpy(o, u + i, k);
            o += k;
            i += k;
        } else {
            memcpy(o, k_replacement, sizeof k_replacement);
            o += sizeof k_replacement;
            ++i;
        }
    }
    out->n = static_cast<size_t>(o - out->p);
    out->p[out->n] = '\0';
    return 0;
}

// `len` is the name's length up to its first NUL, at most 1025 (0 without
// a name). An unusable name gives `fallback`, or without one the last
// component of `path` (`path_n` bytes), and "item" where that is empty.
int name_clean(dsmpl_buf *out, const char *name, size_t len, const char *fallback,
               const char *path, size_t path_n, name_utf8 mode) {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(name);
    const unsigned found = len ? text_classes(u, len) : 0;
    const bool bad_utf8 = (found & k_found_high) && !dsmpl_utf8_ok(name, len);
    const bool usable = name && len >= 1 && len <= 1024 &&
                        (!bad_utf8 || mode == name_utf8::repair) && strcmp(name, ".") != 0 &&
                        strcmp(name, "..") != 0;
    if (!usable) {
        const char *f = fallback;
        if (!f && path) {
            const char *slash = last_of(path, path_n, '/');
            f = slash ? slash + 1 : path;
        }
        return dsmpl_buf_adds(out, f && *f ? f : "item");
    }
    if (bad_utf8) return name_repair(out, u, len);
    size_t slashes = 0;
    unsigned special = 0;
    // Names rarely hold a byte that is replaced: look for one eight bytes at
    // a time first, and count the slashes only when there is one.
    if (found & (k_found_control | k_found_slash)) {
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
    if (dsmpl_buf_reserve(out, total) != 0) {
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
    return name_clean(out, name, name ? strnlen(name, 1025) : 0, fallback, nullptr, 0,
                      name_utf8::check);
}

int dsmpl_name_clean_lax(dsmpl_buf *out, const char *name, const char *fallback) {
    return name_clean(out, name, name ? strnlen(name, 1025) : 0, fallback, nullptr, 0,
                      name_utf8::repair);
}

int dsmpl_name_clean_entry(dsmpl_buf *out, const char *name, size_t name_n, const char *path,
                           size_t path_n) {
    // The length yyjson measured is the one up to the first NUL unless a NUL
    // lies inside (or the name is too long to be usable anyway).
    size_t len = 0;
    if (name) len = name_n <= 1024 && !memchr(name, 0, name_n) ? name_n : strnlen(name, 1025);
    return name_clean(out, name, len, nullptr, path, path_n, name_utf8::repair);
}

int dsmpl_name_entry(dsmpl_buf *scratch, const char *name, size_t name_n, const char *path,
                     size_t path_n, dsmpl_view *out) {
    // Nearly every name is its own display name: 1 to 1024 bytes of UTF-8
    // with no control byte (a NUL among them) and no slash, and neither "."
    // nor "..". One pass tells, and the name is used where it lies.
    if (name && name_n >= 1 && name_n <= 1024) {
        const unsigned found = text_classes(reinterpret_cast<const unsigned char *>(name), name_n);
        if (!(found & (k_found_control | k_found_slash)) &&
            (!(found & k_found_high) || dsmpl_utf8_ok(name, name_n)) &&
            !(name[0] == '.' && (name_n == 1 || (name_n == 2 && name[1] == '.')))) {
            *out = {name, name_n, !(found & k_found_quote)};
            return 0;
        }
    }
    scratch->n = 0;
    if (dsmpl_name_clean_entry(scratch, name, name_n, path, path_n) != 0 || !scratch->p)
        return -1;
    *out = {scratch->p, scratch->n, dsmpl_json_plain_len(scratch->p, scratch->n) == scratch->n};
    return 0;
}

int dsmpl_new_guid(char *out, size_t n) {
    if (!out || n < 37) return 0;
    unsigned char r[16];
    dsmpl_random_bytes(r, sizeof r);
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
