// fuzz_common.h - invariant checks shared by the fuzz targets.
//
// A fuzz target must not only survive its input: every target checks what
// the library promises about its results and calls abort() when a promise is
// broken, so libFuzzer keeps the input as a crash. The same checks run when
// the targets are built as plain replay programs for the unit test run.
#ifndef DSMPL_FUZZ_COMMON_H
#define DSMPL_FUZZ_COMMON_H

#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include <yyjson.h>

#include "rtplg.h"
#include "../tests/support/reference.h"

#define FZ_CHECK(cond, ...)                                                                \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "%s:%d: invariant broken: %s\n  ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                                  \
            fprintf(stderr, "\n");                                                         \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

namespace fz {

// The ten statuses the library may return.
inline bool known_status(int rc) { return rc <= 0 && rc >= -9; }

// Strict UTF-8 (RFC 3629), written independently of the library's check.
inline bool utf8_valid(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len;
        uint32_t cp, min;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; k++) {
            unsigned char d = (unsigned char)s[i + k];
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

using ref::json_str;
using ref::pct;

// A parsed document that frees itself.
struct doc {
    yyjson_doc *d = nullptr;
    explicit doc(std::string_view s)
        : d(yyjson_read_opts(const_cast<char *>(s.data()), s.size(), 0, nullptr, nullptr)) {}
    ~doc() { yyjson_doc_free(d); }
    doc(const doc &) = delete;
    doc &operator=(const doc &) = delete;
    yyjson_val *root() const { return d ? yyjson_doc_get_root(d) : nullptr; }
};

inline bool json_valid(std::string_view s) { return doc(s).d != nullptr; }

// An error document is exactly {"error":<message as a JSON string>}. When the
// message is valid UTF-8 the document must read back as JSON with that one
// member.
inline void check_error_doc(std::string_view text, std::string_view msg) {
    std::string want = "{\"error\":" + json_str(msg) + "}";
    FZ_CHECK(text == want, "error document %.*s, want %s", (int)text.size(), text.data(),
             want.c_str());
    if (utf8_valid(msg)) {
        doc d(text);
        yyjson_val *r = d.root();
        FZ_CHECK(r && yyjson_is_obj(r) && yyjson_obj_size(r) == 1,
                 "error document does not read back: %s", want.c_str());
        yyjson_val *e = yyjson_obj_get(r, "error");
        FZ_CHECK(e && yyjson_is_str(e) && std::string_view(yyjson_get_str(e), yyjson_get_len(e)) == msg,
                 "error document member differs: %s", want.c_str());
    }
}

inline bool contains(std::string_view hay, std::string_view needle) {
    return !needle.empty() && hay.find(needle) != std::string_view::npos;
}

// Splits the input at a separator byte sequence into at most `max` fields.
struct fields {
    std::string_view f[16];
    size_t n = 0;
    fields(const uint8_t *data, size_t size, std::string_view sep, size_t max) {
        std::string_view in((const char *)data, size);
        while (n + 1 < max) {
            size_t p = in.find(sep);
            if (p == std::string_view::npos) break;
            f[n++] = in.substr(0, p);
            in.remove_prefix(p + sep.size());
        }
        f[n++] = in;
    }
    std::string get(size_t i) const { return i < n ? std::string(f[i]) : std::string(); }
    bool has(size_t i) const { return i < n; }
};

} // namespace fz

#endif // DSMPL_FUZZ_COMMON_H
