// cli_play.cpp - dsmpl play: finds a player, gives it the stream URLs with
// the flags that make it verify the NAS's certificate, waits for it and
// lets the run log out when it ends.
#include "cli_play.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "cli_commands.h"
#include "cli_context.h"
#include "cli_many.h"
#include "cli_session.h"
#include "cli_signals.h"
#include "cli_util.h"

// Plays files of the NAS in an external media player and writes out the certificate such players
// check. A run first settles on a player, then collects the stream URLs, makes a private folder,
// puts the certificate and a playlist in it, and starts the player with flags that suit its kind.
// The folder is owned by a local object whose destructor deletes it on each return, so the player
// must have ended before the function leaves. Waiting for the child is therefore part of the
// design, and the session stays open meanwhile.
extern char **environ;

namespace dsmpl_cli {

namespace {

enum class Kind { mpv, ffplay, vlc, other };

std::vector<std::string> words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// The file `name` is found as on PATH (a name with a slash as it is).
bool on_path(const std::string &name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
    const char *p = getenv("PATH");
    std::string path = p ? p : "/usr/bin:/bin";
    for (size_t i = 0; i <= path.size();) {
        size_t j = path.find(':', i);
        if (j == std::string::npos) j = path.size();
        // An empty entry in PATH means the current directory: with ":/usr/bin" the first try is
        // "./name".
        std::string dir = j > i ? path.substr(i, j - i) : ".";
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        i = j + 1;
    }
    return false;
}

Kind kind_of(const std::string &program) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    // "/usr/bin/cvlc" gives "cvlc".
    std::string base = program.substr(program.rfind('/') + 1);
    if (base == "mpv") return Kind::mpv;
    if (base == "ffplay") return Kind::ffplay;
    if (base == "vlc" || base == "cvlc") return Kind::vlc;
    return Kind::other;
}

// Runs argv and waits for it: its exit status, 128 + N for a signal N, -1
// when it could not start.
int run_player(const std::vector<std::string> &argv) {
    std::vector<char *> a;
    // The array borrows the strings of argv and ends in a null pointer, as posix_spawnp requires;
    // argv must not change before the spawn.
    for (const auto &w : argv) a.push_back(const_cast<char *>(w.c_str()));
    a.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ);
    if (rc != 0) {
        // posix_spawnp returns its error code and need not set errno, while the caller prints
        // strerror(errno).
        errno = rc;
        return -1;
    }
    // The child is registered for the length of the wait and cleared with 0 afterwards, since its
    // pid may be reused once waitpid has collected it.
    signal_child(pid);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    signal_child(0);
    // A player that exits with 3 gives 3; one killed by SIGINT (2) gives 130.
    return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 1;
}

// The file holds stream URLs, so it is made readable for the owner alone, and O_CLOEXEC keeps the
// descriptor from the player. A short write or a failing close counts as failure.
bool write_private(const std::string &file, const std::string &text) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// A folder of this run's own for the playlist and the certificate, removed
// at the end.
struct PrivateDir {
    // Stays empty until the folder exists, so the destructor removes nothing when mkdtemp failed.
    std::string path;
    std::vector<std::string> files;
    ~PrivateDir() {
        // The files go first because rmdir removes only an empty folder.
        for (const auto &f : files) unlink(f.c_str());
        if (!path.empty()) rmdir(path.c_str());
    }
    std::string file(const std::string &name) {
        // The name is recorded before the file is written, so a half-written file is removed too.
        files.push_back(path + "/" + name);
        return files.back();
    }
};

}  // namespace

bool save_certificate(const std::string &file, const CertInfo &ci) {
    if (ci.pem.empty()) {
        errno = EINVAL;
        return false;
    }
    // The new name lies in the same folder, so the rename stays on one file system and the old
    // certificate remains until the new one is complete.
    std::string tmp = file + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string pem = ci.pem;
    if (pem.back() != '\n') pem += "\n";
    bool ok = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    // close stands first in the expression so that the descriptor is closed even after a failed
    // write.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), file.c_str()) == 0;
    if (!ok) {
        // unlink may change errno, and the caller reports the error that made the save fail.
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
    }
    return ok;
}

// Each piece between ';' gets the prefix when it lacks one, so "A;sha256//B" holds "sha256//A" and
// "sha256//B". `one` itself must carry the prefix to match.
bool pin_matches(const std::string &pin, const std::string &one) {
    for (size_t i = 0; i <= pin.size();) {
        size_t j = pin.find(';', i);
        if (j == std::string::npos) j = pin.size();
        std::string p = pin.substr(i, j - i);
        if (p.compare(0, 8, "sha256//") != 0) p = "sha256//" + p;
        if (p == one) return true;
        i = j + 1;
    }
    return false;
}


int save_certificate_told(const std::string &file, const CertInfo &ci) {
    if (!save_certificate(file, ci)) {
        fprintf(stderr, "dsmpl: trust: cannot write %s: %s\n", file.c_str(), strerror(errno));
        return kExitFailure;
    }
    printf("Saved the certificate to %s (players check the NAS with it: mpv --tls-ca-file=%s, ffmpeg -ca_file %s).\n",
           file.c_str(), file.c_str(), file.c_str());
    return 0;
}

