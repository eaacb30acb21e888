// cli_util.h - small text helpers of dsmpl: JSON members, paths, sizes,
// links, shell quoting.
#ifndef DSMPL_CLI_UTIL_H
#define DSMPL_CLI_UTIL_H

#include <cstdint>
#include <string>
#include <string_view>

namespace dsmpl_cli {

// Set once a failed write to stdout was reported, so that it is said once.
extern bool stdout_failure_told;

// `s` as a JSON string.
std::string json_quote(const std::string &s);
// The whole of file `path` ("-": stdin); false with a message in `err`.
bool read_file(const std::string &path, std::string &out, std::string &err);
// A string member of a flat JSON object, "" when absent.
std::string member(std::string_view doc, const char *key);
// The document without member `key`.
std::string without_member(std::string_view doc, const char *key);
// "file" or "dir" for the entry `name` of an items document, "" when absent.
std::string item_kind(std::string_view doc, const std::string &name);
// "/video/", "video" and "/" as FileStation paths: "/video", "/video", "".
std::string folder_path(const std::string &p);
// A byte count with an optional k, M or G (1024-based) suffix, also written
// kB/KiB and so on.
bool parse_size(const std::string &s, int64_t &v);
// True when DownloadStation takes links of this scheme.
bool link_scheme_ok(const std::string &link);
// Columns of the terminal on stdout (or $COLUMNS, or 80).
int terminal_width();
// `s` quoted for a POSIX shell where it needs quoting.
std::string shell_quote(const std::string &s);

}  // namespace dsmpl_cli

#endif
