// reference.h - independent reference encoders for the tests and fuzz
// targets, written without the library's code: a JSON string literal escaped
// as the library escapes it, a query value percent-encoded as the library
// encodes it, and the other spellings in which a server may echo a text
// (foreign_form).
#ifndef DSMPL_TEST_REFERENCE_H
#define DSMPL_TEST_REFERENCE_H

#include <ctype.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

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

// The code points of a UTF-8 text; a byte that starts no valid sequence is
// taken as the code point of its value with `bad` set (the encoders below
// then write it as it is).
struct cp_t {
    uint32_t v;
    int len;  // bytes in the text
    bool bad;
};
inline std::vector<cp_t> code_points(std::string_view s) {
    std::vector<cp_t> o;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = (unsigned char)s[i];
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = n > 0 && i + (size_t)n <= s.size();
        for (int k = 1; ok && k < n; k++) {
            const unsigned char d = (unsigned char)s[i + (size_t)k];
            ok = (d & 0xC0) == 0x80;
            v = (v << 6) | (d & 0x3F);
        }
        ok = ok && !(n == 2 && v < 0x80) && !(n == 3 && v < 0x800) && !(n == 4 && v < 0x10000) &&
             v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
        if (!ok) {
            o.push_back({c, 1, true});
            i++;
        } else {
            o.push_back({v, n, false});
            i += (size_t)n;
        }
    }
    return o;
}

// The spellings of a text that the library itself never writes but servers
// do: JSON as PHP writes it (a backslash before '/', and a six-byte escape
// of backslash, 'u' and four hex digits for every non-ASCII code point, as a
// surrogate pair beyond the BMP), "+" for a space, %XX for every byte, twice
// percent-encoded, HTML entities by name where one exists and by number.
enum class foreign {
    json_php,      // "\\/" for '/', "\\u00e4" for U+00E4, a pair for U+1F600
    json_all,      // the six-byte escape for every code point
    form,          // application/x-www-form-urlencoded: '+' for a space
    pct_all,       // %XX for every byte, lower-case hex digits
    pct_twice,     // the library's percent-encoding, percent-encoded again
    html_named,    // &amp; &lt; &gt; &quot; &apos; &nbsp; and the Latin-1 names
    html_decimal,  // &#47; for every code point
    html_hex,      // &#x2F; for every code point
    count
};
constexpr const char *k_foreign_names[] = {"json-php", "json-all", "form", "pct-all", "pct-twice",
                                           "html-named", "html-decimal", "html-hex"};

inline std::string foreign_form(std::string_view s, foreign f) {
    static const char HEX[] = "0123456789ABCDEF", hex[] = "0123456789abcdef";
    auto u4 = [](std::string &o, uint32_t v) {
        static const char h[] = "0123456789abcdef";
        o += "\\u";
        for (int k = 12; k >= 0; k -= 4) o += h[(v >> k) & 15];
    };
    // Latin-1 names from 0xA0 on, in code point order.
    static const char *const latin1[96] = {
        "nbsp", "iexcl", "cent", "pound", "curren", "yen", "brvbar", "sect", "uml", "copy",
        "ordf", "laquo", "not", "shy", "reg", "macr", "deg", "plusmn", "sup2", "sup3", "acute",
        "micro", "para", "middot", "cedil", "sup1", "ordm", "raquo", "frac14", "frac12",
        "frac34", "iquest", "Agrave", "Aacute", "Acirc", "Atilde", "Auml", "Aring", "AElig",
        "Ccedil", "Egrave", "Eacute", "Ecirc", "Euml", "Igrave", "Iacute", "Icirc", "Iuml", "ETH",
        "Ntilde", "Ograve", "Oacute", "Ocirc", "Otilde", "Ouml", "times", "Oslash", "Ugrave",
        "Uacute", "Ucirc", "Uuml", "Yacute", "THORN", "szlig", "agrave", "aacute", "acirc",
        "atilde", "auml", "aring", "aelig", "ccedil", "egrave", "eacute", "ecirc", "euml",
        "igrave", "iacute", "icirc", "iuml", "eth", "ntilde", "ograve", "oacute", "ocirc",
        "otilde", "ouml", "divide", "oslash", "ugrave", "uacute", "ucirc", "uuml", "yacute",
        "thorn", "yuml"};
    std::string o;
    switch (f) {
    case foreign::form:
        for (unsigned char c : s) {
            if (c == ' ') o += '+';
            else if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') o += (char)c;
            else o += '%', o += HEX[c >> 4], o += HEX[c & 15];
        }
        return o;
    case foreign::pct_all:
        for (unsigned char c : s) o += '%', o += hex[c >> 4], o += hex[c & 15];
        return o;
    case foreign::pct_twice: return pct(pct(s));
    default: break;
    }
    size_t at = 0;
    for (const cp_t &c : code_points(s)) {
        const std::string_view raw = s.substr(at, (size_t)c.len);
        at += (size_t)c.len;
        switch (f) {
        case foreign::json_php:
        case foreign::json_all:
            if (c.bad) {
                o += raw;
            } else if (f == foreign::json_php && c.v < 0x80) {
                if (c.v == '/') o += "\\/";
                else if (c.v == '"') o += "\\\"";
                else if (c.v == '\\') o += "\\\\";
                else if (c.v < 0x20 || c.v == 0x7F) u4(o, c.v);
                else o += (char)c.v;
            } else if (c.v >= 0x10000) {
                u4(o, 0xD800 + ((c.v - 0x10000) >> 10));
                u4(o, 0xDC00 + ((c.v - 0x10000) & 0x3FF));
            } else {
                u4(o, c.v);
            }
            break;
        case foreign::html_named:
            if (c.bad) o += raw;
            else if (c.v == '&') o += "&amp;";
            else if (c.v == '<') o += "&lt;";
            else if (c.v == '>') o += "&gt;";
            else if (c.v == '"') o += "&quot;";
            else if (c.v == '\'') o += "&apos;";
            else if (c.v >= 0xA0 && c.v <= 0xFF) o += std::string("&") + latin1[c.v - 0xA0] + ";";
            else if (c.v >= 0x80) o += "&#" + std::to_string(c.v) + ";";
            else o += (char)c.v;
            break;
        case foreign::html_decimal:
            if (c.bad) o += raw;
            else o += "&#" + std::to_string(c.v) + ";";
            break;
        case foreign::html_hex:
            if (c.bad) {
                o += raw;
            } else {
                std::string h;
                for (uint32_t v = c.v; v; v >>= 4) h.insert(h.begin(), HEX[v & 15]);
                o += "&#x" + (h.empty() ? std::string("0") : h) + ";";
            }
            break;
        default: break;
        }
    }
    return o;
}

} // namespace ref

#endif // DSMPL_TEST_REFERENCE_H
