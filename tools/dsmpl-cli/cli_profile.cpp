// cli_profile.cpp - profiles and device tokens.
#include "cli_profile.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli_filelock.h"
#include "cli_settings.h"

namespace dsmpl_cli {

// Reads and edits two per-user text files: named sections of settings, and tab-separated lines of
// device tokens. Both are edited by loading all lines, changing them in memory and handing the
// full text to write_private_file, which replaces the old file in one rename. Edits of the
// settings work on raw lines so that comments and other sections survive, while loading checks
// each section and keeps the values of one. Token edits hold a file lock from the read to the
// rename, and token copies are wiped once they have served.
const char *const kProfileKeys[] = {"url",     "user",    "cacert", "pin_sha256",      "connect_timeout",
                                    "timeout", "retry",   "output", "password_command"};
// Follows the table's size by itself. A key that save_profile is to write must stand in the table
// too, or the next load_profile rejects the file.
const size_t kProfileKeyCount = sizeof kProfileKeys / sizeof kProfileKeys[0];

namespace {

// '\r' is among the characters so that files with CRLF line ends parse the same. Text of nothing
// but blanks gives "".
std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// False means the file could not be opened; an empty file gives true and no lines. save_profile
// needs the difference to know when to write the opening comments.
bool read_lines(const std::string &path, std::vector<std::string> &lines) {
    std::ifstream in(path);
    if (!in) return false;
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return true;
}

// "[name]" -> name; "" when the line is no section head.
std::string section_of(const std::string &line) {
    std::string t = trim(line);
    // "[a]" is the shortest head. "[]" fails here, and "[ ]" becomes "" after the trim, so both
    // count as no head.
    if (t.size() < 3 || t.front() != '[' || t.back() != ']') return "";
    return trim(t.substr(1, t.size() - 2));
}

bool known_key(const std::string &k) {
    for (size_t i = 0; i < kProfileKeyCount; ++i)
        if (k == kProfileKeys[i]) return true;
    return false;
}

std::string devices_path() { return config_dir() + "/devices"; }

// One device line: URL, account, token and name, tab-separated.
struct DeviceLine {
    std::string url, account, token, name;
};

// A file that cannot be opened gives an empty list. Comments and incomplete lines are left out, so
// they are gone after the next write_devices.
std::vector<DeviceLine> read_devices() {
    std::vector<std::string> lines;
    std::vector<DeviceLine> out;
    read_lines(devices_path(), lines);
    for (auto &l : lines) {
        if (l.empty() || l[0] == '#') continue;
        DeviceLine d;
        std::string *f[] = {&d.url, &d.account, &d.token, &d.name};
        size_t i = 0, k = 0;
        for (; k < 4; ++k) {
            size_t t = l.find('\t', i);
            *f[k] = l.substr(i, t == std::string::npos ? std::string::npos : t - i);
            // The break leaves k at the last field filled. "u, a, t" between tabs stops at k = 2
            // and is kept with an empty name; "u, a" stops at k = 1 and is dropped. With a fourth
            // tab k reaches 4 and the rest of the line is ignored.
            if (t == std::string::npos) break;
            i = t + 1;
        }
        if (k >= 2 && !d.token.empty()) out.push_back(std::move(d));
        // The raw line still holds the token after the fields were copied out.
        wipe(l);
    }
    return out;
}

// Uses up its argument: the tokens in `all` are wiped whether the write succeeds or not, so a
// caller must not read them afterwards.
bool write_devices(std::vector<DeviceLine> &all, std::string &err) {
    std::string text =
        "# dsmpl: trusted-device tokens the NAS handed out after a 2-step login.\n"
        "# URL, account, token, device name; tab-separated. Keep this file private.\n";
    for (const auto &d : all) text += d.url + "\t" + d.account + "\t" + d.token + "\t" + d.name + "\n";
    bool ok = write_private_file(devices_path(), text, err);
    wipe(text);
    for (auto &d : all) wipe(d.token);
    return ok;
}

// Control characters are refused because a tab or line break would shift the fields of the stored
// line. Bytes from 0x80 up pass, so UTF-8 names are accepted; an empty string is not.
bool usable_field(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return !s.empty();
}

}  // namespace

std::string config_dir() {
    const char *x = getenv("XDG_CONFIG_HOME");
    // Only an absolute path counts. A relative or empty XDG_CONFIG_HOME falls back to HOME, and
    // without HOME to the current directory.
    if (x && *x == '/') return std::string(x) + "/dsmpl";
    const char *h = getenv("HOME");
    return std::string(h && *h ? h : ".") + "/.config/dsmpl";
}

std::string config_path() { return config_dir() + "/config"; }

bool load_profile(const std::string &path, const std::string &name, Profile &p, std::string &err) {
    // Clears what an earlier load left, so values of two profiles never mix.
    p = Profile{};
    p.name = name;
    std::vector<std::string> lines;
    if (!read_lines(path, lines)) return true;
    std::string cur;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string t = trim(lines[i]);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        std::string where = path + ":" + std::to_string(i + 1);
        if (t[0] == '[') {
            cur = section_of(t);
            // A broken head is an error wherever it stands: the keys after it would otherwise be
            // read into no known section.
            if (cur.empty()) {
                err = where + ": a section head is [NAME]";
                return false;
            }
            if (cur == name) p.found = true;
            continue;
        }
        // The first '=' splits the line, so a value may hold more of them: "password_command = get
        // --id=7" has the value "get --id=7".
        size_t eq = t.find('=');
        if (eq == std::string::npos) {
            err = where + ": expected \"key = value\"";
            return false;
        }
        std::string k = trim(t.substr(0, eq)), v = trim(t.substr(eq + 1));
        if (k == "password" || k == "passwd") {
            err = where + ": the config file never holds a password (use password_command, "
                          "--password-file, DSMPL_PASSWORD or the prompt)";
            return false;
        }
        if (!known_key(k)) {
            err = where + ": unknown key \"" + k + "\"";
            return false;
        }
        // The checks above apply to keys of each section, also those not asked for. When a key is
        // repeated the last value stays.
        if (cur == name) p.values[k] = v;
    }
    return true;
}

