// cli_signals.h - SIGINT, SIGTERM and SIGHUP: one handler for the three.
//
// The handler itself only writes the signal's number to a pipe. A thread of
// its own reads it and does what a run must not leave undone: it logs out the
// session (one request, bounded in time, made through a transport of its
// own), says where a partial download was left, and then ends the process by
// the same signal. A partial download is never removed on a signal: it stays
// under its stable name, for --continue.
//
// The gate is the transport the library gets: it forwards to the real one
// until it is closed, after which every exchange fails without being sent
// (so a listing whose reader has gone stops fetching pages).
#ifndef DSMPL_CLI_SIGNALS_H
#define DSMPL_CLI_SIGNALS_H

#include <atomic>
#include <functional>
#include <string>

#include "quendrel-io.h"

namespace dsmpl_cli {

// Installs the handler for SIGINT, SIGTERM and SIGHUP and starts the thread
// that acts on them. Call once, early in main.
void install_signal_handlers();

// What the thread runs on a signal before the process ends: the session's
// bounded logout. Empty: nothing. Set and cleared by the session.
void on_signal_logout(std::function<void()> logout);

// The player a run waits for (0: none): it is asked to end (SIGTERM) on a
// signal, before the logout.
void signal_child(int pid);

// The partial download in progress ("" when none), named in the message
// printed on a signal.
void signal_partial_file(const std::string &path, const std::string &resume_hint);

// True once, for whoever logs out first: the session at the end of a run or
// the signal thread. Keeps the two from logging out the same session twice.
bool claim_logout();

// A transport that forwards to another until it is closed.
class Gate {
public:
    Gate();
    // The transport to forward to; valid while this object is in use.
    void wrap(const quendrel_io *inner) { inner_ = inner; }
    const quendrel_io *table() const { return &table_; }
    // From now on every exchange fails ("not sent: the run is stopping").
    void close() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

private:
    static int get(void *ctx, const char *url, char **body, int64_t *code, char **err);
    static int post(void *ctx, const char *url, const char *req, const char *content_type, char **body,
                    int64_t *code, char **err);
    static void free_buf(void *ctx, void *p);

    const quendrel_io *inner_ = nullptr;
    quendrel_io table_{};
    std::atomic<bool> closed_{false};
};

// True when stdout is a pipe or socket whose reader has gone (poll says so
// without writing).
bool stdout_reader_gone();

}  // namespace dsmpl_cli

#endif
