// Fuzz target: the UTF-8, path and name checks, the base name and the GUID.
//
// Input: one flag byte (bits 0-1 choose the fallback), then the text, which
// is given to every check (the UTF-8 check without a terminator).
#include "fuzz_common.h"

#include "dsmpl_internal.h"

namespace {

// Reference of the FileStation path rule.
bool ref_path_ok(const char *p) {
    if (!p || p[0] != '/') return false;
    std::string_view s(p);
    if (s.size() > 2048 || !fz::utf8_valid(s)) return false;
    if (s.size() >= 2 && s[1] == '/') return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        std::string_view comp = s.substr(i, j - i);
        if (comp == "." || comp == "..") return false;
        i = j + 1;
    }
    if (s.size() > 1 && s.back() == '/') return false;
    return true;
}

std::string ref_name(const char *name, const char *fallback) {
    if (name) {
        std::string_view n(name);
        if (!n.empty() && n.size() <= 1024 && fz::utf8_valid(n) && n != "." && n != "..") {
            std::string o;
            for (unsigned char c : n) {
                if (c == '/')
                    o += "\xE2\x88\x95";
                else if (c < 0x20 || c == 0x7F)
                    o += '_';
                else
                    o += (char)c;
            }
            return o;
        }
    }
    return (fallback && *fallback) ? fallback : "item";
}

