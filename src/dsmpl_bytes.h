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

// What s[0, n) holds, in one pass of eight-byte words (a text shorter than
// eight bytes is read as one word padded with a byte of no class, a longer
// one ends with a word that overlaps the one before):
//   k_found_control    a byte below 0x20 (NUL among them) or 0x7F
//   k_found_high       a byte of 0x80 or above (the text needs the UTF-8 check)
//   k_found_quote      a '"' or a '\\' (with the control bytes, what a JSON
//                      string literal escapes)
//   k_found_slash      a '/'
//   k_found_slash_dot  maybe a '/' followed by a '.' (a path component that
//                      starts with a dot): set whenever there is one, and
//                      now and then when there is none
// The others are exact.
inline constexpr unsigned k_found_control = 1, k_found_high = 2, k_found_quote = 4,
                          k_found_slash = 8, k_found_slash_dot = 16;

struct text_scan {
    uint64_t ctl = 0, high = 0, quote = 0, slash = 0, slash_dot = 0;
    // One word; `carry` is the high bit of a slash in the byte just before it
    // (bit 7), or 0.
    void word(uint64_t w, uint64_t carry) {
        ctl |= control_byte(w);
        high |= w;
        quote |= zero_byte(w ^ ('"' * kOnes)) | zero_byte(w ^ ('\\' * kOnes));
        const uint64_t sl = zero_byte(w ^ ('/' * kOnes));
        slash |= sl;
        slash_dot |= zero_byte(w ^ ('.' * kOnes)) & ((sl << 8) | carry);
    }
    unsigned found() const {
        return (ctl ? k_found_control : 0) | ((high & kHighs) ? k_found_high : 0) |
               (quote ? k_found_quote : 0) | (slash ? k_found_slash : 0) |
               (slash_dot ? k_found_slash_dot : 0);
    }
};

inline uint64_t load_word(const unsigned char *s) {
    uint64_t w;
    memcpy(&w, s, 8);
    return w;
}

// Sixteen bytes a step in the compilers' vector types (SSE2 on x86-64, NEON
// on ARM): a lane of a comparison is 0xFF where it holds.
typedef unsigned char text_vec __attribute__((vector_size(16)));

struct text_vec_scan {
    text_vec ctl{}, quote{}, high{}, slash{}, slash_dot{};
    static text_vec load(const unsigned char *p) {
        text_vec v;
        memcpy(&v, p, 16);
        return v;
    }
    // The classes of the sixteen bytes `x`; `before` are the sixteen bytes
    // one byte earlier, for the slashes before a dot.
    void block(text_vec before, text_vec x) {
        ctl |= (text_vec)(((x & 0xE0) == 0) | (x == 0x7F));
        quote |= (text_vec)((x == '"') | (x == '\\'));
        high |= x;
        slash |= (text_vec)(x == '/');
        slash_dot |= (text_vec)((before == '/') & (x == '.'));
    }
    static bool any(text_vec v) {
        uint64_t a, b;
        memcpy(&a, &v, 8);
        memcpy(&b, reinterpret_cast<const char *>(&v) + 8, 8);
        return (a | b) != 0;
    }
    unsigned found() const {
        return (any(ctl) ? k_found_control : 0) | (any(high & 0x80) ? k_found_high : 0) |
               (any(quote) ? k_found_quote : 0) | (any(slash) ? k_found_slash : 0) |
               (any(slash_dot) ? k_found_slash_dot : 0);
    }
};

// The classes of one byte (all but k_found_slash_dot).
struct byte_class_table {
    unsigned char v[256];
    constexpr byte_class_table() : v() {
        for (int c = 0; c < 0x20; ++c) v[c] = k_found_control;
        v[0x7F] = k_found_control;
        for (int c = 0x80; c < 0x100; ++c) v[c] = k_found_high;
        v[static_cast<unsigned char>('"')] = v[static_cast<unsigned char>('\\')] = k_found_quote;
        v[static_cast<unsigned char>('/')] = k_found_slash;
    }
};
inline constexpr byte_class_table kByteClass;

inline unsigned text_classes(const unsigned char *s, size_t n) {
    if (n >= 17) {
        // The first byte alone, then blocks of sixteen from s + 1 on, each
        // with the sixteen bytes one earlier, and the last sixteen
        // (overlapping the block before).
        text_vec_scan t;
        size_t i = 1;
        for (; n - i >= 16; i += 16) t.block(t.load(s + i - 1), t.load(s + i));
        if (i < n) t.block(t.load(s + n - 17), t.load(s + n - 16));
        return kByteClass.v[s[0]] | t.found();
    }
    text_scan t;
    if (n >= 8) {
        // Two words, overlapping below sixteen bytes; the second is told
        // whether the byte before it is a slash.
        t.word(load_word(s), 0);
        t.word(load_word(s + n - 8), n > 8 && s[n - 9] == '/' ? 0x80 : 0);
        return t.found();
    }
    // 'a' has no class. Four to seven bytes are two overlapping halves, so
    // every pair of neighbours lies inside one of them.
    uint64_t w = 0x6161616161616161ull;
    if (n >= 4) {
        uint32_t lo, hi;
        memcpy(&lo, s, 4);
        memcpy(&hi, s + n - 4, 4);
        w = lo | (static_cast<uint64_t>(hi) << 32);
    } else {
        for (size_t i = 0; i < n; ++i)
            w = (w & ~(uint64_t{0xFF} << (8 * i))) | (static_cast<uint64_t>(s[i]) << (8 * i));
    }
    t.word(w, 0);
    return t.found();
}

// The last `ch` in [s, s + n), or null.
inline const char *last_of(const char *s, size_t n, char ch) {
    for (size_t i = n; i > 0; --i)
        if (s[i - 1] == ch) return s + i - 1;
    return nullptr;
}

} // namespace dsmpl_bytes

#endif // DSMPL_BYTES_H
