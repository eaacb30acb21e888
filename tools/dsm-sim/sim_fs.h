// sim_fs.h - the served tree: path resolution, listings, glob patterns and
// the JSON of FileStation entries.
#ifndef DSM_SIM_FS_H
#define DSM_SIM_FS_H

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Appends `s` as a JSON string literal. Bytes that are not well-formed UTF-8
// become U+FFFD, so the answer is always valid JSON.
void json_str(std::string &out, std::string_view s);

struct Entry {
    std::string name;      // as on disk
    std::string dsm_path;  // "/share/dir/name"
    std::string fs_path;   // real location on disk, inside the served root
    bool isdir = false;
    struct stat st {};
    int64_t crtime = 0;
    std::string user, group;  // owner names (the number when unknown)
    std::u32string folded;    // the name decoded and case-folded, for patterns
};

// DSM error codes used by the tree functions.
constexpr int kErrNoSuchFile = 408;
constexpr int kErrIllegalPath = 418;

// Maps a FileStation path ("/share/a/b") onto the tree. Refuses "." and ".."
// components, NUL bytes and anything whose real location lies outside the
// served root (symbolic links included). Returns 0 and fills `e`, or a DSM
// error code.
int resolve(const std::string &root_real, const std::string &dsm_path, Entry &e);

// The shares: the folders directly under the root.
int list_shares(const std::string &root_real, std::vector<Entry> &out);

// The entries of the folder `dir` (resolved already).
int list_folder(const std::string &root_real, const Entry &dir, std::vector<Entry> &out);

// A FileStation name pattern: comma-separated case-insensitive globs with *,
// ? and [...]; a glob without * or ? matches anywhere in the name. `?` stands
// for one character (a whole UTF-8 sequence), not one byte.
class NamePattern {
public:
    explicit NamePattern(std::string_view text);
    bool empty() const { return globs_.empty(); }
    bool matches(std::string_view name) const;
    bool matches_folded(const std::u32string &folded) const;

private:
    std::vector<std::u32string> globs_;
};

// The decoded, case-folded form of a name that patterns compare against.
std::u32string fold_name(std::string_view name);

// Sorted listings of folders, kept between requests and read again when the
// folder changes (its modification time, change time, size or inode), so that
// a page of a large folder costs only its own entries. Listings are shared
// read-only: a refresh makes a new one, a page in progress keeps the old.
class FolderCache {
public:
    struct View {
        std::shared_ptr<const std::vector<Entry>> entries;  // in directory order
        std::shared_ptr<const std::vector<uint32_t>> order; // indices, sorted
    };
    // 0 and the view, or a DSM error code.
    int get(const std::string &root_real, const Entry &dir, const std::string &sort_key,
            bool desc, View &out);

private:
    struct Stamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtime_ns = 0, ctime_ns = 0;
        bool operator==(const Stamp &) const = default;
    };
    struct Slot {
        Stamp stamp;
        bool racy = true;  // changed within the clock's resolution of the read
        std::shared_ptr<const std::vector<Entry>> entries;
        std::map<std::string, std::shared_ptr<const std::vector<uint32_t>>> orders;
    };
    std::mutex mu_;
    std::map<std::string, Slot> slots_;  // by real location
};

// Sorts by one of DSM's sort keys (name, size, mtime, atime, ctime, crtime,
// user, group, posix, type); unknown keys sort by name.
void sort_entries(std::vector<Entry> &v, const std::string &key, bool desc);

// Which extra fields an answer carries.
struct Extra {
    bool real_path = false, size = false, owner = false, time = false, type = false,
         perm = false;
};
// Reads `additional`: a JSON array of strings, or with `comma_list` (List
// version 1 of the legacy CGI) a comma-separated list, in which case an
// array counts for nothing.
Extra parse_additional(const std::string &value, bool comma_list = false);

void entry_json(std::string &out, const Entry &e, const Extra &x);

// MIME type by file extension, for SYNO.FileStation.Download mode=open.
std::string mime_type(std::string_view name);

}  // namespace sim

#endif
