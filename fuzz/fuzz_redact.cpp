// Fuzz target: URL redaction, message scrubbing and the first-line reducer.
//
// Input: one flag byte (bits 0-3 choose a small output capacity), then up to
// four fields separated by NUL bytes: URL, password, session id, message.
#include <algorithm>

#include "fuzz_common.h"

#include "dsmpl_internal.h"

namespace {

constexpr const char *k_keys[] = {"_sid=", "passwd=", "password=", "pw=", "otp_code=", "sid="};

char fold(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

bool ci_prefix(const char *s, const char *pre) {
    for (; *pre; s++, pre++)
        if (fold(*s) != fold(*pre)) return false;
    return true;
}

// Every secret key right after a ? or & is followed by *** and then the end,
// a & or a #.
void check_masked(const std::string &r) {
    for (size_t i = 0; i < r.size(); i++) {
        if (r[i] != '?' && r[i] != '&') continue;
        for (const char *k : k_keys) {
            if (!ci_prefix(r.c_str() + i + 1, k)) continue;
            size_t v = i + 1 + strlen(k);
            FZ_CHECK(r.compare(v, 3, "***") == 0 &&
                         (v + 3 == r.size() || r[v + 3] == '&' || r[v + 3] == '#'),
                     "unmasked %s at %zu in %s", k, i, r.c_str());
        }
    }
}

// Reference: every occurrence of sec (4 bytes or more) becomes ***, searching
// again from the start after each replacement.
void ref_mask(std::string &s, const std::string &sec) {
    if (sec.size() < 4) return;
    for (;;) {
        size_t p = s.find(sec);
        if (p == std::string::npos) return;
        s.replace(p, sec.size(), "***");
    }
}

std::string ref_body_line(const std::string &body, size_t n) {
    if (n == 0) return "";
    size_t i = 0;
    while (i < body.size() && (body[i] == '\r' || body[i] == '\n')) i++;
    std::string o;
    while (i < body.size() && body[i] != '\r' && body[i] != '\n' && o.size() < 160 &&
           o.size() < n - 1) {
        unsigned char c = (unsigned char)body[i++];
        o += (c >= 0x20 && c <= 0x7E) ? (char)c : ' ';
    }
    while (!o.empty() && o.back() == ' ') o.pop_back();
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const size_t k_small[16] = {0, 1, 2, 3, 4, 5, 8, 9, 16, 33, 64, 100, 160, 200, 511, 512};
    size_t small = k_small[data[0] & 15];
    fz::fields f(data + 1, size - 1, std::string_view("\0", 1), 4);
    std::string url = f.get(0), pw = f.get(1), sid = f.get(2), text = f.get(3);

    // Redaction into an area that always holds the whole result.
    size_t len = url.size();
    size_t an = 2 * len + 16;
    char *area = (char *)malloc(an);
    FZ_CHECK(area, "no memory for the area");
    memset(area, 'Q', an);
    dsmpl_redact_into(url.c_str(), area, an);
    std::string r(area, strnlen(area, an));
    FZ_CHECK(r.size() < an, "result not terminated");
    FZ_CHECK(4 * r.size() <= 7 * len, "result %zu bytes for %zu of input", r.size(), len);
    check_masked(r);
    if (fz::utf8_valid(url)) {
        // Only ASCII is removed or inserted, and only next to ASCII bytes.
        FZ_CHECK(fz::utf8_valid(r), "redaction broke UTF-8");
    }

    // Redacting the result again keeps everything masked. (It need not be
    // the same text: a masked value may have held the ? that ended the
    // authority, so the second pass can see a longer user-info part.)
    char *again = (char *)malloc(2 * r.size() + 16);
    FZ_CHECK(again, "no memory");
    dsmpl_redact_into(r.c_str(), again, 2 * r.size() + 16);
    check_masked(again);
    FZ_CHECK(strlen(again) <= r.size() + 3 * std::count(r.begin(), r.end(), '&') + 3 *
                                              std::count(r.begin(), r.end(), '?'),
             "second redaction grew the text");
    free(again);

    // A small area receives a prefix; capacity 0 leaves it untouched.
    char cut[600];
    memset(cut, 'Q', sizeof cut);
    dsmpl_redact_into(url.c_str(), cut, small);
    if (small == 0) {
        FZ_CHECK(cut[0] == 'Q', "capacity 0 wrote into the area");
    } else {
        std::string want = r.substr(0, std::min(r.size(), small - 1));
        FZ_CHECK(want == std::string(cut, strnlen(cut, small)) && cut[want.size()] == 0,
                 "cut result differs");
    }

    // The export gives the same text.
    const char *ex = dsmpl_redact(url.c_str());
    FZ_CHECK(ex && r == ex, "dsmpl_redact differs from dsmpl_redact_into");
    free(area);

    // Scrubbing, compared with the reference.
    char buf[768];
    snprintf(buf, sizeof buf, "%s", text.c_str());
    std::string want(buf);
    ref_mask(want, pw);
    ref_mask(want, sid);
    dsmpl_cfg c{};
    c.password = const_cast<char *>(pw.c_str());
    dsmpl_scrub(buf, &c, sid.c_str());
    FZ_CHECK(want == buf, "scrub gives [%s], want [%s]", buf, want.c_str());
    if (pw.size() >= 4 && pw.find('*') == std::string::npos)
        FZ_CHECK(!strstr(buf, pw.c_str()), "password survives the scrub");
    if (sid.size() >= 4) FZ_CHECK(!strstr(buf, sid.c_str()), "session id survives the scrub");
    dsmpl_scrub(nullptr, &c, sid.c_str());
    snprintf(buf, sizeof buf, "%s", text.c_str());
    dsmpl_scrub(buf, nullptr, nullptr);
    FZ_CHECK(strcmp(buf, std::string(text.c_str()).substr(0, 767).c_str()) == 0,
             "scrub without secrets changed the text");

    // The first line of a body.
    char line[200];
    memset(line, 'Q', sizeof line);
    size_t ln = small > sizeof line ? sizeof line : small;
    dsmpl_body_line(text.c_str(), line, ln);
    if (ln == 0) {
        FZ_CHECK(line[0] == 'Q', "capacity 0 wrote into the line");
    } else {
        std::string wl = ref_body_line(text.c_str(), ln);
        FZ_CHECK(wl == line, "body line [%s], want [%s]", line, wl.c_str());
    }
    dsmpl_body_line(text.c_str(), line, sizeof line);
    FZ_CHECK(ref_body_line(text.c_str(), sizeof line) == line, "body line differs");
    return 0;
}
