// reference.h - independent reference encoders for the tests and fuzz
// targets, written without the library's code: a JSON string literal escaped
// as the library escapes it, and a query value percent-encoded as the library
// encodes it.
#ifndef DSMPL_TEST_REFERENCE_H
#define DSMPL_TEST_REFERENCE_H

#include <string>
#include <string_view>

namespace ref {

// A JSON string literal: the two-byte escapes for tab, newline, carriage
// return, quote and backslash, \u00xx for the other control bytes and 0x7F.
inline std::string json_str(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string o = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '\t': o += "\\t"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                o += "\\u00";
                o += hex[c >> 4];
                o += hex[c & 15];
            } else {
                o += (char)c;
            }
        }
    }
    return o + "\"";
}

// Percent-encoding of a query value: every byte but the RFC 3986 unreserved
// ones as %XX with upper-case digits.
inline std::string pct(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : s) {
        const bool unreserved = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                                (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            o += (char)c;
        } else {
            o += '%';
            o += hex[c >> 4];
            o += hex[c & 15];
        }
    }
    return o;
}

} // namespace ref

#endif // DSMPL_TEST_REFERENCE_H
