// cli_dsm.cpp - the Web API as dsmpl reads it beside the library.
#include "cli_dsm.h"

#include <cstring>

#include <yyjson.h>

namespace dsmpl_cli {

namespace {

// The value of `key` in the query of `url`, a view into `url`.
std::string_view param(std::string_view url, const char *key) {
    // The first pair with this key wins, and the value stays percent-encoded. For
    // "x?api=A&method=list" and "method", the second pair runs from 8 to 19, so the value is the 4
    // characters from 15: "list".
    size_t q = url.find('?');
    if (q == std::string_view::npos) return {};
    size_t klen = strlen(key);
    size_t i = q + 1;
    while (i < url.size()) {
        size_t e = url.find('&', i);
        if (e == std::string_view::npos) e = url.size();
        // The length test comes first so that url[i + klen] lies inside this pair. A bare key
        // without '=' does not match.
        if (e - i > klen && url.compare(i, klen, key) == 0 && url[i + klen] == '=')
            return url.substr(i + klen + 1, e - i - klen - 1);
        i = e + 1;
    }
    return {};
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the value of a member named `quoted` (the name with its quotes)
// starts when the name sits at `at`, else npos. A quote inside a string is
// always escaped, so an unescaped `"name"` before a colon is a member name.
size_t value_at(std::string_view text, size_t at, std::string_view quoted) {
    // Counts the backslashes right before the quote. An odd number means the quote is escaped and
    // belongs to a string's text; an even number is only escaped backslashes, so the quote is
    // real.
    size_t slashes = 0;
    while (at > slashes && text[at - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2) return std::string_view::npos;
    size_t i = at + quoted.size();
    while (i < text.size() && blank(text[i])) ++i;
    // Without a colon the hit is a string value that happens to equal the name, such as a folder
    // called "total".
    if (i >= text.size() || text[i] != ':') return std::string_view::npos;
    for (++i; i < text.size() && blank(text[i]);) ++i;
    return i;
}

// The value of the last member named `quoted`, searched from the end: for
// the members an answer carries after its entries.
std::string_view last_member(std::string_view text, std::string_view quoted) {
    // Each miss moves `end` down to the hit, so the next search must start at least one character
    // earlier. A miss at 0 ends the loop.
    for (size_t end = text.size(); end > 0;) {
        size_t k = text.rfind(quoted, end - 1);
        if (k == std::string_view::npos) return {};
        size_t v = value_at(text, k, quoted);
        if (v != std::string_view::npos) return text.substr(v);
        end = k;
    }
    return {};
}

// The members named `quoted` anywhere in `text`.
long count_members(std::string_view text, std::string_view quoted) {
    // Uses memmem and no parse tree, as a page can be large. The search includes the opening
    // quote, so "real_path" is not taken for "path".
    long n = 0;
    const char *p = text.data(), *end = text.data() + text.size();
    while (const void *hit = memmem(p, static_cast<size_t>(end - p), quoted.data(), quoted.size())) {
        const char *h = static_cast<const char *>(hit);
        if (value_at(text, static_cast<size_t>(h - text.data()), quoted) != std::string_view::npos) ++n;
        p = h + quoted.size();
    }
    return n;
}

// An integer value (as `yyjson_is_int` takes one), else -1.
long int_value(std::string_view v) {
    // Digits are no longer added once n reaches 10^15, which keeps a long run of them from
    // overflowing a 64-bit long. "1234}" gives 1234, while "12.5", "1e3", a lone "-" and an empty
    // view give -1.
    size_t i = v.size() && v[0] == '-' ? 1 : 0, digits = 0;
    long n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, ++digits)
        if (n < 1000000000000000L) n = n * 10 + (v[i] - '0');
    if (!digits || (i < v.size() && (v[i] == '.' || v[i] == 'e' || v[i] == 'E'))) return -1;
    return v[0] == '-' ? -n : n;
}

// The character after the word must end the value, so a longer word that begins with "true" is not
// accepted.
bool is_true(std::string_view v) {
    return v.substr(0, 4) == "true" && (v.size() == 4 || v[4] == ',' || v[4] == '}' || blank(v[4]));
}

// Holds the parsed document for one scope. yyjson returns null for text that is not JSON, and its
// accessors take null, so callers can chain lookups without checks. Strings got from the tree die
// with it and must be copied.
struct JsonDoc {
    yyjson_doc *d;
    explicit JsonDoc(std::string_view s) : d(yyjson_read(s.data(), s.size(), 0)) {}
    ~JsonDoc() { yyjson_doc_free(d); }
    yyjson_val *root() const { return yyjson_doc_get_root(d); }
};

long int_at(yyjson_val *obj, const char *key) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    return yyjson_is_int(v) ? static_cast<long>(yyjson_get_sint(v)) : -1;
}

// explicit_bzero is used because the compiler may drop a plain memset on a string about to be
// emptied. It has to run before clear(), which sets the size to 0.
void forget(std::string &secret) {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

std::string query_param(std::string_view url, const char *key) { return std::string(param(url, key)); }

// An absent parameter reads as "", so a URL without a method, or with an empty otp_code, may be
// repeated.
bool may_repeat(const char *url) { return param(url, "method") != "create" && param(url, "otp_code").empty(); }

DsmWatch::~DsmWatch() {
    forget(sid_);
    for (auto &o : open_) forget(o);
}

void DsmWatch::count_entries(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    count_entries_ = on;
}

// Records one exchange under the lock, then takes one of two routes: a successful listing is
// scanned as text, all else is parsed as JSON. `url`, `api`, `method` and `body` are views into
// `x`, so what is kept must be copied.
void DsmWatch::seen(const Exchange &x) {
    std::string_view url = x.url;
    std::string_view api = param(url, "api"), method = param(url, "method");
    std::string_view body = x.body ? std::string_view(x.body, x.size) : std::string_view();
    bool listing = api == "SYNO.FileStation.List" && (method == "list" || method == "list_share");
    bool page = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.api = api;
        seen_.method = method;
        seen_.http = x.http;
        seen_.curl_code = x.curl_code;
        // Cleared for each exchange, so an earlier error code cannot be used to explain a later
        // failure.
        seen_.dsm_error = 0;
        if (!x.body) return;
        // Searched from the end because `success` and `total` follow the entries there, and an
        // entry's text cannot pass for them.
        if (listing && is_true(last_member(body, "\"success\""))) {
            // A page: scanned, not parsed.
            long total = int_value(last_member(body, "\"total\""));
            if (method == "list_share") {
                seen_.shares = total;
            } else {
                seen_.pages++;
                if (count_entries_) seen_.entries += count_members(body, "\"path\"");
                seen_.total = total;
                page = true;
            }
        } else {
            // The small answers, and whatever the scan did not take.
            JsonDoc doc(body);
            yyjson_val *root = doc.root();
            bool ok = yyjson_is_true(yyjson_obj_get(root, "success"));
            yyjson_val *data = yyjson_obj_get(root, "data");
            // Stays 0 when the body is not JSON at all. An unsuccessful JSON answer without an
            // integer code gives -1.
            seen_.dsm_error = root && !ok ? int_at(yyjson_obj_get(root, "error"), "code") : 0;
            if (!ok) return;
            if (api == "SYNO.API.Auth" && method == "login") {
                yyjson_val *sid = yyjson_obj_get(data, "sid");
                if (yyjson_is_str(sid)) {
                    // The older session is put aside before sid_ is overwritten, as it still needs
                    // its own logout. After the move sid_ has no specified content, so it is
                    // emptied explicitly before the new id goes in.
                    if (!sid_.empty()) open_.push_back(std::move(sid_));
                    forget(sid_);
                    sid_.assign(yyjson_get_str(sid), yyjson_get_len(sid));
                    auth_url_ = url.substr(0, url.find('?'));
                    auth_version_ = param(url, "version");
                }
                if (!param(url, "otp_code").empty()) {
                    code_logins_++;
                    // Reset at each login with a code, so the answer describes the last such login
                    // and not an earlier one.
                    code_token_ = false;
                    for (const char *k : {"did", "device_id"}) {
                        yyjson_val *v = yyjson_obj_get(data, k);
                        if (yyjson_is_str(v) && yyjson_get_len(v) > 0) code_token_ = true;
                    }
                }
            } else if (api == "SYNO.API.Auth" && method == "logout") {
                std::string_view gone = param(url, "_sid");
                // Logging out the current session brings back the latest one put aside. With
                // logins A then B, sid_ is B and open_ holds A; B's logout makes sid_ A again. If
                // A goes first, it is just removed from open_ and sid_ stays B.
                if (!sid_.empty() && gone == sid_) {
                    forget(sid_);
                    if (!open_.empty()) {
                        sid_ = std::move(open_.back());
                        open_.pop_back();
                    }
                } else {
                    for (auto it = open_.begin(); it != open_.end(); ++it)
                        if (*it == gone) {
                            forget(*it);
                            open_.erase(it);
                            break;
                        }
                }
            } else if (listing && method == "list_share") {
                seen_.shares = int_at(data, "total");
            } else if (listing) {
                seen_.pages++;
                if (count_entries_) seen_.entries += static_cast<long>(yyjson_arr_size(yyjson_obj_get(data, "files")));
                seen_.total = int_at(data, "total");
                page = true;
            }
        }
    }
    // Called after the lock is released, because observed() takes the same mutex, which is not
    // recursive. The callback may therefore call this object's methods too.
    if (page && on_page) on_page(observed());
}

Observed DsmWatch::observed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
}

std::string DsmWatch::logout_url() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Empty both before the first login and once the last open session is logged out.
    if (sid_.empty()) return "";
    return auth_url_ + "?api=SYNO.API.Auth&version=" + (auth_version_.empty() ? "1" : auth_version_) +
           "&method=logout&_sid=" + sid_;
}

}  // namespace dsmpl_cli

namespace dsmpl_cli {

long DsmWatch::code_logins() const {
    std::lock_guard<std::mutex> lock(mu_);
    return code_logins_;
}

bool DsmWatch::code_login_gave_token() const {
    std::lock_guard<std::mutex> lock(mu_);
    return code_token_;
}

}  // namespace dsmpl_cli
