// Fuzz target: URL redaction, message scrubbing and the first-line reducer.
//
// Input: one flag byte (bits 0-3 choose a small output capacity), then up to
// four fields separated by NUL bytes: URL, password, session id, message.
#include <algorithm>

#include "fuzz_common.h"

#include "dsmpl_internal.h"

namespace {

constexpr const char *k_keys[] = {"_sid=", "passwd=",   "password=", "pw=",
                                  "otp_code=", "sid=", "device_id="};

char fold(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

bool ci_prefix(const char *s, const char *pre) {
    for (; *pre; s++, pre++)
        if (fold(*s) != fold(*pre)) return false;
    return true;
}

// Every secret key right after a ?, &, ; or # is followed by *** and then the
// end, a &, a ; or a #.
void check_masked(const std::string &r) {
    for (size_t i = 0; i < r.size(); i++) {
        if (!strchr("?&;#", r[i])) continue;
        for (const char *k : k_keys) {
            if (!ci_prefix(r.c_str() + i + 1, k)) continue;
            size_t v = i + 1 + strlen(k);
            FZ_CHECK(r.compare(v, 3, "***") == 0 &&
                         (v + 3 == r.size() || strchr("&;#", r[v + 3])),
                     "unmasked %s at %zu in %s", k, i, r.c_str());
        }
    }
}

// Reference: every run of overlapping occurrences of sec (4 bytes or more),
// from left to right, becomes ***, again until none is left.
void ref_mask(std::string &s, const std::string &sec) {
    if (sec.size() < 4) return;
    for (bool again = true; again;) {
        again = false;
        std::string o;
        for (size_t i = 0; i < s.size();) {
            if (s.compare(i, sec.size(), sec) != 0) {
                o += s[i++];
                continue;
            }
            size_t end = i + sec.size();
            for (size_t j = i + 1; j < end; j++)
                if (s.compare(j, sec.size(), sec) == 0) end = std::max(end, j + sec.size());
            o += "***";
            i = end;
            again = true;
        }
        s = o;
    }
}

// Whether `s` ends with the first 4 or more bytes of `sec`, but not all.
bool ends_inside(const std::string &s, const std::string &sec) {
    for (size_t n = 4; n < sec.size() && n <= s.size(); n++)
        if (s.compare(s.size() - n, n, sec, 0, n) == 0) return true;
    return false;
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
    size_t starts = 0;
    for (char ch : r) starts += strchr("?&;#", ch) && ch ? 1 : 0;
    FZ_CHECK(strlen(again) <= r.size() + 3 * starts, "second redaction grew the text");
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

    // Scrubbing: every whole occurrence of a secret goes. With one secret
    // that the text can carry only as it is (no '%' or '\\' in the text, no
    // '*' in the secret) and that the text does not end inside, the result
    // is the reference's.
    char buf[768];
    snprintf(buf, sizeof buf, "%s", text.c_str());
    const std::string kept(buf);
    dsmpl_cfg c{};
    c.password = const_cast<char *>(pw.c_str());
    dsmpl_scrub(buf, &c, sid.c_str());
    FZ_CHECK(strlen(buf) <= kept.size(), "scrub grew the text");
    if (pw.size() >= 4 && pw.find('*') == std::string::npos)
        FZ_CHECK(!strstr(buf, pw.c_str()), "password survives the scrub");
    if (sid.size() >= 4) FZ_CHECK(!strstr(buf, sid.c_str()), "session id survives the scrub");
    if (sid.empty() && pw.find('*') == std::string::npos &&
        kept.find_first_of("%\\") == std::string::npos && !ends_inside(kept, pw)) {
        std::string want = kept;
        ref_mask(want, pw);
        FZ_CHECK(want == buf, "scrub gives [%s], want [%s]", buf, want.c_str());
    }
    dsmpl_scrub(nullptr, &c, sid.c_str());
    snprintf(buf, sizeof buf, "%s", text.c_str());
    dsmpl_scrub(buf, nullptr, nullptr);
    FZ_CHECK(strcmp(buf, std::string(text.c_str()).substr(0, 767).c_str()) == 0,
             "scrub without secrets changed the text");

    // A secret of the call echoed in a quoted text, in one of its forms and
    // at any place: no 6-byte fragment of it (4 for a shorter secret) shows
    // in the quoted line or in the masked URL. Fragments that the text
    // around the echo could supply itself are not judged. The forms are the
    // library's own spellings (as is, percent-encoded, escaped as JSON) and
    // the spellings it never writes (ref::foreign), which no URL the library
    // masks carries: those are judged in the quoted line only.
    if (pw.size() >= 4 && pw.find('*') == std::string::npos) {
        const size_t at = std::min(text.size(), (size_t)(data[0] >> 4) * 12);
        const std::string before = text.substr(0, at), after = text.substr(at);
        const int kinds = 3 + (int)ref::foreign::count;
        const int kind = (int)(size % (size_t)kinds);
        const std::string quoted_pw = fz::json_str(pw);
        const std::string own[3] = {pw, fz::pct(pw), quoted_pw.substr(1, quoted_pw.size() - 2)};
        const std::string form =
            kind < 3 ? own[kind] : ref::foreign_form(pw, (ref::foreign)(kind - 3));
        const std::string echo = before + form + after;
        dsmpl_cfg call{};
        call.password = const_cast<char *>(pw.c_str());
        dsmpl_secrets_begin(&call);
        dsmpl_secrets_add(sid.c_str());
        char quoted[512];
        dsmpl_quote_line(echo.c_str(), quoted, sizeof quoted);
        char *masked = (char *)malloc(2 * echo.size() + 16);
        FZ_CHECK(masked, "no memory");
        dsmpl_redact_into(echo.c_str(), masked, 2 * echo.size() + 16);
        // The same texts with the echo already masked: a fragment they show
        // was made by the text around it (user information taken out of a
        // URL joins its two sides), not by the secret.
        const std::string plain = before + "***" + after;
        char ref_quoted[512];
        dsmpl_quote_line(plain.c_str(), ref_quoted, sizeof ref_quoted);
        char *ref_masked = (char *)malloc(2 * plain.size() + 16);
        FZ_CHECK(ref_masked, "no memory");
        dsmpl_redact_into(plain.c_str(), ref_masked, 2 * plain.size() + 16);
        dsmpl_secrets_end();
        const size_t k = form.size() >= 6 ? 6 : 4;
        bool apart = true; // no piece of the echo in the text around it
        for (size_t i = 0; i + 4 <= form.size() && apart; i++)
            apart = !fz::contains(before, form.substr(i, 4)) &&
                    !fz::contains(after, form.substr(i, 4));
        for (size_t i = 0; apart && i + k <= form.size(); i++) {
            const std::string f = form.substr(i, k);
            bool judged = true;
            for (unsigned char ch : f) judged = judged && ch > 0x20 && ch < 0x7F && ch != '*';
            if (!judged) continue;
            FZ_CHECK(!fz::contains(quoted, f) || fz::contains(ref_quoted, f),
                     "fragment [%s] of a secret in the quoted line [%s]", f.c_str(), quoted);
            if (kind < 3)
                FZ_CHECK(!fz::contains(masked, f) || fz::contains(ref_masked, f),
                         "fragment [%s] of a secret in the URL [%s]", f.c_str(), masked);
        }
        // A foreign spelling that starts on the quoted part of the first
        // line (no line end or NUL before it) keeps the whole text out,
        // unless it is one of the library's own (which is masked). With no
        // other secret, nothing else decides.
        auto upper = [](std::string v) {
            for (char &ch : v) ch = (char)toupper((unsigned char)ch);
            return v;
        };
        bool own_spelling = false;
        for (const std::string &o : own) own_spelling = own_spelling || upper(o) == upper(form);
        if (kind >= 3 && !own_spelling && sid.size() < 4 && at < 150 &&
            before.find_first_of(std::string("\r\n\0", 3)) == std::string::npos)
            FZ_CHECK(quoted[0] == '\0', "a foreign spelling of a secret, quoted as [%s]", quoted);
        free(ref_masked);
        free(masked);
    }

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
