// dsmpl_bytes.h - byte classes shared by the encoders, the input checks,
// the masking and the settings reader: what a JSON string escapes, what a
// URL carries unencoded, hex digits, and the eight-bytes-at-a-time tests.
// Tables and inline functions only; nothing here allocates.
#ifndef DSMPL_BYTES_H
#define DSMPL_BYTES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

namespace dsmpl_bytes {

inline constexpr size_t kMaxSize = ~size_t{0};

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

constexpr bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// JSON string classes: 0 copied as is, 1 a two-byte escape, 2 a \u00XX escape.
enum json_class : unsigned char { json_plain = 0, json_short = 1, json_unicode = 2 };
struct json_class_table {
    unsigned char v[256];
    constexpr json_class_table() : v() {
        for (int i = 0; i < 0x20; ++i) v[i] = json_unicode;
        v[0x7F] = json_unicode;
        for (unsigned char c : {'\t', '\n', '\r', '"', '\\'}) v[c] = json_short;
    }
};
inline constexpr json_class_table kJson;

// The second byte of the two-byte escape of `c` (class json_short).
constexpr char json_short_escape(unsigned char c) {
    return c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : static_cast<char>(c);
}

// RFC 3986 unreserved bytes: what a percent-encoded text carries as it is.
struct unreserved_table {
    bool v[256];
    constexpr unreserved_table() : v() {
        for (int c = '0'; c <= '9'; ++c) v[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) v[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) v[c] = true;
        for (unsigned char c : {'-', '.', '_', '~'}) v[c] = true;
    }
};
inline constexpr unreserved_table kUnreserved;

// Eight bytes at a time: whether any byte is below 0x20 (NUL included) or is
// 0x7F, and for JSON text also a quote or a backslash. Exact as a yes/no
// answer; the caller finds the byte itself.
inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;
inline uint64_t zero_byte(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
inline uint64_t control_byte(uint64_t w) {
    return ((w - 0x20 * kOnes) & ~w & kHighs) | zero_byte(w ^ (0x7F * kOnes));
}
inline uint64_t json_special_byte(uint64_t w) {
    return control_byte(w) | zero_byte(w ^ ('"' * kOnes)) | zero_byte(w ^ ('\\' * kOnes));
}

// Whether s[0, n) holds a byte below 0x20 or 0x7F.
inline bool has_control(const unsigned char *s, size_t n) {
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

// What s[0, n) holds, in one pass: k_found_control for a byte below 0x20 or
// 0x7F, k_found_high for a byte of 0x80 or above (the start of a text that
// needs the UTF-8 check).
inline constexpr unsigned k_found_control = 1, k_found_high = 2;
inline unsigned control_or_high(const unsigned char *s, size_t n) {
    uint64_t ctl = 0, high = 0;
    size_t i = 0;
    for (; n - i >= 8; i += 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        ctl |= control_byte(w);
        high |= w;
    }
    unsigned found = 0;
    for (; i < n; ++i) {
        if (s[i] < 0x20 || s[i] == 0x7F) found |= k_found_control;
        if (s[i] >= 0x80) found |= k_found_high;
    }
    if (ctl) found |= k_found_control;
    if (high & kHighs) found |= k_found_high;
    return found;
}

// The last `ch` in [s, s + n), or null.
inline const char *last_of(const char *s, size_t n, char ch) {
    for (size_t i = n; i > 0; --i)
        if (s[i - 1] == ch) return s + i - 1;
    return nullptr;
}

} // namespace dsmpl_bytes

#endif // DSMPL_BYTES_H
