// dsmpl_mask.cpp - secret masking: the user information and secret query
// values of URLs, the secrets of the call in progress in every foreign text,
// and the one-line quotes of what a transport or a server said.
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
