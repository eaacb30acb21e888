// Fuzz target: the settings parser and the base-URL normaliser.
//
// Input: one flag byte (bit 0: credentials required, bits 1-3: size of the
// message buffer), then the settings document. The same bytes after the flag
// are also given to the normaliser as a URL.
#include "fuzz_common.h"

#include "dsmpl_internal.h"

namespace {

// Texts accepted by check_message from both the parser and the normaliser. Matching is byte for
// byte, so a text added or reworded in either one must be changed here too, or the target stops on
// it.
constexpr const char *k_messages[] = {
    "settings are NULL",
    "settings are larger than 1 MiB",
    "settings are not a JSON object",
    "RuntimeType is not SYNOLOGY",
    "URL (or Host / ServerUrl / HostName) is required",
    "Port is invalid",
    "UserName is required",
    "OtpCode must be 6 to 8 digits",
    "DeviceName is not usable",
    "out of memory",
    "URL is empty",
    "URL is longer than 2048 bytes",
    "URL contains a space or a control character",
    "URL scheme is not http or https",
    "URL has no host",
    "URL has an unterminated IPv6 literal",
    "URL host is malformed",
    "URL host contains an invalid character",
    "URL port is invalid",
    "URL port is out of range",
    "URL must not carry a query or a fragment",
    "URL path must not contain '@'",
};

// A message cut to the buffer must be a prefix of one of the known texts.
void check_message(const char *msg, size_t mn) {
    // The scan is bounded by mn, so a message without its NUL gives len == mn and fails the next
    // check instead of being read past the buffer.
    size_t len = strnlen(msg, mn);
    FZ_CHECK(len < mn, "message not terminated within %zu bytes", mn);
    std::string_view m(msg, len);
    for (const char *k : k_messages) {
        std::string_view kk(k);
        // The length must be exactly what the buffer allows, so a message cut too early fails as
        // well. With mn 8, "URL is empty" must arrive as the 7 bytes "URL is "; with mn 1, the
        // empty text matches the first entry.
        if (len == std::min(kk.size(), mn - 1) && kk.substr(0, len) == m) return;
    }
    FZ_CHECK(false, "unknown message \"%s\" (buffer %zu)", msg, mn);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An absent field must be null: an empty string fails at n > 0, which also keeps s[n - 1] from
// being evaluated for it.
void check_trimmed(const char *s, const char *what) {
    if (!s) return;
    size_t n = strlen(s);
    FZ_CHECK(n > 0 && !is_ws(s[0]) && !is_ws(s[n - 1]), "%s is not trimmed: [%s]", what, s);
}

void check_base(const char *base) {
    std::string_view b(base);
    bool https = b.substr(0, 8) == "https://";
    FZ_CHECK(https || b.substr(0, 7) == "http://", "base has no http(s) scheme: %s", base);
    size_t start = https ? 8 : 7;
    FZ_CHECK(b.size() > start, "base has no authority: %s", base);
    FZ_CHECK(b.back() != '/', "base ends with a slash: %s", base);
    FZ_CHECK(b.size() <= 2048 + 8 + 6, "base too long (%zu)", b.size());
    // Read as unsigned char, UTF-8 bytes from 0x80 up pass the > 0x20 test; as a signed char they
    // would be negative and fail.
    for (unsigned char c : b)
        FZ_CHECK(c > 0x20 && c != 0x7F && c != '"' && c != '<' && c != '>' && c != '\\',
                 "base holds byte 0x%02x: %s", c, base);
    FZ_CHECK(b.find_first_of("?#") == std::string_view::npos, "base holds ? or #: %s", base);
    // Normalising a normalised URL changes nothing (within the length limit:
    // a scheme-less URL of 2048 bytes grows by its added "http://").
    if (b.size() > 2048) return;
    char m2[256];
    // m2 is printed only when the result is null, as it is not initialised here.
    char *again = dsmpl_norm_base(base, m2, sizeof m2);
    FZ_CHECK(again && strcmp(again, base) == 0, "normalising %s again gives %s (%s)", base,
             again ? again : "null", again ? "" : m2);
    free(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const size_t k_mn[8] = {768, 512, 1, 2, 8, 17, 31, 256};
    int creds = data[0] & 1;
    // Flag byte 0x05, for example, sets creds to 1 and picks k_mn[2], a 1-byte buffer with room
    // for the NUL alone.
    size_t mn = k_mn[(data[0] >> 1) & 7];
    std::string text((const char *)data + 1, size - 1);
    // This judges all bytes, while c_str() hands the library only those before the first NUL.
    // Valid UTF-8 stays valid when cut at a NUL, so the checks that depend on this flag still
    // hold.
    bool text_utf8 = fz::utf8_valid(text);

    // Settings.
    dsmpl_cfg c;
    // With every pointer starting as non-null garbage, a field the parser forgets to set shows up
    // in the checks below or in dsmpl_cfg_free.
    memset(&c, 0x5A, sizeof c);
    char msg[768];
    memset(msg, 'Z', sizeof msg);
    int rc = dsmpl_cfg_parse(text.c_str(), creds, &c, msg, mn);
    FZ_CHECK(rc == RTPLG_OK || rc == RTPLG_E_CONFIG, "status %d", rc);
    if (rc == RTPLG_OK) {
        FZ_CHECK(c.base && c.webapi && c.password, "missing field after success");
        FZ_CHECK(!creds || c.user, "no user although credentials are required");
        check_base(c.base);
        std::string b(c.base);
        if (b.size() >= 7 && b.compare(b.size() - 7, 7, "/webapi") == 0) b.resize(b.size() - 7);
        FZ_CHECK(b + "/webapi" == c.webapi, "webapi %s for base %s", c.webapi, c.base);
        check_trimmed(c.user, "user");
        check_trimmed(c.id, "id");
        if (text_utf8) {
            FZ_CHECK(fz::utf8_valid(c.base), "base is not UTF-8");
            FZ_CHECK(fz::utf8_valid(c.password), "password is not UTF-8");
        }
        // The export gives the same base URL and leaves it in the slots.
        const char *full = dsmpl_full_url(text.c_str());
        FZ_CHECK(full && strcmp(full, c.base) == 0, "dsmpl_full_url %s, parse %s",
                 full ? full : "null", c.base);
        FZ_CHECK(strcmp(dsmpl_result_json(), c.base) == 0 && dsmpl_last_error()[0] == 0,
                 "slots after dsmpl_full_url");
        dsmpl_cfg_free(&c);
    } else {
        FZ_CHECK(!c.base && !c.webapi && !c.user && !c.password && !c.id,
                 "fields left after a failed parse");
        if (mn) check_message(msg, mn);
        // dsmpl_full_url is compared with a parse that requires no credentials. With creds set,
        // the failure may be only a missing user name, which says nothing about the URL. The parse
        // is repeated because msg may have been cut to mn bytes.
        if (!creds) {
            char m512[512];
            dsmpl_cfg c2{};
            int rc2 = dsmpl_cfg_parse(text.c_str(), 0, &c2, m512, sizeof m512);
            FZ_CHECK(rc2 == RTPLG_E_CONFIG, "second parse differs");
            const char *full = dsmpl_full_url(text.c_str());
            FZ_CHECK(!full, "dsmpl_full_url succeeded where the parse failed");
            FZ_CHECK(strcmp(dsmpl_last_error(), m512) == 0 && dsmpl_result_json()[0] == 0,
                     "slots after a failed dsmpl_full_url: %s / %s", dsmpl_last_error(), m512);
        }
    }
    // Freed repeatedly on purpose: dsmpl_cfg_free must leave the struct fit to be freed again,
    // after success as after failure.
    dsmpl_cfg_free(&c);
    dsmpl_cfg_free(&c);

    // The normaliser on the raw text.
    char nm[512];
    memset(nm, 'Z', sizeof nm);
    char *base = dsmpl_norm_base(text.c_str(), nm, sizeof nm);
    if (base) {
        check_base(base);
        if (text_utf8) FZ_CHECK(fz::utf8_valid(base), "normalised URL is not UTF-8");
        free(base);
    } else {
        // This buffer is longer than every known text, so here the message must match one in full.
        check_message(nm, sizeof nm);
    }
    return 0;
}
