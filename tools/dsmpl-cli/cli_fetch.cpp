// cli_fetch.cpp - range fetches and whole-file downloads of stream URLs.
#include "cli_fetch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <yyjson.h>

#include "cli_format.h"
#include "cli_util.h"

namespace dsmpl_cli {

namespace {

// The temporary file of a download in progress, removed on SIGINT/SIGTERM.
char g_partial[4096];

void drop_partial(int sig) {
    if (g_partial[0]) unlink(g_partial);
    signal(sig, SIG_DFL);
    raise(sig);
}

std::string human_rate(double bytes_per_s) { return human_size(static_cast<int64_t>(bytes_per_s)) + "/s"; }

// "HTTP 404", with ", DSM error N" when the body is a Web API error answer.
std::string answer_words(long http, const std::string &body) {
    std::string what = "HTTP " + std::to_string(http);
    yyjson_doc *e = yyjson_read(body.data(), body.size(), 0);
    yyjson_val *code = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(e), "error"), "code");
    if (yyjson_is_int(code)) what += ", DSM error " + std::to_string(yyjson_get_sint(code));
    yyjson_doc_free(e);
    return what;
}

}  // namespace

int fetch_range(const Context &cx, const CurlOptions &o, std::string_view doc, int64_t first, int64_t last) {
    yyjson_doc *d = yyjson_read(doc.data(), doc.size(), 0);
    yyjson_val *root = yyjson_doc_get_root(d);
    const char *u = yyjson_get_str(yyjson_obj_get(root, "url"));
    std::string url = u ? u : "";
    yyjson_val *sz = yyjson_obj_get(root, "size");
    int64_t size = yyjson_is_int(sz) ? yyjson_get_sint(sz) : -1;
    yyjson_doc_free(d);
    if (url.empty()) {
        fprintf(stderr, "dsmpl: stream: the result has no url\n");
        return kExitFailure;
    }
    bool json = cx.json_out();
    bool to_stdout = cx.opt("--output").value_or("") == "-";
    if (json && !to_stdout) print_line(stdout, doc);
    if (size == 0) {
        fprintf(stderr, "dsmpl: stream: the file is empty, nothing to fetch\n");
        return 0;
    }
    if (size > 0 && last >= size) last = size - 1;
    if (size > 0 && first >= size) {
        fprintf(stderr, "dsmpl: stream: the range starts past the end of the file (%lld bytes)\n",
                static_cast<long long>(size));
        return kExitUsage;
    }
    FetchResult fr;
    if (!curl_fetch_range(o, url, first, last, static_cast<size_t>(last - first + 1), fr)) {
        fprintf(stderr, "dsmpl: stream: GET %s: %s\n", cx.lib.redact(url.c_str()), fr.error.c_str());
        return exit_code(RTPLG_E_NETWORK);
    }
    bool json_answer = fr.content_type.find("json") != std::string::npos ||
                       (fr.code == 200 && !fr.body.empty() && fr.body[0] == '{' &&
                        fr.content_type.find("text/plain") != std::string::npos);
    if (json_answer || (fr.code != 206 && fr.code != 200)) {
        fprintf(stderr, "dsmpl: stream: the URL did not answer with the file (%s)\n",
                answer_words(fr.code, fr.body).c_str());
        return exit_code(RTPLG_E_PROTOCOL);
    }
    FILE *summary = json || to_stdout ? stderr : stdout;
    fprintf(summary, "fetched %zu bytes (HTTP %ld%s%s, %s)\n", fr.body.size(), fr.code,
            fr.content_range.empty() ? "" : ", Content-Range: ", fr.content_range.c_str(),
            fr.content_type.empty() ? "no content type" : fr.content_type.c_str());
    if (auto out = cx.opt("--output")) {
        FILE *f = *out == "-" ? stdout : fopen(out->c_str(), "wb");
        if (!f) {
            fprintf(stderr, "dsmpl: cannot write %s: %s\n", out->c_str(), strerror(errno));
            return kExitFailure;
        }
        bool ok = fwrite(fr.body.data(), 1, fr.body.size(), f) == fr.body.size();
        if (f != stdout) ok = fclose(f) == 0 && ok;
        else ok = fflush(f) == 0 && ok;
        if (!ok) {
            fprintf(stderr, "dsmpl: cannot write %s: %s\n", out->c_str(), strerror(errno));
            return kExitFailure;
        }
    } else if (!json) {
        hex_dump(stdout, fr.body, 64);
    }
    return 0;
}

