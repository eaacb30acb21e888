// dsmpl_mask.cpp - secret masking: the user information and secret query
// values of URLs, the secrets of the call in progress in every foreign text,
// and the one-line quotes of what a transport or a server said (none at all
// of a text that spells a secret in a way the library never writes).
#include <stdint.h>
#include <string.h>

#include "dsmpl_bytes.h"
#include "dsmpl_internal.h"

using namespace dsmpl_bytes;

namespace {

// Query keys whose values never leave the library in clear, matched
// without regard to letter case and with %XX escapes in the key decoded.
constexpr const char *kSecretQueryKeys[] = {"_sid",     "passwd", "password", "pw",
                                            "otp_code", "sid",    "device_id"};
constexpr size_t kLongestKey = 9;
constexpr char kMasked[] = "***";

inline int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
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
void each_secret(const dsmpl_cfg *cfg, const char *sid, F visit) {
    auto from = [&](const dsmpl_cfg *k) {
        if (!k) return;
        visit(k->password);
        visit(k->otp);
        visit(k->device_id);
    };
    from(cfg);
    visit(sid);
    if (!t_set.open) return;
    if (t_set.cfg != cfg) from(t_set.cfg);
    for (int i = 0; i < t_set.n; ++i) visit(t_set.added[i]);
}

// The spellings in which a text may carry a secret: as it is, percent-encoded
// (either case of hex digits) and escaped as in a JSON string.
enum class spelling { plain, percent, json };

// The byte `c` spelt `sp` into `e`; returns its length. In a percent or \u
// escape the hex digits match either case.
size_t encode(unsigned char c, spelling sp, unsigned char e[6]) {
    if (sp == spelling::percent && !kUnreserved.v[c]) {
        e[0] = '%';
        e[1] = static_cast<unsigned char>(kHexUpper[c >> 4]);
        e[2] = static_cast<unsigned char>(kHexUpper[c & 0x0F]);
        return 3;
    }
    if (sp == spelling::json && kJson.v[c] == json_short) {
        e[0] = '\\';
        e[1] = static_cast<unsigned char>(json_short_escape(c));
        return 2;
    }
    if (sp == spelling::json && kJson.v[c] == json_unicode) {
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

// The length of the occurrence of `sec` spelt `sp` that starts `t`, or 0.
// The end of `t` inside a secret counts as an occurrence once the part seen
// holds kMinSecret bytes of it (a text cut short by whoever sent it).
size_t occurrence(const unsigned char *t, const unsigned char *sec, spelling sp) {
    size_t o = 0;
    for (size_t i = 0; sec[i]; ++i) {
        unsigned char e[6];
        const size_t k = encode(sec[i], sp, e);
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
size_t secret_at(const unsigned char *t, const dsmpl_cfg *cfg, const char *sid) {
    size_t best = 0;
    each_secret(cfg, sid, [&](const char *sec) {
        if (!sec || strlen(sec) < kMinSecret) return;
        const auto *u = reinterpret_cast<const unsigned char *>(sec);
        for (spelling sp : {spelling::plain, spelling::percent, spelling::json}) {
            const size_t m = occurrence(t, u, sp);
            if (m > best) best = m;
        }
    });
    return best;
}

// ---- Spellings the library never writes.
//
// A server may echo a secret spelt as its own software writes texts: JSON
// with "\/" and \u escapes, a form value with '+' for a space, %XX for
// every byte or percent-encoded twice, HTML entities. Such an echo cannot be
// masked by its spelling (it has too many), so a text that holds one is not
// quoted at all. Each decoding reads one unit of the text at a time, so a
// look for a secret needs no copy of the text and ends at its first
// mismatch.
enum class decoding { json, pct, pct_twice, form, form_twice, html };
constexpr decoding kDecodings[] = {decoding::json, decoding::pct,        decoding::pct_twice,
                                   decoding::form, decoding::form_twice, decoding::html};

// At most this many bytes of text spell one byte of a secret: "&#0000047;"
// or "%25%32%46" (with at most eight digits in a numeric entity).
constexpr size_t kMaxSpelt = 12;

// One unit of a decoded text: its bytes, and the bytes of text it took.
struct unit {
    unsigned char b[4];
    size_t n;
    size_t used;
};

inline unit byte_unit(unsigned char c, size_t used) { return unit{{c, 0, 0, 0}, 1, used}; }

// The UTF-8 form of the code point `v` (1 to U+10FFFF, no surrogate), taking
// `used` bytes of text.
unit utf8_unit(uint32_t v, size_t used) {
    unit u{{0, 0, 0, 0}, 0, used};
    if (v < 0x80) {
        u.b[u.n++] = static_cast<unsigned char>(v);
    } else if (v < 0x800) {
        u.b[u.n++] = static_cast<unsigned char>(0xC0 | (v >> 6));
        u.b[u.n++] = static_cast<unsigned char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        u.b[u.n++] = static_cast<unsigned char>(0xE0 | (v >> 12));
        u.b[u.n++] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        u.b[u.n++] = static_cast<unsigned char>(0x80 | (v & 0x3F));
    } else {
        u.b[u.n++] = static_cast<unsigned char>(0xF0 | (v >> 18));
        u.b[u.n++] = static_cast<unsigned char>(0x80 | ((v >> 12) & 0x3F));
        u.b[u.n++] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        u.b[u.n++] = static_cast<unsigned char>(0x80 | (v & 0x3F));
    }
    return u;
}

// The value of the four hex digits at `p`, or -1.
long hex4(const unsigned char *p) {
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(p[i]); // a NUL is no digit: the read stops there
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// A JSON string escape, or the byte itself.
unit json_unit(const unsigned char *p) {
    if (p[0] != '\\') return byte_unit(p[0], 1);
    switch (p[1]) {
    case '"': case '\\': case '/': return byte_unit(p[1], 2);
    case 'b': return byte_unit('\b', 2);
    case 'f': return byte_unit('\f', 2);
    case 'n': return byte_unit('\n', 2);
    case 'r': return byte_unit('\r', 2);
    case 't': return byte_unit('\t', 2);
    case 'u': break;
    default: return byte_unit(p[0], 1);
    }
    const long v = hex4(p + 2);
    if (v < 0 || v == 0) return byte_unit(p[0], 1);
    if (v >= 0xD800 && v <= 0xDBFF && p[6] == '\\' && p[7] == 'u') {
        const long lo = hex4(p + 8);
        if (lo >= 0xDC00 && lo <= 0xDFFF)
            return utf8_unit(static_cast<uint32_t>(0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00)),
                             12);
    }
    if (v >= 0xD800 && v <= 0xDFFF) return byte_unit(p[0], 1); // a lone half of a pair
    return utf8_unit(static_cast<uint32_t>(v), 6);
}

// One percent-decoded byte, with '+' for a space in a form value.
unit pct_unit(const unsigned char *p, bool form) {
    const int hi = p[0] == '%' ? hex_value(p[1]) : -1;
    const int lo = hi >= 0 ? hex_value(p[2]) : -1;
    if (lo >= 0) return byte_unit(static_cast<unsigned char>(hi * 16 + lo), 3);
    return byte_unit(form && p[0] == '+' ? ' ' : p[0], 1);
}

// One byte of a text percent-decoded twice: the escapes of the second
// decoding are read from the bytes of the first.
unit pct_twice_unit(const unsigned char *p, bool form) {
    const unit a = pct_unit(p, form);
    if (a.b[0] == '%' && p[0] != '\0') {
        const unit h = pct_unit(p + a.used, form);
        const unit l = h.b[0] ? pct_unit(p + a.used + h.used, form) : h;
        const int hi = hex_value(h.b[0]);
        const int lo = hi >= 0 && l.b[0] ? hex_value(l.b[0]) : -1;
        if (lo >= 0)
            return byte_unit(static_cast<unsigned char>(hi * 16 + lo), a.used + h.used + l.used);
    }
    if (form && a.b[0] == '+') return byte_unit(' ', a.used);
    return a;
}

// The named character references a server writes: HTML's own bytes, the
// named ASCII punctuation and the Latin-1 names.
struct entity {
    const char *name;
    uint16_t cp;
};
constexpr entity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"Tab", '\t'},     {"NewLine", '\n'}, {"excl", '!'},     {"num", '#'},      {"dollar", '$'},
    {"percnt", '%'},   {"lpar", '('},     {"rpar", ')'},     {"ast", '*'},      {"plus", '+'},
    {"comma", ','},    {"period", '.'},   {"sol", '/'},      {"colon", ':'},    {"semi", ';'},
    {"equals", '='},   {"quest", '?'},    {"commat", '@'},   {"lsqb", '['},     {"lbrack", '['},
    {"bsol", '\\'},    {"rsqb", ']'},     {"rbrack", ']'},   {"Hat", '^'},      {"lowbar", '_'},
    {"grave", '`'},    {"lcub", '{'},     {"lbrace", '{'},   {"verbar", '|'},   {"vert", '|'},
    {"rcub", '}'},     {"rbrace", '}'},   {"nbsp", 0xA0},    {"iexcl", 0xA1},   {"cent", 0xA2},
    {"pound", 0xA3},   {"curren", 0xA4},  {"yen", 0xA5},     {"brvbar", 0xA6},  {"sect", 0xA7},
    {"uml", 0xA8},     {"copy", 0xA9},    {"ordf", 0xAA},    {"laquo", 0xAB},   {"not", 0xAC},
    {"shy", 0xAD},     {"reg", 0xAE},     {"macr", 0xAF},    {"deg", 0xB0},     {"plusmn", 0xB1},
    {"sup2", 0xB2},    {"sup3", 0xB3},    {"acute", 0xB4},   {"micro", 0xB5},   {"para", 0xB6},
    {"middot", 0xB7},  {"cedil", 0xB8},   {"sup1", 0xB9},    {"ordm", 0xBA},    {"raquo", 0xBB},
    {"frac14", 0xBC},  {"frac12", 0xBD},  {"frac34", 0xBE},  {"iquest", 0xBF},  {"Agrave", 0xC0},
    {"Aacute", 0xC1},  {"Acirc", 0xC2},   {"Atilde", 0xC3},  {"Auml", 0xC4},    {"Aring", 0xC5},
    {"AElig", 0xC6},   {"Ccedil", 0xC7},  {"Egrave", 0xC8},  {"Eacute", 0xC9},  {"Ecirc", 0xCA},
    {"Euml", 0xCB},    {"Igrave", 0xCC},  {"Iacute", 0xCD},  {"Icirc", 0xCE},   {"Iuml", 0xCF},
    {"ETH", 0xD0},     {"Ntilde", 0xD1},  {"Ograve", 0xD2},  {"Oacute", 0xD3},  {"Ocirc", 0xD4},
    {"Otilde", 0xD5},  {"Ouml", 0xD6},    {"times", 0xD7},   {"Oslash", 0xD8},  {"Ugrave", 0xD9},
    {"Uacute", 0xDA},  {"Ucirc", 0xDB},   {"Uuml", 0xDC},    {"Yacute", 0xDD},  {"THORN", 0xDE},
    {"szlig", 0xDF},   {"agrave", 0xE0},  {"aacute", 0xE1},  {"acirc", 0xE2},   {"atilde", 0xE3},
    {"auml", 0xE4},    {"aring", 0xE5},   {"aelig", 0xE6},   {"ccedil", 0xE7},  {"egrave", 0xE8},
    {"eacute", 0xE9},  {"ecirc", 0xEA},   {"euml", 0xEB},    {"igrave", 0xEC},  {"iacute", 0xED},
    {"icirc", 0xEE},   {"iuml", 0xEF},    {"eth", 0xF0},     {"ntilde", 0xF1},  {"ograve", 0xF2},
    {"oacute", 0xF3},  {"ocirc", 0xF4},   {"otilde", 0xF5},  {"ouml", 0xF6},    {"divide", 0xF7},
    {"oslash", 0xF8},  {"ugrave", 0xF9},  {"uacute", 0xFA},  {"ucirc", 0xFB},   {"uuml", 0xFC},
    {"yacute", 0xFD},  {"thorn", 0xFE},   {"yuml", 0xFF},
};
constexpr size_t kLongestEntity = 7; // "NewLine"
constexpr size_t kMaxEntityDigits = 8;

// A character reference ("&amp;", "&#47;", "&#x2F;", with its ';'), or the
// byte itself.
unit html_unit(const unsigned char *p) {
    if (p[0] != '&') return byte_unit(p[0], 1);
    if (p[1] == '#') {
        const bool hex = p[2] == 'x' || p[2] == 'X';
        size_t i = hex ? 3 : 2;
        const size_t first = i;
        uint32_t v = 0;
        for (; i - first < kMaxEntityDigits; ++i) {
            const int d = hex ? hex_value(p[i]) : (is_digit(p[i]) ? p[i] - '0' : -1);
            if (d < 0) break;
            v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        }
        if (i == first || p[i] != ';' || v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return byte_unit(p[0], 1);
        return utf8_unit(v, i + 1);
    }
    size_t n = 0;
    while (n < kLongestEntity && (is_alpha(p[1 + n]) || is_digit(p[1 + n]))) ++n;
    if (n == 0 || p[1 + n] != ';') return byte_unit(p[0], 1);
    for (const entity &e : kEntities)
        if (e.name[0] == static_cast<char>(p[1]) && strlen(e.name) == n &&
            memcmp(e.name, p + 1, n) == 0)
            return utf8_unit(e.cp, n + 2);
    return byte_unit(p[0], 1);
}

unit decode_unit(const unsigned char *p, decoding d) {
    switch (d) {
    case decoding::json: return json_unit(p);
    case decoding::pct: return pct_unit(p, false);
    case decoding::pct_twice: return pct_twice_unit(p, false);
    case decoding::form: return pct_unit(p, true);
    case decoding::form_twice: return pct_twice_unit(p, true);
    case decoding::html: break;
    }
    return html_unit(p);
}

// The bytes that start an escape in one of the decodings; every other byte
// is itself in all of them.
constexpr bool starts_escape(unsigned char c) {
    return c == '\\' || c == '%' || c == '+' || c == '&';
}

// The bytes of text that spell the secret `sec` (`m` bytes) at `t` when
// the text is read in decoding `d`, or 0. As with the library's own
// spellings, the end of `t` inside a secret counts once kMinSecret bytes of
// it were seen. `*plain` tells whether the bytes read held no escape, so
// that every other decoding reads them alike.
size_t decoded_occurrence(const unsigned char *t, const unsigned char *sec, size_t m, decoding d,
                          bool *plain) {
    size_t o = 0, i = 0;
    *plain = true;
    while (i < m) {
        if (t[o] == '\0') return i >= kMinSecret ? o : 0;
        if (starts_escape(t[o])) *plain = false;
        const unit u = decode_unit(t + o, d);
        for (size_t k = 0; k < u.n && i < m; ++k, ++i)
            if (u.b[k] != sec[i]) return 0;
        o += u.used;
    }
    return o;
}

// Whether a secret of the call is spelt, starting at an offset in [from,
// to) of `t`, in a way the masking of the library's own spellings does not
// cover. Each start is read in every decoding for at most the length of a
// secret, and only where its first unit can begin one, so the work is
// bounded by the span times the secrets' length, whatever the text holds.
bool foreign_echo(const unsigned char *t, size_t from, size_t to) {
    struct secret {
        const unsigned char *p;
        size_t n;
    };
    secret secs[3 + kMaxAdded];
    int k = 0;
    each_secret(nullptr, nullptr, [&](const char *sec) {
        const size_t m = sec ? strlen(sec) : 0;
        if (m >= kMinSecret && k < 3 + kMaxAdded)
            secs[k++] = secret{reinterpret_cast<const unsigned char *>(sec), m};
    });
    for (size_t s = from; s < to && k > 0; ++s) {
        const unsigned char c = t[s];
        const bool escape = starts_escape(c);
        bool first = escape;
        for (int i = 0; i < k && !first; ++i) first = secs[i].p[0] == c;
        if (!first) continue;
        size_t own = 0;
        bool own_known = false;
        // A secret whose bytes read held no escape reads alike in every
        // decoding: it is judged once.
        bool judged[3 + kMaxAdded] = {};
        for (decoding d : kDecodings) {
            const unit u = escape ? decode_unit(t + s, d) : byte_unit(c, 1);
            for (int i = 0; i < k; ++i) {
                if (judged[i] || secs[i].p[0] != u.b[0]) continue;
                bool plain = false;
                const size_t e = decoded_occurrence(t + s, secs[i].p, secs[i].n, d, &plain);
                judged[i] = plain;
                if (e == 0) continue;
                if (!own_known) { // what the masking takes away at s
                    own = secret_at(t + s, nullptr, nullptr);
                    own_known = true;
                }
                if (e > own) return true;
            }
        }
    }
    return false;
}

// The longest secret of the call, in bytes.
size_t longest_secret() {
    size_t n = 0;
    each_secret(nullptr, nullptr, [&](const char *sec) {
        const size_t m = sec ? strlen(sec) : 0;
        if (m > n) n = m;
    });
    return n;
}

// The length of the run of overlapping secret occurrences that starts at
// `t`, or 0: an occurrence that begins inside another one is masked with it,
// so that no part of either is left.
size_t masked_run(const unsigned char *t, const dsmpl_cfg *cfg, const char *sid) {
    size_t end = secret_at(t, cfg, sid);
    for (size_t i = 1; i < end; ++i) {
        const size_t m = secret_at(t + i, cfg, sid);
        if (i + m > end) end = i + m;
    }
    return end;
}

// Replaces, in place, every occurrence of a secret in `s` by "***", again
// until none is left (asterisks next to a text may form a secret anew).
void mask_secrets(char *s, const dsmpl_cfg *cfg, const char *sid) {
    for (bool again = true; again;) {
        again = false;
        auto *u = reinterpret_cast<unsigned char *>(s);
        size_t r = 0, w = 0;
        while (u[r]) {
            const size_t m = masked_run(u + r, cfg, sid);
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
    size_t first = 0; // where the first line starts
    while (u[first] == '\r' || u[first] == '\n') ++first;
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
    // What the line shows was read from [first, r): a secret spelt in a
    // way the library does not write, starting there or a secret's length
    // before, keeps the whole text out of the message.
    const size_t margin = kMaxSpelt * longest_secret();
    if (foreign_echo(u, first > margin ? first - margin : 0, r)) {
        out[0] = '\0';
        dsmpl_wipe(area, sizeof area);
        return;
    }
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

void dsmpl_secrets_begin(const dsmpl_cfg *cfg) {
    dsmpl_secrets_end();
    t_set.open = true;
    t_set.cfg = cfg;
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

void dsmpl_scrub(char *s, const dsmpl_cfg *cfg, const char *sid) {
    if (s) mask_secrets(s, cfg, sid);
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