int cmd_play(Context &cx, Session &s) {
    if (cx.args.pos.empty()) usage_error("play needs a PATH (a file or a folder), or several");
    // The player is found before any request.
    std::string cmd = cx.opt("--player").value_or("");
    if (cmd.empty() && getenv("DSMPL_PLAYER")) cmd = getenv("DSMPL_PLAYER");
    // The choice falls to --player, then DSMPL_PLAYER, then the first of these three that is on
    // PATH.
    if (cmd.empty())
        for (const char *p : {"mpv", "ffplay", "vlc"})
            if (on_path(p)) {
                cmd = p;
                break;
            }
    // The command is split at white space and quotes have no meaning: "mpv --fs" gives the program
    // and one argument, which is kept in front of those added below.
    std::vector<std::string> player = words(cmd);
    if (player.empty()) {
        fprintf(stderr, "dsmpl: play: no player found: install mpv (or ffplay, vlc), or name one with "
                        "--player CMD or DSMPL_PLAYER\n");
        return kExitFailure;
    }
    if (!on_path(player[0])) {
        fprintf(stderr, "dsmpl: play: the player %s is not found\n", player[0].c_str());
        return kExitFailure;
    }
    std::vector<Streamed> files;
    if (int e = collect_streams(cx, s, cx.args.pos, files)) return e;
    if (files.empty()) return exit_code(RTPLG_E_NOTFOUND);

    const char *t = getenv("TMPDIR");
    std::string tmpdir = std::string(t && *t ? t : "/tmp") + "/dsmpl-play-XXXXXX";
    // Declared before the folder is made, so each later return cleans up whatever exists by then.
    PrivateDir dir;
    // mkdtemp replaces the X's in the string itself, so tmpdir holds the real name afterwards.
    if (!mkdtemp(tmpdir.data())) {
        fprintf(stderr, "dsmpl: play: cannot make a private folder: %s\n", strerror(errno));
        return kExitFailure;
    }
    dir.path = tmpdir;

    // The certificate the player checks the NAS against: --cacert, else the
    // one the NAS shows when its key matches the pin this run trusted.
    bool https = s.url().compare(0, 8, "https://") == 0;
    std::string ca;
    if (https) {
        ca = cx.setting("--cacert", "cacert").value_or("");
        // The pin the session checked: --pin-sha256, else the one kept for the URL.
        std::string pin = s.options().pin;
        if (ca.empty() && !pin.empty()) {
            CertInfo ci;
            // The certificate is fetched anew and kept only if its key matches the pin. A server
            // that changed since the login thus ends the run before the player gets a URL.
            if (curl_probe_certificate(s.options(), s.url(), ci) && pin_matches(pin, ci.pin)) {
                ca = dir.file("nas.pem");
                if (!save_certificate(ca, ci)) ca.clear();
            }
            if (ca.empty()) {
                fprintf(stderr, "dsmpl: play: the certificate the NAS shows now does not match the pin: not played\n");
                return exit_code(RTPLG_E_NETWORK);
            }
        }
        if (cx.has("--insecure"))
            fprintf(stderr, "dsmpl: play: warning: --insecure is not handed to the player; it checks the certificate\n");
    }
    std::string playlist = dir.file("playlist.m3u");
    std::string text = "#EXTM3U\n";
    // -1 marks the length as unknown. The title line comes directly before the URL it belongs to.
    for (const auto &f : files) text += "#EXTINF:-1," + f.file.name + "\n" + member(f.doc, "url") + "\n";
    bool wrote = write_private(playlist, text);
    wipe(text);
    if (!wrote) {
        fprintf(stderr, "dsmpl: play: cannot write %s: %s\n", playlist.c_str(), strerror(errno));
        return kExitFailure;
    }

    Kind kind = kind_of(player[0]);
    int rc = 0;
    if (kind == Kind::ffplay) {
        // ffplay plays one input: each file in turn, its URL on the command line.
        for (const auto &f : files) {
            // A fresh copy of the player's words for each file; otherwise the URLs of earlier
            // files would pile up in the arguments.
            std::vector<std::string> argv = player;
            if (https) {
                argv.insert(argv.end(), {"-tls_verify", "1"});
                if (!ca.empty()) argv.insert(argv.end(), {"-ca_file", ca});
            }
            argv.push_back(member(f.doc, "url"));
            rc = run_player(argv);
            for (auto &w : argv) wipe(w);
            // The first failure ends the loop, and the files after it are not played.
            if (rc != 0) break;
        }
    } else {
        std::vector<std::string> argv = player;
        if (kind == Kind::mpv) {
            // No youtube-dl hook: it would log the URL, session id and all.
            argv.push_back("--ytdl=no");
            if (https) {
                argv.push_back("--tls-verify=yes");
                if (!ca.empty()) argv.push_back("--tls-ca-file=" + ca);
            }
            // The URLs reach the player through the private file and stay off its command line,
            // which other processes can list.
            argv.push_back("--playlist=" + playlist);
        } else if (kind == Kind::vlc) {
            argv.push_back(playlist);
        } else {
            argv.push_back(playlist);
        }
        rc = run_player(argv);
    }
    if (rc < 0) {
        fprintf(stderr, "dsmpl: play: cannot start %s: %s\n", player[0].c_str(), strerror(errno));
        return kExitFailure;
    }
    // The player's own status is only printed; the run ends with dsmpl's general failure status.
    if (rc != 0) {
        fprintf(stderr, "dsmpl: play: %s ended with status %d\n", player[0].c_str(), rc);
        return kExitFailure;
    }
    return 0;
}

}  // namespace dsmpl_cli
