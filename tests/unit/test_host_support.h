// A small stand-in NAS for the host-boundary tests: a transport table that
// answers DSM requests by what their URLs ask for, without exact URLs, and
// logs every request of the calling thread.
#ifndef TEST_HOST_SUPPORT_H
#define TEST_HOST_SUPPORT_H

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "dsmpl_internal.h"

namespace host_test {

constexpr const char k_sid[] = "SIDfreshLogin42";

// Settings that pass the parser; the password is long enough to be scrubbed.
constexpr const char k_settings[] =
    R"({"Host":"nas","UserName":"alice","Password":"Pa55-word!"})";

struct nas {
    int tag = 0;                  // which table was given this context
    const char *fail_on = nullptr; // a URL containing this fails in the transport
    const char *fail_text = nullptr;
    std::atomic<int> requests{0};
    std::atomic<int> mixed{0}; // a function was called with another table's context
};

struct logged {
    int fn_tag;
    const nas *ctx;
    std::string url;
};

// Requests made on this thread, in order.
inline thread_local std::vector<logged> t_log;

inline char *dup(const char *s) { return strdup(s); }

inline const char *answer_for(const std::string &url) {
    if (url.find("SYNO.API.Info") != std::string::npos)
        return R"({"success":true,"data":{)"
               R"("SYNO.API.Auth":{"path":"entry.cgi","maxVersion":6},)"
               R"("SYNO.FileStation.List":{"path":"entry.cgi","maxVersion":2},)"
               R"("SYNO.FileStation.Download":{"path":"entry.cgi","maxVersion":2},)"
               R"("SYNO.DownloadStation.Task":{"path":"DownloadStation/task.cgi","maxVersion":3}}})";
    if (url.find("method=login") != std::string::npos)
        return R"({"success":true,"data":{"sid":"SIDfreshLogin42"}})";
    if (url.find("method=logout") != std::string::npos) return R"({"success":true})";
    if (url.find("method=list_share") != std::string::npos)
        return R"({"success":true,"data":{"total":1,"offset":0,"shares":[)"
               R"({"path":"/video","name":"video","isdir":true}]}})";
    if (url.find("method=list") != std::string::npos)
        return R"({"success":true,"data":{"total":4,"offset":0,"files":[)"
               R"({"path":"/video/a.mkv","name":"a.mkv","isdir":false,"additional":{"size":7}},)"
               R"({"path":"/x/y","name":"y","isdir":false},)"
               R"({"path":"/x","name":"x","isdir":false},)"
               R"({"path":"/video/Movies","name":"Movies","isdir":true}]}})";
    if (url.find("SYNO.DownloadStation.Task") != std::string::npos)
        return R"({"success":true,"data":{"id":"dbid_1"}})";
    return R"({"success":false,"error":{"code":102}})";
}

template <int Tag>
int nas_get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    auto *n = static_cast<nas *>(ctx);
    n->requests++;
    if (n->tag != Tag) n->mixed++;
    t_log.push_back({Tag, n, url});
    if (n->fail_on && strstr(url, n->fail_on)) {
        *err = dup(n->fail_text ? n->fail_text : "stand-in failure");
        return 1;
    }
    *body = dup(answer_for(url));
    *code = 200;
    return 0;
}

template <int Tag>
int nas_post(void *ctx, const char *url, const char *, const char *, char **body, int64_t *code,
             char **err) {
    return nas_get<Tag>(ctx, url, body, code, err);
}

template <int Tag>
void nas_free(void *, void *p) {
    free(p);
}

template <int Tag>
quendrel_io nas_table(nas *n) {
    n->tag = Tag;
    return quendrel_io{n, nas_get<Tag>, nas_post<Tag>, nas_free<Tag>};
}

// Fills a buffer with a marker so that a write, or its absence, shows.
inline void poison(char *b, size_t n) {
    memset(b, '#', n - 1);
    b[n - 1] = '\0';
}

} // namespace host_test

#endif // TEST_HOST_SUPPORT_H
