// cli_signals.cpp - the signal handler, its thread, and the gate.
#include "cli_signals.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace dsmpl_cli {

namespace {

// Both ends stay -1 until the handlers are installed, and install_signal_handlers uses that to
// tell a first call from a later one. Neither end is closed here, so the reading thread can wait
// for as long as the process lives.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_logout_claimed{false};
std::atomic<int> g_child{0};

std::mutex g_mu;  // guards what follows
std::function<void()> g_logout;
std::string g_partial, g_resume_hint;

// Runs in whatever code the signal interrupted, so it keeps to write, which is async-signal-safe:
// no lock, no allocation, no stdio. errno is put back because the interrupted code may be about to
// read its own. One byte is enough for the number, SIGTERM being 15, for example.
void on_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = write(g_pipe[1], &b, 1);
    (void)n;
    errno = saved;
}

// Blocks until the first signal's byte arrives and acts on that one alone. A second Ctrl-C during
// the logout only adds a byte that nobody reads.
void act_on_signals() {
    unsigned char b = 0;
    for (;;) {
        ssize_t n = read(g_pipe[0], &b, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
    int sig = b;
    {
        // Held through the logout, so a setter called meanwhile waits until it is over. The logout
        // callback must therefore not call on_signal_logout or signal_partial_file itself: it
        // would wait for its own thread.
        std::lock_guard<std::mutex> lock(g_mu);
        if (int child = g_child.load()) kill(child, SIGTERM);
        // The test for a callback comes first: claim_logout can succeed only once, and claiming
        // with nothing to run would use it up.
        if (g_logout && claim_logout()) g_logout();
        if (!g_partial.empty()) {
            fprintf(stderr, "\ndsmpl: stopped by %s; the partial download is kept in %s%s%s\n",
                    sig == SIGINT ? "Ctrl-C" : sig == SIGTERM ? "SIGTERM" : "SIGHUP", g_partial.c_str(),
                    g_resume_hint.empty() ? "" : " (", g_resume_hint.empty() ? "" : (g_resume_hint + ")").c_str());
        }
    }
    fflush(stderr);
    // Ends the process by the signal itself, so that the parent sees it.
    signal(sig, SIG_DFL);
    // raise sends to the calling thread, and a signal blocked there would stay pending instead of
    // ending the process. The thread inherits its mask from whoever installed the handlers, hence
    // the unblocking.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    // Reached only if raise returned. It gives the status a shell reports for such a death, 130
    // for SIGINT (128 + 2).
    _exit(128 + sig);
}

}  // namespace

void install_signal_handlers() {
    // A second call does nothing. When no pipe can be made, no handler is installed and the three
    // signals keep the action they had.
    if (g_pipe[0] >= 0 || pipe(g_pipe) != 0) return;
    std::thread(act_on_signals).detach();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Lets a blocking read or write that the handler interrupts carry on instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void on_signal_logout(std::function<void()> logout) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_logout = std::move(logout);
}

// The pid has to be set back to 0 once the child is reaped, since the system may give the number
// to another process.
void signal_child(int pid) { g_child.store(pid); }

void signal_partial_file(const std::string &path, const std::string &resume_hint) {
    // Path and hint change under one lock, so the message cannot pair one file with the hint of
    // another.
    std::lock_guard<std::mutex> lock(g_mu);
    g_partial = path;
    g_resume_hint = resume_hint;
}

bool claim_logout() { return !g_logout_claimed.exchange(true); }

Gate::Gate() {
    // The table holds this object's address, so the Gate must stay where it is while the table is
    // in use.
    table_.ctx = this;
    table_.http_get = get;
    table_.http_post = post;
    table_.free_buf = free_buf;
}

namespace {

// Fills only `err`; `body` and `code` stay as the caller left them. The copy includes the final
// NUL, and `err` is null when malloc fails.
int not_sent(char **err) {
    static constexpr char kText[] = "not sent: the run is stopping";
    *err = static_cast<char *>(malloc(sizeof kText));
    if (*err) memcpy(*err, kText, sizeof kText);
    return -1;
}

}  // namespace

int Gate::get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    Gate *g = static_cast<Gate *>(ctx);
    // Checked once, before forwarding: close() stops the next exchange but does not interrupt one
    // under way.
    if (g->closed() || !g->inner_) return not_sent(err);
    return g->inner_->http_get(g->inner_->ctx, url, body, code, err);
}

int Gate::post(void *ctx, const char *url, const char *req, const char *content_type, char **body, int64_t *code,
               char **err) {
    Gate *g = static_cast<Gate *>(ctx);
    if (g->closed() || !g->inner_ || !g->inner_->http_post) return not_sent(err);
    return g->inner_->http_post(g->inner_->ctx, url, req, content_type, body, code, err);
}

// The gate's own texts are malloc'ed, as the transport's are.
void Gate::free_buf(void *ctx, void *p) {
    Gate *g = static_cast<Gate *>(ctx);
    if (g->inner_ && g->inner_->free_buf) g->inner_->free_buf(g->inner_->ctx, p);
    else free(p);
}

bool stdout_reader_gone() {
    // A time-out of 0 makes poll return at once, so this can be asked between two writes without
    // delaying them.
    struct pollfd p {STDOUT_FILENO, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace dsmpl_cli
