// sim_fs.cpp - the served tree: path resolution, listings, patterns, entry JSON.
#include "sim_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <yyjson.h>

#include "split.h"

namespace sim {

// ---------------------------------------------------------------------------
// JSON strings.

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8_seq(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t v, min;
    if (c < 0x80) return 1;
    // C0 and C1 are refused as lead bytes because they could only start overlong forms, and F5 and
    // above because they would exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) { n = 2; v = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; v = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; v = c & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text counts as malformed. This test also keeps the loop
    // below within the view.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        v = (v << 6) | (d & 0x3F);
    }
    // Overlong forms, values past U+10FFFF and UTF-16 surrogates are refused here. For example, E0
    // 80 80 decodes to 0, which is below the minimum of 0x800 for three bytes, and ED A0 80 gives
    // the surrogate 0xD800.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    return n;
}

// Decoding does not fail on bad input. Each byte that starts no well-formed sequence becomes one
// U+FFFD and the scan moves on by one byte, so "a" followed by a lone C3 gives two characters.
std::u32string decode(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_seq(s, i);
        if (n == 0) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        // No checks are needed here, since utf8_seq has already verified the length and the
        // continuation bytes.
        for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(v);
        i += n;
    }
    return out;
}

// Simple case folding for ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic capitals: what media names need, without a locale.
char32_t fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0xC0) return c;
    // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
    if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
    if (c >= 0x100 && c <= 0x17F) {
        // These code points fall outside the pairing of neighbours used below. U+0178, for one,
        // would turn into the unrelated capital U+0179.
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x178 || c == 0x17F)
            return c;
        // Capitals and small letters alternate in this block, but the parity flips in two
        // stretches. U+0100 is an even capital and folds to U+0101, while U+0141 is an odd capital
        // and folds to U+0142.
        bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        bool upper = odd_upper ? (c & 1) != 0 : (c & 1) == 0;
        return upper ? c + 1 : c;
    }
    // U+03A2 is an unassigned gap in the run of Greek capitals.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

}  // namespace

