// mini_nas.h - a host transport of the tests' own that answers DSM requests
// from data derived from the request itself, without any lock.
//
// The NAS behind "http://k<N>.nas:5000" has the account "user<N>" with the
// password "pw-<N>-secret". Session ids have the form k<N>e<E>n<C>: the key,
// the epoch at login and a counter. An id whose epoch is older than the
// current epoch is dead (DSM error 119), so bumping the epoch makes every
// cached id renew. An id of another key is answered with DSM error 105 and
// counted: it would mean that a session id crossed between keys.
//
// Folder /f/<x> lists two entries, /f/<x>/a.mkv (a file whose size depends on
// the folder) and /f/<x>/sub (a folder); the list honours "pattern". A task
// create for link <L> answers the task id "dbid_<L>".
#ifndef DSMPL_MINI_NAS_H
#define DSMPL_MINI_NAS_H

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <string_view>

#include "quendrel-io.h"
#include "../support/reference.h"

namespace mini {

struct counters {
    std::atomic<long> calls{0}, infos{0}, logins{0}, logouts{0}, lists{0}, creates{0};
    std::atomic<long> gone{0}, cross_key{0}, bad_login{0};
};

inline std::atomic<long> g_epoch{1};
inline std::atomic<long> g_sid_counter{0};

inline std::string pw_of(int key) { return "pw-" + std::to_string(key) + "-secret"; }
inline std::string user_of(int key) { return "user" + std::to_string(key); }
inline std::string base_of(int key) { return "http://k" + std::to_string(key) + ".nas:5000"; }
inline long long size_of(std::string_view folder) { return (long long)folder.size() * 1000 + 7; }

inline int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

inline std::string decode(std::string_view s) {
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
            o += (char)(hexv(s[i + 1]) * 16 + hexv(s[i + 2]));
            i += 2;
        } else {
            o += s[i];
        }
    }
    return o;
}

// The decoded value of query parameter `key`, or "" (first occurrence).
inline std::string param(std::string_view url, std::string_view key) {
    size_t q = url.find('?');
    if (q == std::string_view::npos) return "";
    std::string_view rest = url.substr(q + 1);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view kv = rest.substr(0, amp);
        if (kv.size() > key.size() && kv.substr(0, key.size()) == key && kv[key.size()] == '=')
            return decode(kv.substr(key.size() + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return "";
}

inline bool has_param(std::string_view url, std::string_view key) {
    std::string k1 = "?" + std::string(key) + "=", k2 = "&" + std::string(key) + "=";
    return url.find(k1) != std::string_view::npos || url.find(k2) != std::string_view::npos;
}

// The key number of the host k<N>.nas, or -1.
inline int key_of(std::string_view url) {
    size_t p = url.find("://k");
    if (p == std::string_view::npos) return -1;
    int k = 0;
    size_t i = p + 4;
    if (i >= url.size() || url[i] < '0' || url[i] > '9') return -1;
    for (; i < url.size() && url[i] >= '0' && url[i] <= '9'; i++) k = k * 10 + (url[i] - '0');
    return k;
}

using ref::pct;

using ref::json_str;

inline std::string jstr(std::string_view s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

inline std::string answer(counters &c, std::string_view url) {
    static const char *info =
        "{\"success\":true,\"data\":{"
        "\"SYNO.API.Auth\":{\"path\":\"entry.cgi\",\"minVersion\":1,\"maxVersion\":6},"
        "\"SYNO.FileStation.List\":{\"path\":\"entry.cgi\",\"maxVersion\":2},"
        "\"SYNO.FileStation.Download\":{\"path\":\"entry.cgi\",\"maxVersion\":2},"
        "\"SYNO.DownloadStation.Task\":{\"path\":\"DownloadStation/task.cgi\",\"maxVersion\":3}}}";
    int key = key_of(url);
    std::string api = param(url, "api"), method = param(url, "method");
    if (api == "SYNO.API.Info") {
        c.infos++;
        return info;
    }
    if (api == "SYNO.API.Auth" && method == "login") {
        c.logins++;
        if (param(url, "account") != user_of(key) || param(url, "passwd") != pw_of(key)) {
            c.bad_login++;
            return "{\"success\":false,\"error\":{\"code\":400}}";
        }
        std::string sid = "k" + std::to_string(key) + "e" + std::to_string(g_epoch.load()) + "n" +
                          std::to_string(++g_sid_counter);
        return "{\"success\":true,\"data\":{\"sid\":\"" + sid + "\",\"did\":\"x\"}}";
    }
    if (api == "SYNO.API.Auth" && method == "logout") {
        c.logouts++;
        return "{\"success\":true}";
    }
    // Everything else needs a live session id of this key.
    std::string sid = param(url, "_sid");
    int skey = -1;
    long epoch = -1;
    if (sscanf(sid.c_str(), "k%de%ld", &skey, &epoch) != 2) skey = -1;
    if (skey != key) {
        c.cross_key++;
        return "{\"success\":false,\"error\":{\"code\":105}}";
    }
    if (epoch < g_epoch.load()) {
        c.gone++;
        return "{\"success\":false,\"error\":{\"code\":119}}";
    }
    if (api == "SYNO.FileStation.List") {
        c.lists++;
        if (method == "list_share")
            return "{\"success\":true,\"data\":{\"total\":1,\"offset\":0,\"shares\":[{\"path\":"
                   "\"/f\",\"name\":\"f\",\"isdir\":true}]}}";
        std::string folder = param(url, "folder_path");
        bool pat = has_param(url, "pattern");
        std::string pattern = param(url, "pattern");
        std::string e1 = "{\"path\":" + jstr(folder + "/a.mkv") +
                         ",\"name\":\"a.mkv\",\"isdir\":false,\"additional\":{\"size\":" +
                         std::to_string(size_of(folder)) +
                         ",\"time\":{\"mtime\":1700000000}}}";
        std::string e2 = "{\"path\":" + jstr(folder + "/sub") + ",\"name\":\"sub\",\"isdir\":true}";
        std::string list;
        int n = 0;
        if (!pat || pattern == "a.mkv") list += e1, n++;
        if (!pat || pattern == "sub") list += std::string(n ? "," : "") + e2, n++;
        return "{\"success\":true,\"data\":{\"total\":" + std::to_string(n) +
               ",\"offset\":0,\"files\":[" + list + "]}}";
    }
    if (api == "SYNO.DownloadStation.Task" && method == "create") {
        c.creates++;
        return "{\"success\":true,\"data\":{\"id\":" + jstr("dbid_" + param(url, "uri")) + "}}";
    }
    return "{\"success\":false,\"error\":{\"code\":102}}";
}

inline char *heap_text(const std::string &s) {
    char *p = (char *)malloc(s.size() + 1);
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

inline int get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    counters &c = *(counters *)ctx;
    c.calls++;
    (void)err;
    *body = heap_text(answer(c, url));
    if (!*body) return -1;
    *code = 200;
    return 0;
}

inline int post(void *, const char *, const char *, const char *, char **, int64_t *, char **) {
    return -1;
}

inline void release(void *, void *p) { free(p); }

inline quendrel_io table(counters *c) { return quendrel_io{c, get, post, release}; }

inline std::string settings(int key, bool with_id) {
    std::string s = "{\"FullUrl\":\"" + base_of(key) + "\",\"UserName\":\"" + user_of(key) +
                    "\",\"Password\":\"" + pw_of(key) + "\"";
    if (with_id) s += ",\"ID\":\"conn-" + std::to_string(key) + "\"";
    return s + "}";
}

} // namespace mini

#endif // DSMPL_MINI_NAS_H
