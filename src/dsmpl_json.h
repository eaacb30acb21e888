// dsmpl_json.h - the member readers of DSM answers, shared by the answer
// readers (dsmpl_wire) and the list reader (dsmpl_list).
//
// Reading rules: a body is parsed strictly with yyjson's default options
// (flags 0, default allocator, exactly `len` bytes); members are found by
// exact key, and only the first member of a name counts; an "integer" is a
// JSON number without fraction or exponent; an empty string counts as an
// absent member; "true" is the literal only.
#ifndef DSMPL_JSON_H
#define DSMPL_JSON_H

#include <stdint.h>
#include <string.h>

#include "dsmpl_internal.h"

namespace dsmpl_json {

// The member `k` of `o`, or null; null, non-object and empty `o` find nothing.
inline yyjson_val *member(yyjson_val *o, const char *k) {
    if (!o || !k) return nullptr;
    return yyjson_obj_get(o, k);
}

// Whether the `kn` bytes at `p` are those of `k`: eight, four, two and one
// bytes a load, so that the compiler makes a few compares of it rather than
// a call to memcmp (which it does past a few bytes).
template <size_t kn>
inline bool same_bytes(const char *p, const char *k) {
    if constexpr (kn >= 8) {
        uint64_t a, b;
        memcpy(&a, p, 8);
        memcpy(&b, k, 8);
        return a == b && same_bytes<kn - 8>(p + 8, k + 8);
    } else if constexpr (kn >= 4) {
        uint32_t a, b;
        memcpy(&a, p, 4);
        memcpy(&b, k, 4);
        return a == b && same_bytes<kn - 4>(p + 4, k + 4);
    } else if constexpr (kn >= 2) {
        uint16_t a, b;
        memcpy(&a, p, 2);
        memcpy(&b, k, 2);
        return a == b && same_bytes<kn - 2>(p + 2, k + 2);
    } else if constexpr (kn == 1) {
        return *p == *k;
    } else {
        return true;
    }
}

// The same lookup for a key written in the code: with its length known, the
// key bytes are compared inline. Used on the per-entry path of list pages.
template <size_t N>
inline yyjson_val *field(yyjson_val *o, const char (&k)[N]) {
    constexpr size_t kn = N - 1;
    if (!yyjson_is_obj(o)) return nullptr;
    yyjson_val *key = unsafe_yyjson_get_first(o);
    for (size_t left = unsafe_yyjson_get_len(o); left > 0; --left) {
        if (unsafe_yyjson_get_len(key) == kn && same_bytes<kn>(unsafe_yyjson_get_str(key), k))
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

// A number (an integer, or a real a little inside the 64-bit range, cut
// toward zero), else `dflt`.
inline long long num_val(yyjson_val *v, long long dflt) {
    if (yyjson_is_int(v)) return int_bits(v);
    if (yyjson_is_real(v)) {
        // A little inside the 64-bit range, so the conversion is defined;
        // NaN fails both comparisons.
        double r = unsafe_yyjson_get_real(v);
        if (r >= -9.2e18 && r < 9.2e18) return static_cast<long long>(r);
    }
    return dflt;
}

inline long long num_of(yyjson_val *o, const char *k, long long dflt) {
    return num_val(member(o, k), dflt);
}

inline bool is_true(yyjson_val *o, const char *k) { return yyjson_is_true(member(o, k)); }

// The root of a success envelope, or null with the message "the <what>
// answer is not a JSON object" or "... is not a success envelope".
inline yyjson_val *success_root(yyjson_doc *doc, const char *what, char *msg, size_t mn) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        dsmpl_say(msg, mn, "the %s answer is not a JSON object", what);
        return nullptr;
    }
    if (!is_true(root, "success")) {
        dsmpl_say(msg, mn, "the %s answer is not a success envelope", what);
        return nullptr;
    }
    return root;
}

// Writes a fixed text as the message.
inline void say_text(char *msg, size_t mn, const char *text) { dsmpl_say(msg, mn, "%s", text); }

} // namespace dsmpl_json

#endif // DSMPL_JSON_H