// Appends a quoted JSON string to the output. File names on disk may hold arbitrary bytes, so
// malformed UTF-8 is replaced rather than copied, which keeps the document valid UTF-8.
void json_str(std::string &out, std::string_view s) {
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = utf8_seq(s, i);
            if (n == 0) {
                // These three bytes are U+FFFD in UTF-8. Skipping a single byte matches decode, so
                // both treat a broken name alike.
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            // The escape takes six characters plus the terminator, so eight bytes are enough.
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    out.push_back('"');
}

// ---------------------------------------------------------------------------
// Paths.

namespace {

// Both paths must be canonical, because this compares text only. The check for a slash after the
// prefix keeps a sibling out: with root "/srv/a", "/srv/a/x" is inside but "/srv/ab" is not.
bool inside_root(const std::string &root_real, const std::string &real) {
    return real == root_real ||
           (real.size() > root_real.size() && real.compare(0, root_real.size(), root_real) == 0 &&
            real[root_real.size()] == '/');
}

// Declared ahead because Owners calls both functions before their definitions further down.
std::string user_name(uid_t uid);
std::string group_name(gid_t gid);

// Fills the stat fields of an entry from a statx answer; 0, or an error for
// anything that is neither a file nor a folder.
int fill_entry(const struct statx &sx, Entry &e) {
    // Clears the whole structure first, so stat fields that are not copied below read as zero
    // instead of leftovers.
    e.st = {};
    e.st.st_mode = sx.stx_mode;
    e.st.st_size = static_cast<off_t>(sx.stx_size);
    e.st.st_uid = sx.stx_uid;
    e.st.st_gid = sx.stx_gid;
    e.st.st_ino = sx.stx_ino;
    e.st.st_atime = sx.stx_atime.tv_sec;
    e.st.st_mtime = sx.stx_mtime.tv_sec;
    e.st.st_ctime = sx.stx_ctime.tv_sec;
    // Devices, sockets and pipes end here. The stat fields are already set by then, so callers
    // must go by the return code and not by the contents of the entry.
    if (!S_ISDIR(e.st.st_mode) && !S_ISREG(e.st.st_mode)) return kErrNoSuchFile;
    e.isdir = S_ISDIR(e.st.st_mode);
    // Not every filesystem records a birth time. The mask tells whether the kernel supplied one,
    // and the change time stands in otherwise.
    e.crtime = (sx.stx_mask & STATX_BTIME) ? static_cast<int64_t>(sx.stx_btime.tv_sec)
                                           : static_cast<int64_t>(sx.stx_ctime.tv_sec);
    return 0;
}

// Fills the stat fields of an entry from its real location; 0 or an error.
int stat_entry(const std::string &root_real, Entry &e) {
    char buf[PATH_MAX];
    // Resolves symbolic links along the path, and fails for a dangling one. The caller must have
    // set fs_path.
    if (!realpath(e.fs_path.c_str(), buf)) return kErrNoSuchFile;
    std::string real(buf);
    // A link that leads out of the root gets the same error as a missing file.
    if (!inside_root(root_real, real)) return kErrNoSuchFile;
    e.fs_path = real;  // from here on, only the checked location is used
    struct statx sx {};
    if (statx(AT_FDCWD, real.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return kErrNoSuchFile;
    return fill_entry(sx, e);
}

// The same for an entry of an open folder whose location is real already:
// one statx, unless the entry is a symbolic link that must be followed and
// checked.
int stat_child(const std::string &root_real, int dir_fd, const char *name, Entry &e) {
    struct statx sx {};
    // Looks at the entry itself and not at a link's target, so that a link can be told apart and
    // sent through the root check.
    if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return kErrNoSuchFile;
    // The slower route needs e.fs_path to be set already, and replaces it with the link's target.
    // For other entries fs_path stays as the caller built it.
    if (S_ISLNK(sx.stx_mode)) return stat_entry(root_real, e);
    return fill_entry(sx, e);
}

// Shared by resolve and read_dir, so the name is neither listed nor reachable by its path. The
// match is exact, including case.
bool hidden_name(const std::string &n) { return n == "@eaDir"; }

}  // namespace

// Splits the path at slashes, drops empty parts and rebuilds both locations from the rest, so
// "/video//a/" gives the dsm_path "/video/a". Afterwards fs_path is the real location with links
// followed, while dsm_path and name keep the spelling of the request. The owner names and the
// folded name stay empty.
int resolve(const std::string &root_real, const std::string &dsm_path, Entry &e) {
    if (dsm_path.empty() || dsm_path[0] != '/') return kErrIllegalPath;
    // The C calls below would stop at an embedded NUL and so act on a shorter path than the one
    // checked here.
    if (dsm_path.find('\0') != std::string::npos) return kErrIllegalPath;
    std::vector<std::string> parts;
    size_t i = 1;
    // The bound includes size() so that a trailing slash yields one last empty part, which is then
    // dropped.
    while (i <= dsm_path.size()) {
        size_t j = dsm_path.find('/', i);
        if (j == std::string::npos) j = dsm_path.size();
        std::string c = dsm_path.substr(i, j - i);
        // Dot parts are refused outright instead of being normalised, even where the result would
        // stay inside the tree.
        if (c == "." || c == "..") return kErrIllegalPath;
        if (!c.empty()) {
            if (hidden_name(c)) return kErrNoSuchFile;
            parts.push_back(c);
        }
        i = j + 1;
    }
    if (parts.empty()) return kErrNoSuchFile;  // "/" is not a folder of FileStation
    e = Entry{};
    e.fs_path = root_real;
    e.dsm_path.clear();
    for (const auto &p : parts) {
        e.fs_path += "/" + p;
        e.dsm_path += "/" + p;
    }
    e.name = parts.back();
    if (int rc = stat_entry(root_real, e)) return rc;
    if (parts.size() == 1 && !e.isdir) return kErrNoSuchFile;  // a share is a folder
    return 0;
}

namespace {

// Owner names by number, looked up once per listing.
class Owners {
public:
    // The returned reference stays valid while further names are added, because std::map does not
    // move its elements on insertion.
    const std::string &user(uid_t id) {
        auto it = users_.find(id);
        return it != users_.end() ? it->second : users_.emplace(id, user_name(id)).first->second;
    }
    const std::string &group(gid_t id) {
        auto it = groups_.find(id);
        return it != groups_.end() ? it->second : groups_.emplace(id, group_name(id)).first->second;
    }

private:
    std::map<uid_t, std::string> users_;
    std::map<gid_t, std::string> groups_;
};

// Appends to out without clearing it. fs_dir must already be a real location inside the root,
// since stat_child checks only links against the root.
int read_dir(const std::string &root_real, const std::string &fs_dir, const std::string &dsm_dir,
             bool dirs_only, std::vector<Entry> &out) {
    // The smart pointer closes the folder on each way out.
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(fs_dir.c_str()), closedir);
    if (!d) return kErrNoSuchFile;
    Owners owners;
    // An empty prefix for the top level gives "/video" instead of "//video".
    const std::string prefix = dsm_dir == "/" ? "" : dsm_dir;
    while (struct dirent *de = readdir(d.get())) {
        std::string n = de->d_name;
        if (n == "." || n == ".." || hidden_name(n)) continue;
        Entry e;
        e.name = n;
        e.fs_path = fs_dir + "/" + n;
        e.dsm_path = prefix + "/" + n;
        // Dangling, escaping, or neither file nor folder: not listed.
        if (stat_child(root_real, dirfd(d.get()), de->d_name, e) != 0) continue;
        if (dirs_only && !e.isdir) continue;
        e.user = owners.user(e.st.st_uid);
        e.group = owners.group(e.st.st_gid);
        // Folded once here, so that a filter can call matches_folded without decoding the name
        // again.
        e.folded = fold_name(e.name);
        out.push_back(std::move(e));
    }
    return 0;
}

}  // namespace

int list_shares(const std::string &root_real, std::vector<Entry> &out) {
    // Asking for folders only leaves out loose files in the root, in line with resolve, which
    // refuses a share that is not a folder.
    return read_dir(root_real, root_real, "/", true, out);
}

int list_folder(const std::string &root_real, const Entry &dir, std::vector<Entry> &out) {
    if (!dir.isdir) return kErrNoSuchFile;
    return read_dir(root_real, dir.fs_path, dir.dsm_path, false, out);
}

// ---------------------------------------------------------------------------
// Patterns.

NamePattern::NamePattern(std::string_view text) {
    for (std::string_view g : tools::split_list(text)) {
        std::u32string u = decode(g);
        // Plain text without a star or question mark searches anywhere in the name: "abc" becomes
        // "*abc*". Brackets do not count as wildcards for this test, so "[ab]" becomes "*[ab]*".
        if (u.find(U'*') == std::u32string::npos && u.find(U'?') == std::u32string::npos)
            u = U"*" + u + U"*";
        // The pattern must be folded with the same function as the names, or capitals in it would
        // not match.
        for (auto &c : u) c = fold(c);
        globs_.push_back(std::move(u));
    }
}

namespace {

// Matches a bracket expression starting at p[pi] == '['. Returns the index
// after the closing ']' and sets `hit`, or npos when the bracket is not closed
// (the '[' is then an ordinary character).
size_t bracket(const std::u32string &p, size_t pi, char32_t c, bool &hit) {
    size_t k = pi + 1;
    bool neg = false;
    if (k < p.size() && (p[k] == U'!' || p[k] == U'^')) {
        neg = true;
        ++k;
    }
    bool any = false;
    // A closing bracket in first place, also after the negation sign, is an ordinary member:
    // "[]a]" matches "]" or "a".
    bool first = true;
    while (k < p.size() && (first || p[k] != U']')) {
        first = false;
        char32_t lo = p[k];
        // A dash forms a range only with a character after it that is not the closing bracket, so
        // "[a-]" matches "a" or "-". A range whose ends are reversed matches nothing.
        if (k + 2 < p.size() && p[k + 1] == U'-' && p[k + 2] != U']') {
            char32_t hi = p[k + 2];
            if (lo <= c && c <= hi) any = true;
            k += 3;
        } else {
            if (lo == c) any = true;
            ++k;
        }
    }
    if (k >= p.size()) return std::u32string::npos;
    // Negation flips the result: a listed character hits without the sign and misses with it.
    hit = any != neg;
    return k + 1;
}

// Matches the whole name without recursion by remembering only the latest star. On a mismatch that
// star takes one more character and matching resumes behind it. With "*ab" and "aab", the "b"
// fails at index 1, the star then takes the first "a", and "ab" matches the rest.
bool glob(const std::u32string &p, const std::u32string &s) {
    size_t pi = 0, si = 0, star = std::u32string::npos, mark = 0;
    while (si < s.size()) {
        if (pi < p.size()) {
            char32_t pc = p[pi];
            if (pc == U'*') {
                // The star starts out matching nothing. mark is the position in the name where the
                // text after the star is being tried.
                star = pi++;
                mark = si;
                continue;
            }
            if (pc == U'?') {
                ++pi;
                ++si;
                continue;
            }
            if (pc == U'[') {
                bool hit = false;
                size_t next = bracket(p, pi, s[si], hit);
                // A closed bracket that misses falls through to the retry at the last star. An
                // unclosed one is compared as a literal "[".
                if (next != std::u32string::npos) {
                    if (hit) {
                        pi = next;
                        ++si;
                        continue;
                    }
                } else if (s[si] == U'[') {
                    ++pi;
                    ++si;
                    continue;
                }
            } else if (pc == s[si]) {
                ++pi;
                ++si;
                continue;
            }
        }
        // With no star before this point there is nothing left to stretch, so the mismatch is
        // final.
        if (star == std::u32string::npos) return false;
        pi = star + 1;
        si = ++mark;
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    // The name is used up here. Remaining stars can match nothing, but anything else left in the
    // pattern means failure.
    return pi == p.size();
}

}  // namespace

// One element per character, not per byte, lets "?" match a single accented letter.
std::u32string fold_name(std::string_view name) {
    std::u32string n = decode(name);
    for (auto &c : n) c = fold(c);
    return n;
}

bool NamePattern::matches(std::string_view name) const { return matches_folded(fold_name(name)); }

bool NamePattern::matches_folded(const std::u32string &folded) const {
    // A filter without patterns lets each name through.
    if (globs_.empty()) return true;
    for (const auto &g : globs_)
        if (glob(g, folded)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Sorting.

namespace {

// Ignores case for ASCII letters only. Other bytes compare as unsigned values, which puts UTF-8
// text in code point order.
int ci_compare(const std::string &a, const std::string &b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Names that differ only in case fall back to byte order, so "Film" comes before "film". Zero
    // is left for identical strings, which gives the sort a definite order.
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// Returns the last suffix in ASCII capitals: "movie.mkv" gives "MKV". A leading dot alone, as in
// ".profile", or a dot at the end gives no extension.
std::string extension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
    std::string x(name.substr(dot + 1));
    for (auto &c : x)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return x;
}

std::string user_name(uid_t uid) {
    struct passwd pw, *res = nullptr;
    char buf[1024];
    // The name points into the local buffer, so it is copied into the returned string. If the
    // lookup fails or finds no account, the number serves as the name.
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
    return std::to_string(uid);
}

std::string group_name(gid_t gid) {
    struct group gr, *res = nullptr;
    char buf[1024];
    if (getgrgid_r(gid, &gr, buf, sizeof buf, &res) == 0 && res) return res->gr_name;
    return std::to_string(gid);
}

}  // namespace

namespace {

// Orders two entries by a DSM sort key; ties are broken by name.
class EntryOrder {
public:
    // Keeps a reference to the key, so the string must outlive this object and its copies.
    EntryOrder(const std::string &key, bool desc) : key_(key), desc_(desc) {
        numeric_ = key == "size" || key == "mtime" || key == "atime" || key == "ctime" ||
                   key == "crtime" || key == "posix";
    }
    bool operator()(const Entry &a, const Entry &b) const {
        int c = 0;
        if (numeric_) {
            int64_t x = num(a), y = num(b);
            c = x < y ? -1 : x > y ? 1 : 0;
        } else if (key_ == "user") {
            c = ci_compare(a.user, b.user);
        } else if (key_ == "group") {
            c = ci_compare(a.group, b.group);
        } else if (key_ == "type") {
            c = ci_compare(extension(a.name), extension(b.name));
        }
        // Also the whole comparison for a key that is not handled above: c is still 0, so the
        // order is by name.
        if (c == 0) c = ci_compare(a.name, b.name);
        // Descending order reverses the tie-break by name as well. Equal entries give false both
        // ways, as the sort algorithms require.
        return desc_ ? c > 0 : c < 0;
    }

private:
    int64_t num(const Entry &e) const {
        // Folders count as size 0 for sorting, whatever the filesystem reports. entry_json still
        // prints the reported size.
        if (key_ == "size") return e.isdir ? 0 : static_cast<int64_t>(e.st.st_size);
        if (key_ == "mtime") return e.st.st_mtime;
        if (key_ == "atime") return e.st.st_atime;
        if (key_ == "ctime") return e.st.st_ctime;
        if (key_ == "crtime") return e.crtime;
        // Includes the set-id and sticky bits, which entry_json masks out of the value it prints.
        if (key_ == "posix") return e.st.st_mode & 07777;
        return 0;
    }
    const std::string &key_;
    bool desc_;
    bool numeric_;
};

}  // namespace

void sort_entries(std::vector<Entry> &v, const std::string &key, bool desc) {
    std::stable_sort(v.begin(), v.end(), EntryOrder(key, desc));
}

// ---------------------------------------------------------------------------
// The folder cache.

namespace {

// Widening to 64 bits before the multiplication keeps the product from overflowing where time_t is
// narrower.
int64_t ns_of(const struct timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t now_ns() {
    struct timespec t;
    // The wall clock is needed because the result is compared with file times.
    clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

// File times come from a clock that ticks every few milliseconds: a folder
// changed this close to the moment it was read may change again without
// its time moving, so such a reading is not trusted for the next request.
constexpr int64_t kRacyNs = 50 * 1000000LL;
constexpr size_t kMaxSlots = 256;

}  // namespace

// Looks up the folder by its real path, reads it again if the stamp differs or the last reading
// was racy, then builds the requested order if it is not cached. The mutex covers only the map
// accesses, so disk reads and sorting do not block other requests.
int FolderCache::get(const std::string &root_real, const Entry &dir, const std::string &sort_key,
                     bool desc, View &out) {
    if (!dir.isdir) return kErrNoSuchFile;
    struct stat ds;
    if (stat(dir.fs_path.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return kErrNoSuchFile;
    // Taken before the folder is read. A change during the reading then leaves the older stamp in
    // the slot, and the next request can see the difference.
    Stamp stamp{ds.st_dev, ds.st_ino, ds.st_size, ns_of(ds.st_mtim), ns_of(ds.st_ctim)};
    // Each sort key and direction has its own order, such as "size/desc".
    const std::string order_key = sort_key + (desc ? "/desc" : "/asc");

    std::shared_ptr<const std::vector<Entry>> entries;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = slots_.find(dir.fs_path);
        if (it != slots_.end() && it->second.stamp == stamp && !it->second.racy) {
            // Copying the shared pointer keeps this listing alive after the lock is released, even
            // if another request replaces or clears the slot. If only the order is missing, the
            // reading is skipped and just the sort is done.
            entries = it->second.entries;
            auto o = it->second.orders.find(order_key);
            if (o != it->second.orders.end()) {
                out = View{entries, o->second};
                return 0;
            }
        }
    }
    if (!entries) {
        int64_t started = now_ns();
        auto fresh = std::make_shared<std::vector<Entry>>();
        if (int rc = read_dir(root_real, dir.fs_path, dir.dsm_path, false, *fresh)) return rc;
        entries = fresh;
        std::lock_guard<std::mutex> g(mu_);
        // A full cache is emptied as a whole instead of tracking which slot was used last.
        // Requests that already hold a listing keep it through their shared pointer.
        if (slots_.size() >= kMaxSlots) slots_.clear();
        Slot &slot = slots_[dir.fs_path];
        slot.stamp = stamp;
        // With a folder changed at 10.000 s, a reading started at 10.030 s is racy because 10.050
        // is not before it, while one started at 10.100 s may be reused. A file time in the future
        // counts as racy too.
        slot.racy = stamp.mtime_ns + kRacyNs >= started || stamp.ctime_ns + kRacyNs >= started;
        slot.entries = entries;
        // The orders hold positions in the previous entry list and mean nothing for the new one.
        slot.orders.clear();
    }
    // Sorts positions instead of entries, so several orders can share one unchanged list.
    auto order = std::make_shared<std::vector<uint32_t>>(entries->size());
    for (uint32_t i = 0; i < order->size(); ++i) (*order)[i] = i;
    EntryOrder less(sort_key, desc);
    const auto &v = *entries;
    std::stable_sort(order->begin(), order->end(),
                     [&](uint32_t a, uint32_t b) { return less(v[a], v[b]); });
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = slots_.find(dir.fs_path);
        // Another request may have replaced or dropped the slot while this one was sorting.
        // Comparing the pointers ensures the order is stored only beside the list it indexes. The
        // caller gets a matching pair either way.
        if (it != slots_.end() && it->second.entries == entries)
            it->second.orders[order_key] = order;
    }
    out = View{entries, order};
    return 0;
}

// ---------------------------------------------------------------------------
// Entry JSON.

namespace {

void add_extra(Extra &x, std::string_view s) {
    // Unknown names set nothing and raise no error.
    if (s == "real_path") x.real_path = true;
    else if (s == "size") x.size = true;
    else if (s == "owner") x.owner = true;
    else if (s == "time") x.time = true;
    else if (s == "type") x.type = true;
    else if (s == "perm") x.perm = true;
}

}  // namespace

// Accepts either a plain list or a JSON array such as ["size","time"]. JSON that does not parse,
// or is not an array, yields no extras instead of an error.
Extra parse_additional(const std::string &value, bool comma_list) {
    Extra x;
    if (comma_list) {
        for (std::string_view s : tools::split_list(value)) add_extra(x, s);
        return x;
    }
    yyjson_doc *doc = yyjson_read(value.data(), value.size(), 0);
    if (!doc) return x;
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (yyjson_is_arr(root)) {
        size_t i, n;
        yyjson_val *v;
        yyjson_arr_foreach(root, i, n, v) {
            if (!yyjson_is_str(v)) continue;
            add_extra(x, std::string_view(yyjson_get_str(v), yyjson_get_len(v)));
        }
    }
    // The string views above point into the document, so it may be freed only after the loop.
    yyjson_doc_free(doc);
    return x;
}

void entry_json(std::string &out, const Entry &e, const Extra &x) {
    out += "{\"isdir\":";
    out += e.isdir ? "true" : "false";
    out += ",\"name\":";
    json_str(out, e.name);
    out += ",\"path\":";
    json_str(out, e.dsm_path);
    // Without any extra requested, the "additional" object is left out altogether instead of being
    // written empty.
    if (x.real_path || x.size || x.owner || x.time || x.type || x.perm) {
        out += ",\"additional\":{";
        bool first = true;
        // Writes a comma before each member but the first, so any combination of extras gives
        // valid JSON.
        auto sep = [&] {
            if (!first) out.push_back(',');
            first = false;
        };
        if (x.real_path) {
            sep();
            out += "\"real_path\":";
            // Built from the served path, so the location on the host does not appear in the
            // answer.
            json_str(out, "/volume1" + e.dsm_path);
        }
        if (x.size) {
            sep();
            out += "\"size\":" + std::to_string(static_cast<int64_t>(e.st.st_size));
        }
        if (x.owner) {
            sep();
            out += "\"owner\":{\"user\":";
            // Entries from a listing carry their owner names already. One from resolve does not,
            // so the names are looked up here.
            json_str(out, e.user.empty() ? user_name(e.st.st_uid) : e.user);
            out += ",\"group\":";
            json_str(out, e.group.empty() ? group_name(e.st.st_gid) : e.group);
            out += ",\"uid\":" + std::to_string(e.st.st_uid) +
                   ",\"gid\":" + std::to_string(e.st.st_gid) + "}";
        }
        if (x.time) {
            sep();
            out += "\"time\":{\"atime\":" + std::to_string(static_cast<int64_t>(e.st.st_atime)) +
                   ",\"mtime\":" + std::to_string(static_cast<int64_t>(e.st.st_mtime)) +
                   ",\"ctime\":" + std::to_string(static_cast<int64_t>(e.st.st_ctime)) +
                   ",\"crtime\":" + std::to_string(e.crtime) + "}";
        }
        if (x.perm) {
            sep();
            char b[16];
            // The octal digits are written as a plain JSON number: mode 0755 appears as 755. The
            // ACL values that follow are fixed and do not depend on the file.
            snprintf(b, sizeof b, "%o", static_cast<unsigned>(e.st.st_mode & 0777));
            out += "\"perm\":{\"posix\":" + std::string(b) +
                   ",\"is_acl_mode\":false,\"acl\":{\"append\":true,\"del\":true,\"exec\":true,"
                   "\"read\":true,\"write\":true}}";
        }
        if (x.type) {
            sep();
            out += "\"type\":";
            // A folder has no type here even if its name contains a dot, whereas sorting by type
            // uses the extension of folders too.
            json_str(out, e.isdir ? "" : extension(e.name));
        }
        out += "}";
    }
    out += "}";
}

// ---------------------------------------------------------------------------
// MIME types.

std::string mime_type(std::string_view name) {
    // Keys must be in capitals, because extension returns capitals and the comparison is exact.
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"MKV", "video/x-matroska"}, {"MP4", "video/mp4"},       {"M4V", "video/x-m4v"},
        {"AVI", "video/x-msvideo"},  {"MOV", "video/quicktime"}, {"WEBM", "video/webm"},
        {"TS", "video/mp2t"},        {"M2TS", "video/mp2t"},     {"MPG", "video/mpeg"},
        {"MPEG", "video/mpeg"},      {"WMV", "video/x-ms-wmv"},  {"MP3", "audio/mpeg"},
        {"FLAC", "audio/flac"},      {"M4A", "audio/mp4"},       {"OGG", "audio/ogg"},
        {"OPUS", "audio/ogg"},       {"WAV", "audio/x-wav"},     {"AAC", "audio/aac"},
        {"JPG", "image/jpeg"},       {"JPEG", "image/jpeg"},     {"PNG", "image/png"},
        {"GIF", "image/gif"},        {"WEBP", "image/webp"},     {"SRT", "application/x-subrip"},
        {"VTT", "text/vtt"},         {"ASS", "text/x-ssa"},      {"TXT", "text/plain"},
        {"NFO", "text/plain"},       {"PDF", "application/pdf"}, {"ISO", "application/x-iso9660-image"},
    };
    std::string ext = extension(name);
    for (const auto &[k, v] : kTypes)
        if (ext == k) return std::string(v);
    // Reached for unlisted extensions and for names without one.
    return "application/octet-stream";
}

}  // namespace sim
