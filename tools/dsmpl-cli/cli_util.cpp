// cli_util.cpp - small text helpers.
#include "cli_util.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include <yyjson.h>

namespace dsmpl_cli {

bool stdout_failure_told = false;

// The length is passed along, so a NUL inside `s` is escaped rather than ending the text. When the
// writer fails, as it does on invalid UTF-8, the result is an empty JSON string, which keeps the
// surrounding document well-formed.
std::string json_quote(const std::string &s) {
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *v = yyjson_mut_strncpy(d, s.data(), s.size());
    char *t = yyjson_mut_val_write(v, 0, nullptr);
    std::string out = t ? t : "\"\"";
    free(t);
    yyjson_mut_doc_free(d);
    return out;
}

bool read_file(const std::string &path, std::string &out, std::string &err) {
    // Reads stdin to its end, so a second "-" in the same run would find nothing left.
    if (path == "-") {
        out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string member(std::string_view doc, const char *key) {
    // A document that does not parse, a missing key and a value that is not a string all give "",
    // because the yyjson getters accept null. Callers cannot tell these apart.
    yyjson_doc *d = yyjson_read(doc.data(), doc.size(), 0);
    yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(d), key);
    std::string out = yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "";
    yyjson_doc_free(d);
    return out;
}

std::string without_member(std::string_view doc, const char *key) {
    yyjson_doc *d = yyjson_read(doc.data(), doc.size(), 0);
    // Text that does not parse comes back unchanged. Otherwise the result is written anew in
    // compact form, so spacing may differ from the input even when `key` was absent.
    if (!d) return std::string(doc);
    // A parsed document is read-only, so the removal works on a mutable copy; the copy stands by
    // itself and the original can go at once.
    yyjson_mut_doc *m = yyjson_doc_mut_copy(d, nullptr);
    yyjson_doc_free(d);
    yyjson_mut_obj_remove_key(yyjson_mut_doc_get_root(m), key);
    char *t = yyjson_mut_write(m, 0, nullptr);
    std::string out = t ? std::string(t) : std::string(doc);
    free(t);
    yyjson_mut_doc_free(m);
    return out;
}

// "file" or "dir" for the entry `name` of an items document, "" when absent.
std::string item_kind(std::string_view doc, const std::string &name) {
    yyjson_doc *d = yyjson_read(doc.data(), doc.size(), 0);
    yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(d), "items");
    std::string kind;
    size_t i, n;
    yyjson_val *it;
    // Runs to the end without stopping at a match, so the last of several entries with one name
    // decides. A missing or non-array "items" gives no rounds and leaves the kind empty.
    yyjson_arr_foreach(items, i, n, it) {
        yyjson_val *nm = yyjson_obj_get(it, "name");
        if (yyjson_is_str(nm) && name == yyjson_get_str(nm))
            kind = yyjson_is_true(yyjson_obj_get(it, "folder")) ? "dir" : "file";
    }
    yyjson_doc_free(d);
    return kind;
}

// "/video/", "video" and "/" as FileStation paths: "/video", "/video", "".
std::string folder_path(const std::string &p) {
    std::string out;
    // Each round skips a run of slashes and takes the part up to the next one, so "//a//b/"
    // becomes "/a/b". Parts such as ".." are kept as they are.
    for (size_t i = 0; i < p.size();) {
        while (i < p.size() && p[i] == '/') ++i;
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        if (j > i) out += "/" + p.substr(i, j - i);
        i = j;
    }
    return out;
}

// A byte count with an optional k, M or G (binary) suffix.
bool parse_size(const std::string &s, int64_t &v) {
    size_t n = 0;
    while (n < s.size() && isdigit(static_cast<unsigned char>(s[n]))) ++n;
    // At least one digit is needed, and fifteen are certain to fit what std::stoll returns. On
    // failure `v` is left as it was.
    if (n == 0 || n > 15) return false;
    std::string unit = s.substr(n);
    int64_t mul = 1;
    if (!unit.empty()) {
        // The unit letter is taken in either case, the rest only as "B" or "iB": "10M", "10mB" and
        // "10MiB" all give 10 * 1048576 = 10485760, while "10mb" is refused. A plain "B" means
        // bytes.
        char u = static_cast<char>(toupper(static_cast<unsigned char>(unit[0])));
        std::string rest = unit.substr(1);
        if (rest != "" && rest != "B" && rest != "iB") return false;
        if (u == 'K') mul = 1024;
        else if (u == 'M') mul = 1024 * 1024;
        else if (u == 'G') mul = 1024LL * 1024 * 1024;
        else if (u == 'B' && rest.empty()) mul = 1;
        else return false;
    }
    v = std::stoll(s.substr(0, n)) * mul;
    return true;
}

namespace {
constexpr const char *kLinkSchemes[] = {"http", "https", "ftp", "ftps", "sftp", "magnet",
                                        "thunder", "flashget", "qqdl", "ed2k"};

}  // namespace

// Only the scheme is judged, in any letter case, and something must follow the colon: "MAGNET:?x"
// passes, "magnet:" does not.
bool link_scheme_ok(const std::string &link) {
    size_t c = link.find(':');
    if (c == std::string::npos || c == 0) return false;
    std::string scheme = link.substr(0, c);
    for (auto &ch : scheme) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    for (const char *k : kLinkSchemes)
        if (scheme == k) return link.size() > c + 1;
    return false;
}

int terminal_width() {
    struct winsize ws {};
    // Fails when stdout is not a terminal; then $COLUMNS is tried. A value of 20 or less, or one
    // that is no number, gives 80.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    const char *c = getenv("COLUMNS");
    int n = c ? atoi(c) : 0;
    return n > 20 ? n : 80;
}

std::string shell_quote(const std::string &s) {
    // Text made only of these characters is returned bare. An empty string must be quoted, or the
    // argument would vanish from the command line.
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                          "-_./:=@%+,") == std::string::npos)
        return s;
    std::string o = "'";
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote added and the quoting opened again: it's becomes 'it'\''s'.
    for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return o + "'";
}

}  // namespace dsmpl_cli
