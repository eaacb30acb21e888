// e2e_sim_child.h - for the C++ hosts of the end-to-end tests: the shared
// object loaded once by path, the DSM simulator as a child process with its
// accounts in a file (never in argv) and its control routes over the
// transport the library uses, and a fixture that puts them together.
#ifndef DSMPL_E2E_SIM_CHILD_H
#define DSMPL_E2E_SIM_CHILD_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "curl_io.h"
#include "lib_loader.h"
#include "quendrel-io.h"

namespace e2e {

// The library under test, loaded on first use; a load failure ends the test
// program.
inline dsmpl_cli::DsmplLib &lib() {
    static dsmpl_cli::DsmplLib l;
    static bool loaded = [] {
        std::string err;
        bool ok = l.load(DSMPL_SO_PATH, err);
        if (!ok) fprintf(stderr, "%s\n", err.c_str());
        return ok;
    }();
    if (!loaded) abort();
    return l;
}

class SimChild {
public:
    SimChild() = default;
    SimChild(const SimChild &) = delete;
    SimChild &operator=(const SimChild &) = delete;
    ~SimChild() { stop(); }

    // Starts the simulator on `port` (0: a free one) of loopback. `users` are
    // NAME:PASSWORD[:FLAG] lines, written to `workdir`/users (mode 0600).
    bool start(const std::string &sim, const std::string &root, const std::string &workdir,
               const std::vector<std::string> &users, const std::vector<std::string> &extra,
               int port = 0) {
        std::string users_file = workdir + "/users";
        int fd = open(users_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::string text;
        for (const auto &u : users) text += u + "\n";
        bool wrote = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        if (!wrote) return false;
        std::vector<std::string> args = {sim, "--root", root, "--port", std::to_string(port), "--users-file",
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
        this->port = std::stoi(url.substr(url.rfind(':') + 1));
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
    int port = 0;

private:
    pid_t pid_ = -1;
};

// A temporary folder with the served tree in its "tree" subfolder, the
// libcurl transport installed in the library, and one simulator started by
// start(). Writes are closed and the library's memory of sessions dropped
// before and after each test.
class HostFixture : public ::testing::Test {
protected:
    static constexpr const char *kPassword = "e2e-Pass-42";

    void SetUp() override {
        char tmpl[] = "/tmp/dsmpl-e2e-host-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        root_ = tmp_ + "/tree";
        std::filesystem::create_directories(root_);
        io_ = std::make_unique<dsmpl_cli::CurlIo>(dsmpl_cli::CurlOptions{});
        lib().forget_tokens();
        lib().allow_writes(0);
        ASSERT_EQ(lib().set_io(io_->table()), RTPLG_OK);
    }

    void TearDown() override {
        sim_.stop();
        lib().set_io(nullptr);
        lib().forget_tokens();
        lib().allow_writes(0);
        std::error_code ec;
        std::filesystem::remove_all(tmp_, ec);
    }

    // A file of `size` bytes from `rng` at `rel` below the tree; its bytes.
    std::string put(const std::string &rel, size_t size, std::mt19937 &rng) {
        std::filesystem::create_directories(std::filesystem::path(root_ + rel).parent_path());
        std::string data(size, '\0');
        for (auto &c : data) c = static_cast<char>(rng());
        std::ofstream(root_ + rel, std::ios::binary) << data;
        return data;
    }

    // Starts the simulator with the account admin and kPassword, and makes
    // the settings document for it.
    void start(const std::vector<std::string> &extra = {}, int port = 0) {
        ASSERT_TRUE(sim_.start(DSM_SIM_PATH, root_, tmp_, {std::string("admin:") + kPassword}, extra, port))
            << "the simulator did not start";
        settings_ = "{\"URL\":\"" + sim_.url + "\",\"UserName\":\"admin\",\"Password\":\"" +
                    kPassword + "\"}";
    }

    long long stat(const char *name) { return sim_.stat(io_->table(), name); }

    std::string control(const std::string &what) {
        std::string body = sim_.control(io_->table(), what);
        EXPECT_NE(body, "") << "/sim/" << what << " failed";
        return body;
    }

    std::string tmp_, root_, settings_;
    std::unique_ptr<dsmpl_cli::CurlIo> io_;
    SimChild sim_;
};

}  // namespace e2e

#endif
