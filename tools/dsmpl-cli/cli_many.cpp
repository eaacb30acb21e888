// cli_many.cpp - stream (one file, several, or folders), playlists and the
// recursive listing.
#include "cli_many.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <yyjson.h>

#include "cli_commands.h"
#include "cli_context.h"
#include "cli_format.h"
#include "cli_session.h"
#include "cli_settings.h"
#include "cli_signals.h"
#include "cli_util.h"

namespace dsmpl_cli {

namespace {

// Turns paths on the NAS into stream URLs, playlists, downloads or a recursive listing, all
// through one Session. cmd_stream checks its options first, lets collect_streams resolve the paths
// into Streamed entries, and hands those to a range fetch, a playlist, plain printing or whole
// downloads. list_tree sets up a Tree, whose walk prints folder by folder or gathers one document
// for the end. The library's JSON answers are read through Doc, which owns the parsed tree: values
// taken from it die with it, and text that does not parse acts like a document without items.
struct Doc {
    yyjson_doc *d;
    explicit Doc(std::string_view s) : d(yyjson_read(s.data(), s.size(), 0)) {}
    ~Doc() { yyjson_doc_free(d); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    yyjson_val *root() const { return yyjson_doc_get_root(d); }
};

// A missing member or one that is not a string gives "", so callers need no check of their own.
std::string str_of(yyjson_val *o, const char *k) {
    yyjson_val *v = yyjson_obj_get(o, k);
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "";
}

// -1 stands for a missing or non-integer member; real sizes and times are not negative, so callers
// test for < 0.
int64_t int_of(yyjson_val *o, const char *k) {
    yyjson_val *v = yyjson_obj_get(o, k);
    return yyjson_is_int(v) ? yyjson_get_sint(v) : -1;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back.
std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// The code alone does not tell a folder from a path that does not exist, so the library's message
// decides. This depends on its wording: if "is a folder" changes there, folders given to stream
// are no longer recognised.
bool is_folder_failure(const Context &cx, int rc) {
    const char *m = cx.lib.last_error();
    return rc == RTPLG_E_NOTFOUND && m && strstr(m, "is a folder");
}

// The size and time of `file.path` from a listing of its folder.
void look_up(Context &cx, Session &s, RemoteFile &file) {
    std::string parent = file.path.substr(0, file.path.rfind('/'));
    std::string_view doc;
    // A failed listing leaves `file` as it was, and the caller goes on with the values it has.
    if (s.call_raw([&](char *o, int n) { return cx.lib.list(s.settings(), parent.c_str(), o, n); }, doc) != RTPLG_OK)
        return;
    Doc d(doc);
    size_t i, n;
    yyjson_val *it;
    yyjson_arr_foreach(yyjson_obj_get(d.root(), "items"), i, n, it) {
        if (str_of(it, "path") != file.path) continue;
        file.size = int_of(it, "size");
        file.mtime_ms = int_of(it, "mtime_ms");
    }
}

}  // namespace

long count_items(std::string_view doc) {
    Doc d(doc);
    return static_cast<long>(yyjson_arr_size(yyjson_obj_get(d.root(), "items")));
}

bool included(const Context &cx, const std::string &name) {
    auto g = cx.opt("--include");
    // Case is ignored: *.MKV matches a.mkv.
    return !g || fnmatch(g->c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

void note_left_out(const std::string &folder, long total, long shown) {
    // Also covers a total of -1, where no count is known.
    if (total <= shown) return;
    long n = total - shown;
    fprintf(stderr, "dsmpl: ls: %ld entr%s of %s left out for %s name%s (control characters, or not UTF-8)\n", n,
            n == 1 ? "y" : "ies", folder.empty() ? "the shared folders" : printable(folder).c_str(),
            n == 1 ? "its" : "their", n == 1 ? "" : "s");
}

int collect_streams(Context &cx, Session &s, const std::vector<std::string> &paths, std::vector<Streamed> &out) {
    if (int e = s.connect()) return e;
    for (const auto &p : paths) {
        std::string path = folder_path(p);
        std::string entry = "{\"path\":" + json_quote(path) + "}";
        std::string_view doc;
        // A shared folder is a folder; any other path is tried as a file first.
        bool share = path.find('/', 1) == std::string::npos;
        // Three outcomes follow: 0 is a file, above 0 is an exit status to return, and the rest is
        // a folder. A share such as /video has no second slash and starts out as RTPLG_E_NOTFOUND,
        // which takes it to the folder branch without asking for a stream URL.
        int e = share ? RTPLG_E_NOTFOUND
                      : s.call([&](char *o, int n) { return cx.lib.stream_url(s.settings(), entry.c_str(), o, n); },
                               doc, {}, [&](int rc) { return is_folder_failure(cx, rc); });
        if (e == 0) {
            Streamed f;
            // `doc` is only a view, while `out` outlives this round, so the text is copied.
            f.doc = std::string(doc);
            Doc d(doc);
            f.file.path = path;
            f.file.name = str_of(d.root(), "name");
            if (f.file.name.empty()) f.file.name = base_name(path);
            f.file.size = int_of(d.root(), "size");
            out.push_back(std::move(f));
            continue;
        }
        if (e > 0) return e;
        // A folder: its files, in name order.
        std::string_view list;
        if (int le = s.call([&](char *o, int n) { return cx.lib.list(s.settings(), path.c_str(), o, n); }, list))
            return le;
        std::vector<RemoteFile> files;
        {
            // RemoteFile holds copies of the strings, so the parsed listing can be freed at the
            // end of this block, before the requests below.
            Doc d(list);
            size_t i, n;
            yyjson_val *it;
            yyjson_arr_foreach(yyjson_obj_get(d.root(), "items"), i, n, it) {
                if (yyjson_is_true(yyjson_obj_get(it, "folder"))) continue;
                RemoteFile f{str_of(it, "path"), str_of(it, "name"), int_of(it, "size"), int_of(it, "mtime_ms")};
                // --include filters only what a folder holds; a file named on the command line is
                // taken whatever its name.
                if (included(cx, f.name)) files.push_back(std::move(f));
            }
        }
        // Plain byte order: "B.mkv" sorts before "a.mkv".
        std::stable_sort(files.begin(), files.end(), [](const RemoteFile &a, const RemoteFile &b) { return a.name < b.name; });
        // A folder without files is told but does not end the run; the next path still gets its
        // turn. cmd_stream fails when no path gave a file.
        if (files.empty())
            fprintf(stderr, "dsmpl: %s: no file%s in %s%s\n", cx.args.command.c_str(),
                    cx.opt("--include") ? " matches --include" : "", path.c_str(),
                    cx.has("--verbose") ? " [RTPLG_E_NOTFOUND: a folder without files]" : "");
        for (auto &f : files) {
            std::string fe = "{\"path\":" + json_quote(f.path) + "}";
            std::string_view fd;
            // One failure gives up the whole collection, though entries already in `out` stay
            // there.
            if (int fe_rc = s.call([&](char *o, int n) { return cx.lib.stream_url(s.settings(), fe.c_str(), o, n); }, fd))
                return fe_rc;
            out.push_back(Streamed{std::string(fd), std::move(f)});
        }
    }
    return 0;
}

int write_m3u(const std::string &path, const std::vector<Streamed> &files) {
    std::string text = "#EXTM3U\n";
    // A length of -1 tells players that the duration is unknown.
    for (const auto &f : files) {
        text += "#EXTINF:-1," + printable(f.file.name) + "\n" + member(f.doc, "url") + "\n";
    }
    bool ok;
    if (path == "-") {
        ok = fwrite(text.data(), 1, text.size(), stdout) == text.size();
    } else {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The mode given to open counts only for a file it creates; this also narrows one that
        // existed, before any URL is written to it.
        if (fd >= 0) fchmod(fd, 0600);
        ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // close comes first in the expression so that it runs even after a failed write, and its
        // own failure counts too.
        if (fd >= 0) ok = close(fd) == 0 && ok;
    }
    // The text holds the session id in its URLs, so it does not stay in memory.
    wipe(text);
    if (!ok) {
        fprintf(stderr, "dsmpl: stream: cannot write %s: %s\n", path == "-" ? "to stdout" : path.c_str(),
                strerror(errno));
        return kExitFailure;
    }
    return 0;
}

// stream PATH...: URLs, a playlist, ranges or whole downloads.
int cmd_stream(Context &cx, Session &s) {
    std::vector<std::string> paths = cx.args.pos;
    if (paths.empty()) usage_error("stream needs a PATH (a file, or a folder), or several");
    if (cx.opt("--head") && cx.opt("--range")) usage_error("--head and --range exclude each other");
    if (cx.opt("--output") && cx.has("--remote-name")) usage_error("--output and -O exclude each other");
    bool to_file = cx.opt("--output") || cx.has("--remote-name");
    if (cx.opt("--m3u") && (to_file || cx.opt("--head") || cx.opt("--range")))
        usage_error("--m3u writes a playlist of URLs: it excludes --output, -O, --head and --range");
    if (cx.has("--continue") && !to_file) usage_error("--continue takes up a download: give --output or -O");
    if (cx.has("--continue") && cx.opt("--output").value_or("") == "-")
        usage_error("--continue needs a file, not stdout");
    // Sizes are checked before any request.
    constexpr int64_t kMax = 256 << 20;
    // Both ends are inclusive, and last = -1 means that no range was asked for; `ranged` below
    // tests just that.
    int64_t first = 0, last = -1;
    if (auto h = cx.opt("--head")) {
        int64_t n = 0;
        if (!parse_size(*h, n) || n < 1 || n > kMax)
            usage_error("--head needs a byte count from 1 to 256M (suffixes k, M, G)");
        // --head 100 asks for bytes 0 to 99.
        last = n - 1;
    } else if (auto r = cx.opt("--range")) {
        // "100-199" splits at index 3 into first = 100 and last = 199, which is 100 bytes. Both
        // halves must parse, so "100-" and "-199" depend on parse_size accepting an empty string.
        size_t dash = r->find('-');
        if (dash == std::string::npos || !parse_size(r->substr(0, dash), first) ||
            !parse_size(r->substr(dash + 1), last) || last < first || last - first + 1 > kMax)
            usage_error("--range needs A-B with A <= B and at most 256M (suffixes k, M, G)");
    }
    bool ranged = last >= 0;
    if (ranged && (paths.size() > 1 || cx.has("--remote-name") || cx.has("--continue")))
        usage_error("--head and --range fetch from one file, to --output FILE or as a dump");
    // Parsed here only to reject a bad value before any request; the value is used further down.
    if (auto lr = cx.opt("--limit-rate")) {
        int64_t n = 0;
        if (!parse_size(*lr, n) || n < 1) usage_error("--limit-rate needs bytes per second (suffixes k, M, G)");
    }
    for (const auto &p : paths)
        if (folder_path(p).empty()) usage_error("stream needs the path of a file or folder, such as /video/a.mkv");
    if (cx.opt("--output").value_or("") == "-" && !ranged && isatty(STDOUT_FILENO))
        usage_error("--output - would write the whole file to the terminal: redirect stdout, or give a FILE");
    // Where whole downloads go, checked before any request for the paths given.
    bool several = paths.size() > 1;
    // Works from the paths as typed, since the files in a folder are not known yet. The real names
    // are checked again after collect_streams.
    if (to_file && !ranged) {
        for (const auto &p : paths) {
            std::string target;
            if (int e = download_target(cx, base_name(folder_path(p)), several, target)) return e;
        }
    }
    std::vector<Streamed> files;
    if (int e = collect_streams(cx, s, paths, files)) return e;
    if (files.empty()) return exit_code(RTPLG_E_NOTFOUND);
    // A folder with a single file still counts as several: for /video the one entry is
    // /video/a.mkv, which differs from the path given.
    several = several || files.size() > 1 || files[0].file.path != folder_path(paths[0]);
    if (ranged) {
        // Only now is it known how many files a folder gave, so this usage error comes after the
        // requests.
        if (files.size() > 1) usage_error("--head and --range fetch from one file, not a folder");
        return fetch_range(cx, s.options(), files[0].doc, first, last);
    }
    if (!to_file) {
        // The URLs are for a player to open: the session must live on.
        s.keep_session();
        if (auto m = cx.opt("--m3u")) {
            if (int e = write_m3u(*m, files)) return e;
            if (*m != "-")
                fprintf(stderr, "dsmpl: stream: wrote %zu entr%s to %s (mode 0600: the URLs hold the session id)\n",
                        files.size(), files.size() == 1 ? "y" : "ies", m->c_str());
            return 0;
        }
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string &doc = files[i].doc;
            if (cx.json_out()) print_line(stdout, doc);
            else if (cx.view.mode == ItemsView::tsv) printf("%s\n", member(doc, "url").c_str());
            else {
                if (i) printf("\n");
                print_object(stdout, doc);
            }
        }
        return 0;
    }
    // Whole downloads: every target is checked before the first transfer.
    std::vector<std::string> targets;
    for (const auto &f : files) {
        std::string target;
        if (int e = download_target(cx, f.file.name, several, target)) return e;
        targets.push_back(target);
    }
    CurlOptions o = s.options();
    if (auto lr = cx.opt("--limit-rate")) {
        int64_t n = 0;
        // The result needs no check: the same text passed the test above.
        parse_size(*lr, n);
        o.max_recv_speed = n;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        // A copy, so that look_up can fill in what is missing without changing the collected
        // entry.
        RemoteFile remote = files[i].file;
        // The extra listing is made only for a target on disk whose time is unknown; output to
        // stdout has no file to carry a time.
        if (targets[i] != "-" && remote.mtime_ms < 0) look_up(cx, s, remote);
        // The first failed download ends the run; the files after it are not tried.
        if (int e = fetch_whole(cx, o, files[i].doc, targets[i], remote)) return e;
    }
    return 0;
}

namespace {

// What one recursive listing shares among its walk calls. list_tree fills the first seven fields
// by position, so their order must match its initialiser. `all_items` belongs to `all` and is
// freed with it.
struct Tree {
    Context &cx;
    Session &s;
    // Negative means no limit.
    long max_depth;
    bool stream_out;          // tsv and ndjson: each folder printed as it is read
    yyjson_mut_doc *all;      // table and json: every entry, printed at the end
    yyjson_mut_val *all_items;
    std::string root;
    long left_out = 0;
    // Once set, every pending walk returns 0: a reader that stopped early, such as head, is no
    // failure.
    bool reader_gone = false;

    // Lists `folder` (depth: its entries' depth) and below. 0 or the exit status.
    int walk(const std::string &folder, long depth) {
        if (reader_gone || stdout_reader_gone()) {
            reader_gone = true;
            return 0;
        }
        std::string_view doc;
        int e = s.call([&](char *o, int n) { return cx.lib.list(s.settings(), folder.c_str(), o, n); }, doc, {},
                       [&](int) { return s.stopped(); });
        // Tested before `e`, because a call cut short by stop_requests may come back as an error
        // although the reader merely left.
        if (s.stopped()) {
            reader_gone = true;
            return 0;
        }
        if (e) return e;
        // An empty folder lists the shares, which have a counter of their own. Both are read
        // before descending, since the listings below go through the same watch.
        long total = folder.empty() ? s.watch().observed().shares : s.watch().observed().total;
        std::vector<std::string> below;
        yyjson_mut_doc *one = yyjson_mut_doc_new(nullptr);
        yyjson_mut_val *obj = yyjson_mut_obj(one), *arr = yyjson_mut_arr(one);
        yyjson_mut_doc_set_root(one, obj);
        yyjson_mut_obj_add_val(one, obj, "items", arr);
        long shown = 0;
        {
            Doc d(doc);
            size_t i, n;
            yyjson_val *it;
            yyjson_arr_foreach(yyjson_obj_get(d.root(), "items"), i, n, it) {
                // Counted before the --include filter, so that entries the user filtered out are
                // not reported as left out for their names.
                ++shown;
                bool dir = yyjson_is_true(yyjson_obj_get(it, "folder"));
                // The listed folder's entries have depth 1: --max-depth 1 descends nowhere, as 1 <
                // 1 is false, and 2 opens its direct subfolders. This stands before the --include
                // test, so a folder whose name does not match is still searched.
                if (dir && (max_depth < 0 || depth < max_depth)) below.push_back(str_of(it, "path"));
                if (!included(cx, str_of(it, "name"))) continue;
                if (stream_out) {
                    // The copy belongs to `one`; the original goes away with `d` at the end of the
                    // block.
                    yyjson_mut_arr_append(arr, yyjson_val_mut_copy(one, it));
                } else {
                    yyjson_mut_val *c = yyjson_val_mut_copy(all, it);
                    if (cx.view.mode == ItemsView::table) {
                        // The table names each entry by its path below the listed folder.
                        std::string rel = str_of(it, "path").substr(root.size() + 1);
                        // With root "/video", "/video/x/a.mkv" shows as "x/a.mkv"; with an empty
                        // root, "/video" shows as "video". The text is copied into `all` because
                        // `rel` ends with this block.
                        yyjson_mut_obj_put(c, yyjson_mut_str(all, "name"), yyjson_mut_strncpy(all, rel.data(), rel.size()));
                    }
                    yyjson_mut_arr_append(all_items, c);
                }
            }
        }
        // A negative total means that no count is known, so nothing can be said to be missing.
        if (total >= 0 && total > shown) {
            left_out += total - shown;
            note_left_out(folder, total, shown);
        }
        if (stream_out) {
            char *t = yyjson_mut_write(one, 0, nullptr);
            if (t) print_items(stdout, t, cx.view);
            free(t);
            // Flushing after each folder brings a write error to light here, before more requests
            // are made. A closed pipe ends the walk quietly; another error gives a failing exit
            // status.
            if (fflush(stdout) != 0 || ferror(stdout)) {
                if (errno == EPIPE) reader_gone = true;
                yyjson_mut_doc_free(one);
                return reader_gone ? 0 : kExitFailure;
            }
        }
        yyjson_mut_doc_free(one);
        // Runs after this folder's entries are printed and its documents freed, so a parent comes
        // before its children and deep trees do not pile up parsed listings. The first failure
        // ends the whole walk.
        for (const auto &b : below)
            if (int be = walk(b, depth + 1)) return be;
        return 0;
    }
};

}  // namespace

int list_tree(Context &cx, Session &s, const std::string &folder) {
    long max_depth = -1;
    if (auto m = cx.opt("--max-depth")) {
        char *end = nullptr;
        max_depth = strtol(m->c_str(), &end, 10);
        // *end rejects trailing text such as "3x". The upper bound of 1000 is enforced as well.
        if (m->empty() || *end || max_depth < 1 || max_depth > 1000) usage_error("--max-depth needs a count from 1");
    }
    if (int e = s.connect()) return e;
    // Checks the reader between the pages of a long listing, not just between folders; walk then
    // sees s.stopped().
    s.watch().on_page = [&s](const Observed &) {
        if (stdout_reader_gone()) s.stop_requests();
    };
    Tree t{cx, s, max_depth, cx.view.mode == ItemsView::tsv || cx.view.mode == ItemsView::ndjson, nullptr, nullptr,
           folder};
    // Built in every mode, but it stays empty when walk prints folder by folder.
    t.all = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(t.all);
    t.all_items = yyjson_mut_arr(t.all);
    yyjson_mut_doc_set_root(t.all, root);
    yyjson_mut_obj_add_val(t.all, root, "items", t.all_items);
    int e = t.walk(folder, 1);
    // Table and json print only a complete tree: after a failure nothing gathered is shown,
    // whereas tsv and ndjson have already printed the folders read so far.
    if (e == 0 && !t.stream_out && !t.reader_gone) {
        char *text = yyjson_mut_write(t.all, 0, nullptr);
        if (text) print_items(stdout, text, cx.view);
        free(text);
    }
    yyjson_mut_doc_free(t.all);
    // Takes the callback off the session, so requests after this listing are not stopped by it.
    s.watch().on_page = nullptr;
    return e;
}

}  // namespace dsmpl_cli
