// e2e_sim_child.h - the DSM simulator as a child process of a C++ test, with
// its accounts in a file (never in argv) and its control routes over the
// same libcurl transport the library uses.
#ifndef DSMPL_E2E_SIM_CHILD_H
#define DSMPL_E2E_SIM_CHILD_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <yyjson.h>

#include "quendrel-io.h"

namespace e2e {

class SimChild {
public:
    SimChild() = default;
    SimChild(const SimChild &) = delete;
    SimChild &operator=(const SimChild &) = delete;
    ~SimChild() { stop(); }

    // Starts the simulator on a free loopback port. `users` are
    // NAME:PASSWORD[:FLAG] lines, written to `workdir`/users (mode 0600).
    bool start(const std::string &sim, const std::string &root, const std::string &workdir,
               const std::vector<std::string> &users, const std::vector<std::string> &extra) {
        std::string users_file = workdir + "/users";
        int fd = open(users_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::string text;
        for (const auto &u : users) text += u + "\n";
        bool wrote = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        if (!wrote) return false;
        std::vector<std::string> args = {sim, "--root", root, "--port", "0", "--users-file",
                                         users_file, "--die-with-parent", "--lifetime", "240"};
        args.insert(args.end(), extra.begin(), extra.end());
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDERR_FILENO);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        const std::string prefix = "listening on ";
        if (line.compare(0, prefix.size(), prefix) != 0) {
            stop();
            return false;
        }
        url = line.substr(prefix.size(), line.find('\n') - prefix.size());
        return true;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (waitpid(pid_, &st, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
            }
        }
        pid_ = -1;
    }

    // GET /sim/`what` through `io`; the body, or "" when it failed.
    std::string control(const quendrel_io *io, const std::string &what) const {
        std::string u = url + "/sim/" + what;
        char *body = nullptr, *err = nullptr;
        int64_t code = 0;
        int rc = io->http_get(io->ctx, u.c_str(), &body, &code, &err);
        std::string out = rc == 0 && code == 200 && body ? body : "";
        io->free_buf(io->ctx, body);
        io->free_buf(io->ctx, err);
        return out;
    }

    // One counter of /sim/stats, or -1.
    long long stat(const quendrel_io *io, const char *name) const {
        std::string body = control(io, "stats");
        yyjson_doc *d = yyjson_read(body.data(), body.size(), 0);
        yyjson_val *x = yyjson_obj_get(yyjson_doc_get_root(d), name);
        long long v = yyjson_is_int(x) ? yyjson_get_sint(x) : -1;
        yyjson_doc_free(d);
        return v;
    }

    std::string url;

private:
    pid_t pid_ = -1;
};

}  // namespace e2e

#endif
