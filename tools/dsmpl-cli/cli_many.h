// cli_many.h - many files in one run, through one session: the stream URLs
// of several paths and folders, an M3U playlist of them, and a listing that
// descends into subfolders.
#ifndef DSMPL_CLI_MANY_H
#define DSMPL_CLI_MANY_H

#include <string>
#include <string_view>
#include <vector>

#include "cli_fetch.h"

namespace dsmpl_cli {

struct Context;
class Session;

// A file's stream document and what a download needs of it.
struct Streamed {
    std::string doc;
    RemoteFile file;
};

// The stream documents of `paths` in order: a file gives its own, a folder
// those of its files (not of its subfolders), in name order, only the ones
// --include matches. Connects first. 0, or the failure reported and its exit
// status.
int collect_streams(Context &cx, Session &s, const std::vector<std::string> &paths, std::vector<Streamed> &out);

// Writes an M3U playlist of `files` to `path` ("-": stdout), mode 0600 (the
// URLs hold the session id). 0 or the exit status.
int write_m3u(const std::string &path, const std::vector<Streamed> &files);

// `ls -R`: FOLDER and its subfolders down to --max-depth, entries filtered
// by --include. The exit status.
int list_tree(Context &cx, Session &s, const std::string &folder);

// True when a name matches the --include glob (no --include: every name).
bool included(const Context &cx, const std::string &name);

// The number of items in an items document.
long count_items(std::string_view doc);

// Says on stderr how many entries of `folder` the NAS counted (`total`) but
// the library left out for their names. Nothing when none were.
void note_left_out(const std::string &folder, long total, long shown);

}  // namespace dsmpl_cli

#endif