int fetch_whole(const Context &cx, const CurlOptions &o, std::string_view doc) {
    std::string url = member(doc, "url"), target = *cx.opt("--output");
    FILE *f = stdout;
    std::string tmp;
    if (target != "-") {
        size_t slash = target.rfind('/');
        std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        tmp = dir + "." + base + ".dsmpl-XXXXXX";
        int fd = mkstemp(tmp.data());
        if (fd >= 0) {
            // The file gets the mode a new file would, not mkstemp's 0600.
            mode_t um = umask(0);
            umask(um);
            fchmod(fd, 0666 & ~um);
        }
        if (fd < 0 || !(f = fdopen(fd, "wb"))) {
            fprintf(stderr, "dsmpl: cannot write in %s: %s\n", dir.empty() ? "." : dir.c_str(), strerror(errno));
            return kExitFailure;
        }
        snprintf(g_partial, sizeof g_partial, "%s", tmp.c_str());
        signal(SIGINT, drop_partial);
        signal(SIGTERM, drop_partial);
    }
    auto t0 = std::chrono::steady_clock::now();
    auto last_shown = t0;
    bool shown = false;
    auto progress = [&](int64_t done, int64_t total) {
        if (!cx.progress) return;
        auto now = std::chrono::steady_clock::now();
        if (now - last_shown < std::chrono::milliseconds(200) && done != total) return;
        last_shown = now;
        double s = std::chrono::duration<double>(now - t0).count();
        double rate = s > 0 ? done / s : 0;
        fprintf(stderr, "\r\033[K%s", human_size(done).c_str());
        if (total > 0) fprintf(stderr, " of %s", human_size(total).c_str());
        fprintf(stderr, ", %s", human_rate(rate).c_str());
        if (total > 0 && rate > 0) fprintf(stderr, ", %.0f s left", (total - done) / rate);
        shown = true;
    };
    DownloadResult res;
    bool ok = curl_download(o, url, f, progress, res);
    if (shown) fprintf(stderr, "\r\033[K");
    bool closed = f == stdout ? fflush(f) == 0 : fclose(f) == 0;
    auto fail = [&](int code) {
        if (!tmp.empty()) unlink(tmp.c_str());
        g_partial[0] = '\0';
        return code;
    };
    if (!ok && res.write_failed) {
        // A reader that stopped reading (head) is told apart from a full disk.
        if (res.write_errno != EPIPE)
            fprintf(stderr, "dsmpl: stream: cannot write %s: %s\n", target == "-" ? "to stdout" : target.c_str(),
                    strerror(res.write_errno));
        return fail(kExitFailure);
    }
    if (!ok) {
        fprintf(stderr, "dsmpl: stream: the download failed: %s\n", res.error.c_str());
        return fail(exit_code(RTPLG_E_NETWORK));
    }
    if (res.code != 200 || !res.body.empty()) {
        fprintf(stderr, "dsmpl: stream: the NAS did not send the file (%s)\n", answer_words(res.code, res.body).c_str());
        return fail(exit_code(RTPLG_E_PROTOCOL));
    }
    if (!closed) {
        fprintf(stderr, "dsmpl: stream: cannot write %s: %s\n", target.c_str(), strerror(errno));
        return fail(kExitFailure);
    }
    if (!tmp.empty() && rename(tmp.c_str(), target.c_str()) != 0) {
        fprintf(stderr, "dsmpl: stream: cannot rename to %s: %s\n", target.c_str(), strerror(errno));
        return fail(kExitFailure);
    }
    g_partial[0] = '\0';
    if (target != "-" && cx.view.mode == ItemsView::table)
        printf("saved %s (%lld bytes)\n", target.c_str(), static_cast<long long>(res.written));
    return 0;
}

}  // namespace dsmpl_cli
