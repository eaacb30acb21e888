// cli_fetch.cpp - range fetches and whole-file downloads of stream URLs.
#include "cli_fetch.h"

#include <fcntl.h>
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
#include "cli_signals.h"
#include "cli_text.h"
#include "cli_util.h"

namespace dsmpl_cli {

namespace {

// Fetches stream URLs in two ways: a byte range held in memory and shown or saved, or a whole file
// streamed to disk or stdout. For a whole file, download_target() first settles the local name,
// then fetch_whole() writes to "<target>.part" with a ".part.meta" beside it that records which
// remote file it came from. Only a complete download is renamed to the target. After a failure the
// two files stay, and a later run with --continue compares the meta with the remote file before it
// appends. Both ways return an exit status and send errors to stderr.
std::string human_rate(double bytes_per_s) { return human_size(static_cast<int64_t>(bytes_per_s)) + "/s"; }

// "HTTP 404", with ", DSM error N" when the body is a Web API error answer.
std::string answer_words(long http, const std::string &body) {
    std::string what = "HTTP " + std::to_string(http);
    // A body that is not JSON parses to null and the lookups then yield nothing, so only the HTTP
    // part is returned. A 404 with {"error":{"code":119}} gives "HTTP 404, DSM error 119".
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
    // Copied because `u` points into the document freed below.
    std::string url = u ? u : "";
    yyjson_val *sz = yyjson_obj_get(root, "size");
    // -1 means the size is unknown; the checks against the end of the file are then skipped.
    int64_t size = yyjson_is_int(sz) ? yyjson_get_sint(sz) : -1;
    yyjson_doc_free(d);
    if (url.empty()) {
        fprintf(stderr, "dsmpl: stream: the result has no url\n");
        return kExitFailure;
    }
    bool json = cx.json_out();
    bool to_stdout = cx.opt("--output").value_or("") == "-";
    // Stdout carries either the JSON document or the file's bytes, not both.
    if (json && !to_stdout) print_line(stdout, doc);
    // An empty file has no byte a range could name, so this ends as a success without a request.
    if (size == 0) {
        fprintf(stderr, "dsmpl: stream: the file is empty, nothing to fetch\n");
        return 0;
    }
    // Shortens a range that runs past the end: with 100 bytes, 90-199 becomes 90-99, a fetch of
    // 10. A start of 100 or more is refused next, before the length is computed from it.
    if (size > 0 && last >= size) last = size - 1;
    if (size > 0 && first >= size) {
        fprintf(stderr, "dsmpl: stream: the range starts past the end of the file (%lld bytes)\n",
                static_cast<long long>(size));
        return kExitUsage;
    }
    FetchResult fr;
    if (!curl_fetch_range(o, url, first, last, static_cast<size_t>(last - first + 1), fr)) {
        fprintf(stderr, "dsmpl: stream: GET %s: %s\n", cx.lib.redact(url.c_str()), printable(fr.error).c_str());
        return exit_code(RTPLG_E_NETWORK);
    }
    // The Web API can report an error with HTTP 200 and a JSON body, so the status alone does not
    // show that file data came. A text/plain answer counts as JSON only if it starts with '{'.
    bool json_answer = fr.content_type.find("json") != std::string::npos ||
                       (fr.code == 200 && !fr.body.empty() && fr.body[0] == '{' &&
                        fr.content_type.find("text/plain") != std::string::npos);
    if (json_answer || (fr.code != 206 && fr.code != 200)) {
        fprintf(stderr, "dsmpl: stream: the NAS did not send the file (%s)\n",
                answer_words(fr.code, fr.body).c_str());
        return exit_code(RTPLG_E_PROTOCOL);
    }
    // Goes to stderr whenever stdout already carries JSON or file data, so a reader of the pipe
    // gets only that.
    FILE *summary = json || to_stdout ? stderr : stdout;
    fprintf(summary, "fetched %zu bytes (HTTP %ld%s%s, %s)\n", fr.body.size(), fr.code,
            fr.content_range.empty() ? "" : ", Content-Range: ", printable(fr.content_range).c_str(),
            fr.content_type.empty() ? "no content type" : printable(fr.content_type).c_str());
    if (auto out = cx.opt("--output")) {
        FILE *f = *out == "-" ? stdout : fopen(out->c_str(), "wb");
        if (!f) {
            fprintf(stderr, "dsmpl: cannot write %s: %s\n", out->c_str(), strerror(errno));
            return kExitFailure;
        }
        bool ok = fwrite(fr.body.data(), 1, fr.body.size(), f) == fr.body.size();
        // Buffered data may reach the disk only now, so a full disk can first show here. fclose
        // stands before `&& ok` so that the file is closed even after a failed write. Stdout is
        // flushed but left open.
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

namespace {

// Follows symbolic links, so a link to a folder counts as a folder.
bool is_dir(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a link whose target is gone still counts as existing.
bool exists(const std::string &p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

// The size and time of the remote file a partial download was made of.
struct PartMeta {
    std::string path;
    int64_t size = -1, mtime_ms = -1;
};

// Fills `m` only when all three members are there with the right types. A missing or damaged file
// returns false, which fetch_whole() treats as a changed remote file.
bool read_meta(const std::string &file, PartMeta &m) {
    std::string text, err;
    if (!read_file(file, text, err)) return false;
    yyjson_doc *d = yyjson_read(text.data(), text.size(), 0);
    yyjson_val *root = yyjson_doc_get_root(d);
    yyjson_val *p = yyjson_obj_get(root, "path"), *sz = yyjson_obj_get(root, "size"),
               *mt = yyjson_obj_get(root, "mtime_ms");
    bool ok = yyjson_is_str(p) && yyjson_is_int(sz) && yyjson_is_int(mt);
    if (ok) {
        m.path = yyjson_get_str(p);
        m.size = yyjson_get_sint(sz);
        m.mtime_ms = yyjson_get_sint(mt);
    }
    yyjson_doc_free(d);
    return ok;
}

bool write_meta(const std::string &file, const RemoteFile &r) {
    std::string text = "{\"path\":" + json_quote(r.path) + ",\"size\":" + std::to_string(r.size) +
                       ",\"mtime_ms\":" + std::to_string(r.mtime_ms) + "}\n";
    // Written under another name and then renamed, so an interruption leaves the old meta or the
    // new one, not half of one.
    std::string tmp = file + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as a failure; the temporary file is then removed below.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), file.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

}  // namespace

// Works out the local path for one remote file and checks it before any transfer. On success
// `target` is the path, or "-" for stdout.
int download_target(const Context &cx, const std::string &name, bool several, std::string &target) {
    target.clear();
    // --remote-name acts like --output ./ and wins over --output.
    std::string out = cx.has("--remote-name") ? "./" : cx.opt("--output").value_or("");
    if (out == "-") {
        if (several) usage_error("--output - takes one file; give a folder for several");
        target = out;
        return 0;
    }
    // A trailing slash says that a folder is meant, so it must exist. Without the slash, a name
    // that does not exist is taken as the file to create.
    bool dir_named = !out.empty() && out.back() == '/';
    if (dir_named && !is_dir(out)) usage_error("no folder " + out + " here (--output DIR/ names a folder)");
    if (several && !is_dir(out)) usage_error("--output needs a folder for several files, not " + out);
    std::string dir;
    if (is_dir(out)) {
        dir = out;
        if (dir.back() != '/') dir += "/";
        // The folder "dl" and the name "a.mkv" give "dl/a.mkv". For --remote-name the "./" is left
        // off, so messages show the bare name.
        target = dir == "./" && cx.has("--remote-name") ? name : dir + name;
    } else {
        target = out;
        // Finds the folder to test for write access: "dl/x.bin" gives "dl/", and "x.bin" gives
        // "./".
        size_t slash = out.rfind('/');
        dir = slash == std::string::npos ? "./" : out.substr(0, slash + 1);
    }
    if (is_dir(target)) usage_error(target + " is a folder here: give --output DIR to download into it");
    // It is the folder that must be writable, since the .part file is created there and later
    // renamed within it.
    if (access(dir.c_str(), W_OK) != 0) {
        fprintf(stderr, "dsmpl: stream: cannot write in %s: %s\n", dir.c_str(), strerror(errno));
        target.clear();
        return kExitFailure;
    }
    // Without this stop, fetch_whole() would truncate the earlier partial download.
    if (exists(target + ".part") && !cx.has("--continue"))
        usage_error("a partial download is in " + target + ".part: --continue takes it up (remove it to start over)");
    return 0;
}

// Runs in a fixed order: open the .part, write its meta, transfer, close, check, rename. For the
// target "-" `part` stays empty, which is what the later steps test to skip their file work.
int fetch_whole(const Context &cx, const CurlOptions &o, std::string_view doc, const std::string &target,
                const RemoteFile &remote) {
    std::string url = member(doc, "url");
    FILE *f = stdout;
    std::string part, meta;
    int64_t from = 0;
    bool made_part = false;
    if (target != "-") {
        part = target + ".part";
        meta = part + ".meta";
        if (cx.has("--continue") && exists(part)) {
            PartMeta pm;
            struct stat st {};
            // Appending is right only if the remote file still has the path, size and time noted
            // when the download began, and the part is no longer than that file. Otherwise the
            // result would mix two versions.
            bool same = read_meta(meta, pm) && stat(part.c_str(), &st) == 0 && pm.path == remote.path &&
                        pm.size == remote.size && pm.mtime_ms == remote.mtime_ms && st.st_size <= remote.size;
            if (same) {
                from = st.st_size;
            } else {
                fprintf(stderr, "dsmpl: stream: %s changed on the NAS since %s was begun: starting over\n",
                        remote.path.c_str(), part.c_str());
                unlink(part.c_str());
                unlink(meta.c_str());
            }
        }
        // True when the part starts empty in this run. fail() uses it to remove a part that
        // received nothing.
        made_part = from == 0;
        // A resumed part is appended to; a new one is truncated.
        int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (from > 0 ? O_APPEND : O_TRUNC), 0600);
        // The mode given to open() applies only to a file it creates, so a part that already
        // existed is set here.
        if (fd >= 0) fchmod(fd, 0600);
        // Once fdopen succeeds, `f` owns the descriptor and fclose releases it. Only if it fails
        // is `fd` closed by hand.
        if (fd < 0 || !(f = fdopen(fd, from > 0 ? "ab" : "wb"))) {
            fprintf(stderr, "dsmpl: stream: cannot write %s: %s\n", part.c_str(), strerror(errno));
            if (fd >= 0) close(fd);
            return kExitFailure;
        }
        // Written before the first byte arrives, so that a download cut off at any later point can
        // be resumed.
        if (!write_meta(meta, remote)) {
            fprintf(stderr, "dsmpl: stream: cannot write %s: %s\n", meta.c_str(), strerror(errno));
            fclose(f);
            return kExitFailure;
        }
        // Registered for the time of the transfer; fail() and the successful end both clear it.
        signal_partial_file(part, "the same command with --continue resumes it");
    }
    auto t0 = std::chrono::steady_clock::now();
    auto last_shown = t0;
    bool shown = false;
    // `done` and `total` cover this request only. With 40 MB from before, 10 done of 60 shows as
    // 50 MB of 100 MB, while the rate and the time left use only the new bytes.
    auto progress = [&](int64_t done, int64_t total) {
        if (!cx.progress) return;
        auto now = std::chrono::steady_clock::now();
        // Redraws at most every 200 ms, but lets the final call through so that the line can reach
        // the full size.
        if (now - last_shown < std::chrono::milliseconds(200) && done != total) return;
        last_shown = now;
        double s = std::chrono::duration<double>(now - t0).count();
        double rate = s > 0 ? done / s : 0;
        fprintf(stderr, "\r\033[K%s", human_size(from + done).c_str());
        if (total > 0) fprintf(stderr, " of %s", human_size(from + total).c_str());
        fprintf(stderr, ", %s", human_rate(rate).c_str());
        if (total > 0 && rate > 0) fprintf(stderr, ", %.0f s left", (total - done) / rate);
        shown = true;
    };
    DownloadResult res;
    // A part can already be complete, for example when an earlier run failed at the rename. A
    // request starting at the end of the file would ask for a range that does not exist, so none
    // is sent, and 206 is filled in to pass the status check below.
    bool ok = from >= remote.size && remote.size >= 0 && from > 0;  // complete already
    if (ok) {
        res.code = 206;
    } else {
        ok = curl_download(o, url, f, progress, res, from);
    }
    if (shown) fprintf(stderr, "\r\033[K");
    int close_errno = 0;
    // Done whether or not the transfer worked. errno is saved at once, as the calls before it is
    // reported may change it.
    bool closed = f == stdout ? fflush(f) == 0 : fclose(f) == 0;
    if (!closed) close_errno = errno;
    // Each failure from here on returns through this, so the partial file is settled and the
    // signal registration cleared in one place.
    auto fail = [&](int code) {
        // A partial file is kept for --continue, unless this run made it and
        // nothing came.
        if (!part.empty()) {
            struct stat st {};
            if (made_part && stat(part.c_str(), &st) == 0 && st.st_size == 0) {
                unlink(part.c_str());
                unlink(meta.c_str());
            } else if (exists(part)) {
                fprintf(stderr, "dsmpl: stream: the partial download is kept in %s (the same command with "
                                "--continue resumes it)\n", part.c_str());
            }
        }
        signal_partial_file("", "");
        return code;
    };
    // Tested before the general failure, because `ok` is false for both and a local write error
    // should not be blamed on the network.
    if (!ok && res.write_failed) {
        // A reader that stopped reading (head) is told apart from a full disk.
        if (res.write_errno != EPIPE)
            fprintf(stderr, "dsmpl: stream: cannot write %s: %s\n", target == "-" ? "to stdout" : part.c_str(),
                    strerror(res.write_errno));
        if (target == "-") stdout_failure_told = true;
        // A closed pipe means that the reader had enough, so it ends with status 0.
        return fail(res.write_errno == EPIPE ? 0 : kExitFailure);
    }
    if (!ok) {
        fprintf(stderr, "dsmpl: stream: the download failed: %s\n", printable(res.error).c_str());
        return fail(exit_code(RTPLG_E_NETWORK));
    }
    // Text in res.body counts as an answer in place of the file, even with status 200.
    if ((res.code != 200 && res.code != 206) || !res.body.empty()) {
        fprintf(stderr, "dsmpl: stream: the NAS did not send the file (%s)\n", answer_words(res.code, res.body).c_str());
        return fail(exit_code(RTPLG_E_PROTOCOL));
    }
    // The last buffered bytes are written at close, so a full disk may be noticed only here.
    if (!closed) {
        fprintf(stderr, "dsmpl: stream: cannot write %s: %s\n", target == "-" ? "to stdout" : part.c_str(),
                strerror(close_errno));
        return fail(kExitFailure);
    }
    // Compares the size on disk with the size announced for the remote file; a negative remote
    // size is unknown and skips the check.
    struct stat done {};
    if (!part.empty() && remote.size >= 0 && stat(part.c_str(), &done) == 0 && done.st_size != remote.size) {
        // The connection ended early without an error (no length announced).
        fprintf(stderr, "dsmpl: stream: the download failed: the connection ended after %lld of %lld bytes\n",
                static_cast<long long>(done.st_size), static_cast<long long>(remote.size));
        return fail(exit_code(RTPLG_E_NETWORK));
    }
    if (!part.empty()) {
        // The file gets the mode a new file would.
        mode_t um = umask(0);
        // umask() can be read only by setting it, so the old mask is put back at once.
        umask(um);
        // Replaces the 0600 used during the transfer: a mask of 022 gives 0644. Done before the
        // rename, so the target has its final mode from the moment it appears.
        chmod(part.c_str(), 0666 & ~um);
        // Both names are in the same folder, so this is a single step that also replaces an
        // existing target.
        if (rename(part.c_str(), target.c_str()) != 0) {
            fprintf(stderr, "dsmpl: stream: cannot rename %s to %s: %s\n", part.c_str(), target.c_str(),
                    strerror(errno));
            // The part stays for --continue, so it goes back to its private mode.
            chmod(part.c_str(), 0600);
            return fail(kExitFailure);
        }
        // Removed only after the rename succeeded; before that, --continue still needs it.
        unlink(meta.c_str());
    }
    signal_partial_file("", "");
    // Only the table form prints this line; the other forms keep stdout free of prose.
    if (target != "-" && cx.view.mode == ItemsView::table) {
        struct stat st {};
        // Uses the size on disk, which includes bytes from earlier runs; res.written is the
        // fallback if stat fails.
        long long size = stat(target.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : res.written;
        printf("saved %s (%lld bytes%s)\n", target.c_str(), size,
               from > 0 && !res.restarted ? (", " + std::to_string(from) + " of them from before").c_str() : "");
    }
    return 0;
}

}  // namespace dsmpl_cli