// Lenient where load_profile is strict: broken heads are passed over, a missing file gives no
// names, and a section that appears twice is listed twice.
std::vector<std::string> profile_names(const std::string &path) {
    std::vector<std::string> lines, out;
    read_lines(path, lines);
    for (const auto &l : lines) {
        std::string n = section_of(l);
        if (!n.empty()) out.push_back(n);
    }
    return out;
}

bool save_profile(const std::string &path, const std::string &name,
                  const std::vector<std::pair<std::string, std::string>> &values, std::string &err) {
    std::vector<std::string> lines;
    if (!read_lines(path, lines)) {
        lines = {"# dsmpl profiles: one [NAME] section per NAS; [default] is used when no",
                 "# --profile or DSMPL_PROFILE names another. Keys: url, user, cacert,",
                 "# connect_timeout, timeout, stall_timeout, retry, output (table, tsv, json,",
                 "# ndjson) and password_command. The password itself is never stored here;",
                 "# key pins are kept per URL in the pins file beside this one.",
                 ""};
    }
    // Where the section starts and ends (one past its last key line).
    size_t head = lines.size(), end = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string s = section_of(lines[i]);
        if (s.empty()) continue;
        // The first head after the section found marks its end, so a later section of the same
        // name is not touched.
        if (head != lines.size()) {
            end = i;
            break;
        }
        if (s == name) head = i;
    }
    if (head == lines.size()) {
        // A blank line sets the new section off, unless the file is empty or ends with one
        // already.
        if (!lines.empty() && !trim(lines.back()).empty()) lines.push_back("");
        lines.push_back("[" + name + "]");
        head = lines.size() - 1;
        end = lines.size();
    }
    for (const auto &[k, v] : values) {
        bool done = false;
        for (size_t i = head + 1; i < end; ++i) {
            std::string t = trim(lines[i]);
            size_t eq = t.find('=');
            if (t.empty() || t[0] == '#' || eq == std::string::npos || trim(t.substr(0, eq)) != k) continue;
            // The search goes on after a match, so repeated keys all get the new value and the
            // last one, which counts when loading, is right.
            lines[i] = k + " = " + v;
            done = true;
        }
        if (done) continue;
        // With "[default]", "url = x", "" and "[b]", head is 0 and end is 3. `at` goes back to 2,
        // so the new key lands under url and the blank line still separates the sections.
        size_t at = end;
        while (at > head + 1 && trim(lines[at - 1]).empty()) --at;  // before the blank lines
        lines.insert(lines.begin() + static_cast<long>(at), k + " = " + v);
        // The section has grown by one line; without this the next key would be searched for and
        // inserted one line short.
        ++end;
    }
    std::string text;
    for (const auto &l : lines) text += l + "\n";
    return write_private_file(path, text, err);
}

