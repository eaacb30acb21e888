// cli_keyring.cpp - the password in the keyring through secret-tool.
#include "cli_keyring.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli_context.h"
#include "cli_session.h"
#include "cli_settings.h"
#include "cli_text.h"
#include "cli_util.h"

namespace dsmpl_cli {

namespace {

// Keeps a password in the keyring by running secret-tool as a child process, and builds the shell
// command that reads it back. The prefix below ties the parts together: the lookup command starts
// with it, is_keyring_command recognises it, and keyring_clear rewrites such a command into its
// clearing form. offer_keyring goes through the steps in order: it checks for the tool and a
// terminal, asks, stores the password, and writes password_command into the profile only once the
// store has succeeded.
constexpr const char kLookup[] = "secret-tool lookup service dsmpl url ";

// Runs `argv` (searched on PATH) with `input` on its stdin and its stdout on
// stderr; true when it exits 0.
bool run_with_input(const std::vector<std::string> &argv, const std::string &input, std::string &err) {
    int fds[2];
    if (pipe(fds) != 0) {
        err = strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        err = strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[0], STDIN_FILENO);
        // The tool's own output goes to stderr, so it cannot mix with what this program prints on
        // stdout.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        close(fds[0]);
        // The child must drop its copy of the write end, or its own stdin would never reach end of
        // file.
        close(fds[1]);
        std::vector<char *> av;
        for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        // execvp returns only when it fails. _exit then skips the exit handlers and the stdio
        // buffers copied from the parent, and 127 reaches the parent as a failed run.
        execvp(av[0], av.data());
        _exit(127);
    }
    close(fds[0]);
    size_t off = 0;
    while (off < input.size()) {
        // write may take fewer bytes than asked, hence the offset. main ignores SIGPIPE, so a
        // child that has already exited makes this fail rather than kill the process.
        ssize_t n = write(fds[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    // Closing the write end gives the child end of file; it has to come before waitpid, or a child
    // that reads to the end and this parent would wait for each other.
    close(fds[1]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        // Names just the first two arguments, so argv needs at least two; the user and key stay
        // out of the message.
        err = argv[0] + " " + argv[1] + " failed";
        return false;
    }
    return true;
}

// Enter alone means yes, as the capital in [Y/n] shows; an answer not listed here, "Yes" included,
// means no.
bool yes_default(const std::string &a) { return a.empty() || a == "y" || a == "Y" || a == "yes"; }

}  // namespace

bool keyring_available() {
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t i = 0;
    // The <= lets a trailing empty entry be tried: for "/bin:" the second round starts at 5, the
    // string's size, and yields an empty dir.
    while (i <= p.size()) {
        size_t j = p.find(':', i);
        if (j == std::string::npos) j = p.size();
        std::string dir = p.substr(i, j - i);
        i = j + 1;
        // An empty PATH entry stands for the current directory.
        std::string f = (dir.empty() ? "." : dir) + "/secret-tool";
        struct stat st {};
        if (stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(f.c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string keyring_lookup_command(const std::string &key, const std::string &user) {
    return kLookup + shell_quote(key) + " user " + shell_quote(user);
}

bool is_keyring_command(const std::string &cmd) { return cmd.compare(0, sizeof kLookup - 1, kLookup) == 0; }

bool keyring_store(const std::string &key, const std::string &user, const std::string &password,
                   std::string &err) {
    return run_with_input({"secret-tool", "store", "--label=dsmpl: " + user + " at " + key, "service", "dsmpl", "url",
                           key, "user", user},
                          password, err);
}

bool keyring_clear(const std::string &cmd, std::string &err) {
    if (!is_keyring_command(cmd)) {
        err = "not a keyring command";
        return false;
    }
    // "secret-tool lookup service dsmpl url K user U" becomes "secret-tool clear service dsmpl url
    // K user U". The values are still quoted for a shell, so sh has to run it.
    std::string clear = "secret-tool clear" + cmd.substr(strlen("secret-tool lookup"));
    return run_with_input({"/bin/sh", "-c", clear}, "", err);
}

void offer_keyring(Context &cx, Session &s, const std::string &key, const std::string &user) {
    auto it = cx.profile.values.find("password_command");
    if (it != cx.profile.values.end() && !it->second.empty() && s.profile_applies()) return;
    const std::string &name = cx.profile.name;
    if (!keyring_available() || s.password().empty()) {
        printf("The password is not kept, so later commands ask for it. To avoid that, set password_command in "
               "profile \"%s\" (a command that prints the password, such as \"pass show nas\"; with Debian's "
               "libsecret-tools, dsmpl login keeps it in the keyring), or give --password-file FILE (mode 0600).\n",
               printable(name).c_str());
        return;
    }
    std::string answer;
    if (!have_terminal()) {
        printf("The password is not kept. Run dsmpl login on a terminal to keep it in the keyring, or set "
               "password_command in profile \"%s\".\n", printable(name).c_str());
        return;
    }
    fflush(stdout);
    if (!prompt_line("Keep the password in the keyring? [Y/n] ", answer) || !yes_default(answer)) {
        printf("The password is not kept: later commands ask for it (or give --password-file FILE).\n");
        return;
    }
    std::string err;
    if (!keyring_store(key, user, s.password(), err)) {
        fprintf(stderr, "dsmpl: login: the keyring did not take the password: %s\n", printable(err).c_str());
        return;
    }
    std::string cmd = keyring_lookup_command(key, user);
    if (!save_profile(config_path(), name, {{"password_command", cmd}}, err)) {
        fprintf(stderr, "dsmpl: login: %s\n", printable(err).c_str());
        return;
    }
    printf("Kept the password in the keyring; profile \"%s\" reads it with: password_command = %s\n",
           printable(name).c_str(), printable(cmd).c_str());
}

}  // namespace dsmpl_cli