// Reference of the name of a list entry: each byte that does not start a
// well-formed sequence (found by the reference check on 2 to 4 bytes) becomes
// U+FFFD; the rest as ref_name.
std::string ref_name_lax(const char *name, const char *fallback) {
    if (name) {
        std::string_view n(name);
        if (!n.empty() && n.size() <= 1024 && n != "." && n != "..") {
            std::string o;
            for (size_t i = 0; i < n.size();) {
                const unsigned char c = (unsigned char)n[i];
                if (c < 0x80) {
                    o += c == '/' ? "\xE2\x88\x95" : (c < 0x20 || c == 0x7F) ? "_" : std::string(1, (char)c);
                    ++i;
                    continue;
                }
                size_t k = 2;
                while (k <= 4 && !(i + k <= n.size() && fz::utf8_valid(n.substr(i, k)))) ++k;
                if (k <= 4) {
                    o += n.substr(i, k);
                    i += k;
                } else {
                    o += "\xEF\xBF\xBD";
                    ++i;
                }
            }
            return o;
        }
    }
    return (fallback && *fallback) ? fallback : "item";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const char *const k_fallbacks[4] = {nullptr, "", "fallback", "f\tb"};
    const char *fallback = k_fallbacks[data[0] & 3];
    size_t len = size - 1;

    // UTF-8 over exactly the given bytes, from a block without a terminator.
    char *raw = (char *)calloc(len ? len : 1, 1);
    FZ_CHECK(raw, "no memory");
    if (len) memcpy(raw, data + 1, len);
    int u = dsmpl_utf8_ok(raw, len);
    FZ_CHECK(u == (fz::utf8_valid(std::string_view(raw, len)) ? 1 : 0), "utf8_ok gives %d", u);
    for (size_t cut = 0; cut < len && cut < 8; cut++)
        FZ_CHECK(dsmpl_utf8_ok(raw, cut) == (fz::utf8_valid(std::string_view(raw, cut)) ? 1 : 0),
                 "utf8_ok over %zu bytes", cut);
    free(raw);

    std::string text((const char *)data + 1, len);
    const char *t = text.c_str();

    int p = dsmpl_path_ok(t);
    FZ_CHECK(p == (ref_path_ok(t) ? 1 : 0), "path_ok(%s) gives %d", t, p);
    FZ_CHECK(dsmpl_path_ok(nullptr) == 0, "path_ok(null)");
    // The check by length: the same, and a NUL among the bytes fails it.
    const size_t tn = strlen(t);
    FZ_CHECK(dsmpl_path_ok_n(t, tn) == p, "path_ok_n(%s) differs", t);
    if (len > tn)
        FZ_CHECK(dsmpl_path_ok_n(text.data(), len) == 0, "path_ok_n passes a NUL: %s", t);
    {
        // A path that passes tells whether it is its own JSON literal.
        bool plain = false;
        if (dsmpl_path_ok_n(t, tn, &plain))
            FZ_CHECK(plain == (dsmpl_json_plain_len(t, tn) == tn), "path plain flag of %s", t);
        // A list entry's display name: the cleaned one, borrowed when clean.
        dsmpl_buf want_e{}, scratch{};
        dsmpl_view got{};
        FZ_CHECK(dsmpl_name_clean_entry(&want_e, len ? text.data() : nullptr, len, "/v/fb", 5) ==
                         0 &&
                     dsmpl_name_entry(&scratch, len ? text.data() : nullptr, len, "/v/fb", 5,
                                      &got) == 0,
                 "entry name failed");
        FZ_CHECK(std::string(got.p, got.n) == std::string(want_e.p, want_e.n),
                 "entry name differs for %s", t);
        FZ_CHECK(got.plain == (dsmpl_json_plain_len(got.p, got.n) == got.n),
                 "entry name plain flag for %s", t);
        dsmpl_buf_free(&want_e);
        dsmpl_buf_free(&scratch);
    }

    const char *bn = dsmpl_basename(t);
    const char *slash = strrchr(t, '/');
    FZ_CHECK(bn == (slash ? slash + 1 : t), "basename points elsewhere");
    FZ_CHECK(dsmpl_basename(nullptr) && !*dsmpl_basename(nullptr), "basename(null)");

    dsmpl_buf b{};
    FZ_CHECK(dsmpl_name_clean(&b, t, fallback) == 0, "name_clean failed");
    std::string want = ref_name(t, fallback);
    FZ_CHECK(b.p && want == std::string(b.p, b.n), "name_clean gives %s, want %s",
             b.p ? b.p : "(null)", want.c_str());
    dsmpl_buf_free(&b);
    {
        // A list entry's name: the same for UTF-8, stray bytes replaced otherwise.
        dsmpl_buf bu{};
        const std::string want_lax = ref_name_lax(t, fallback);
        FZ_CHECK(dsmpl_name_clean_lax(&bu, t, fallback) == 0 && bu.p &&
                     want_lax == std::string(bu.p, bu.n),
                 "name_clean_lax differs for %s", t);
        FZ_CHECK(fz::utf8_valid(std::string_view(bu.p, bu.n)), "lax name is not UTF-8");
        if (fz::utf8_valid(t)) FZ_CHECK(want_lax == want, "lax name of UTF-8 differs");
        dsmpl_buf_free(&bu);
    }
    // Appending to a buffer that already holds text keeps that text.
    dsmpl_buf b2{};
    FZ_CHECK(dsmpl_buf_adds(&b2, "x:") == 0 && dsmpl_name_clean(&b2, t, fallback) == 0, "append");
    FZ_CHECK(std::string(b2.p, b2.n) == "x:" + want, "name appended after text differs");
    dsmpl_buf_free(&b2);

    // JSON string of the text reads back to the text when it is UTF-8.
    dsmpl_buf j{};
    FZ_CHECK(dsmpl_buf_json_str(&j, t) == 0, "json_str failed");
    FZ_CHECK(std::string(j.p, j.n) == fz::json_str(t), "json_str differs");
    if (fz::utf8_valid(t)) {
        fz::doc d(std::string(j.p, j.n));
        FZ_CHECK(d.root() && yyjson_is_str(d.root()) && strcmp(yyjson_get_str(d.root()), t) == 0,
                 "json_str does not read back");
    }
    dsmpl_buf_free(&j);

    // Percent-encoding keeps only the unreserved bytes.
    dsmpl_buf q{};
    FZ_CHECK(dsmpl_buf_addq(&q, t) == 0, "addq failed");
    for (size_t i = 0; i < q.n; i++) {
        unsigned char c = (unsigned char)q.p[i];
        FZ_CHECK(isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%',
                 "encoded byte 0x%02x", c);
    }
    dsmpl_buf_free(&q);

    if (data[0] & 0x80) {
        char g[40];
        memset(g, 'G', sizeof g);
        FZ_CHECK(dsmpl_new_guid(g, 36) == 0 && g[0] == 'G', "guid into 36 bytes");
        FZ_CHECK(dsmpl_new_guid(g, sizeof g) == 1 && strlen(g) == 36, "guid");
        for (int i = 0; i < 36; i++) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            FZ_CHECK(dash ? g[i] == '-' : (isdigit((unsigned char)g[i]) || (g[i] >= 'a' && g[i] <= 'f')),
                     "guid %s", g);
        }
        FZ_CHECK(g[14] == '4' && strchr("89ab", g[19]), "guid version/variant %s", g);
    }
    return 0;
}