bool remove_profile_keys(const std::string &path, const std::string &name, const std::vector<std::string> &keys,
                         std::string &err) {
    std::vector<std::string> lines;
    if (!read_lines(path, lines)) return true;
    std::string cur, text;
    bool changed = false;
    for (const auto &l : lines) {
        std::string t = trim(l);
        // The current section changes at each line that begins with '['. A broken head gives "",
        // so keys below it are not taken for those of the section before.
        if (!t.empty() && t[0] == '[') cur = section_of(t);
        size_t eq = t.find('=');
        if (cur == name && !t.empty() && t[0] != '#' && t[0] != '[' && eq != std::string::npos) {
            std::string k = trim(t.substr(0, eq));
            bool drop = false;
            for (const auto &d : keys) drop = drop || d == k;
            if (drop) {
                changed = true;
                continue;
            }
        }
        text += l + "\n";
    }
    // Without a dropped key the file is not rewritten, and having nothing to remove counts as
    // success.
    return !changed || write_private_file(path, text, err);
}

bool write_private_file(const std::string &path, const std::string &content, std::string &err) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    // Make the folder and its parents (~/.config may be missing too).
    for (size_t i = 1; i <= dir.size(); ++i) {
        // Each prefix that ends at a slash is made in turn: for "/home/u/.config/dsmpl" that is
        // /home, /home/u and so on. Starting at 1 skips the root, and EEXIST is the normal case.
        if (i != dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            err = "cannot make " + part + ": " + strerror(errno);
            return false;
        }
    }
    std::string tmp = path + ".tmp-XXXXXX";
    // mkstemp fills in the X's and creates the file exclusively, so two writers never share a
    // temporary file. The same folder keeps the rename on one file system.
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        err = "cannot write in " + dir + ": " + strerror(errno);
        return false;
    }
    fchmod(fd, 0600);
    size_t off = 0;
    bool ok = true;
    // write may take only a part of the data, so the loop continues from where it stopped.
    while (off < content.size()) {
        ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n <= 0) {
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    int e = errno;
    // The data is forced to disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    // Happens only when each step before it succeeded, so a failure leaves the old file as it was.
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        e = errno ? errno : e;
        unlink(tmp.c_str());
        err = "cannot write " + path + ": " + strerror(e);
    }
    return ok;
}

bool device_token_get(const std::string &url, const std::string &account, DeviceToken &out) {
    auto all = read_devices();
    bool found = false;
    // The loop does not stop at the match, because the tokens of the other accounts have to be
    // wiped too. The first match counts.
    for (auto &d : all) {
        if (!found && d.url == url && d.account == account) {
            out.token = d.token;
            out.name = d.name;
            found = true;
        }
        wipe(d.token);
    }
    return found;
}

bool device_token_put(const std::string &url, const std::string &account, const DeviceToken &t,
                      std::string &err) {
    // The name alone may be empty, since it is the last field and is not needed to find the token.
    if (!usable_field(url) || !usable_field(account) || !usable_field(t.token) ||
        (!t.name.empty() && !usable_field(t.name))) {
        err = "the device token cannot be kept for this account";
        return false;
    }
    // Under the lock from the read to the rename: a process that keeps the
    // token of another account at the same time must not drop this one.
    FileLock lock(devices_path());
    if (!lock.held()) {
        err = lock.error();
        return false;
    }
    auto all = read_devices();
    std::vector<DeviceLine> keep;
    for (auto &d : all)
        if (d.url != url || d.account != account) keep.push_back(std::move(d));
    keep.push_back({url, account, t.token, t.name});
    return write_devices(keep, err);
}

bool device_token_forget(const std::string &url, const std::string &account, std::string &err) {
    FileLock lock(devices_path());
    if (!lock.held()) {
        err = lock.error();
        return false;
    }
    auto all = read_devices();
    std::vector<DeviceLine> keep;
    bool removed = false;
    for (auto &d : all) {
        if (d.url == url && d.account == account) {
            wipe(d.token);
            removed = true;
        } else {
            keep.push_back(std::move(d));
        }
    }
    // False with an empty err means there was no token for this account; the file is then left
    // alone. A failed lock or write also gives false but sets err.
    if (!removed) return false;
    return write_devices(keep, err) && removed;
}

}  // namespace dsmpl_cli
