// cli_main.cpp - dsmpl, the command-line host of the NAS media plug-in.
//
// Loads the plug-in's shared object with dlopen, installs a libcurl
// transport with dsmpl_set_io and runs one command per invocation. The
// password comes from a file only its owner reads, DSMPL_PASSWORD, a command
// or a prompt, never from an argument; error texts come from the library,
// which masks secrets in them, and are put in words by cli_explain.
//
// This file runs a command as its row in the command table (cli_commands.cpp)
// says; the commands live in cli_cmd_nas.cpp, cli_cmd_local.cpp and
// cli_trust.cpp, the NAS side of a run in cli_session.cpp.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli_args.h"
#include "cli_commands.h"
#include "cli_context.h"
#include "cli_help.h"
#include "cli_session.h"
#include "cli_settings.h"
#include "cli_signals.h"
#include "cli_util.h"
#include "curl_io.h"

namespace dsmpl_cli {
namespace {

int run(Context &cx) {
    std::string &c = cx.args.command;
    if (c.empty() && cx.has("--forget-device")) c = "forget-device";
    if (c.empty() || c == "help") {
        const Command *topic = cx.args.pos.empty() ? nullptr : find_command(cx.args.pos[0]);
        const char *h = topic ? topic->help : nullptr;
        if (!cx.args.pos.empty() && !h) usage_error("no command " + cx.args.pos[0]);
        fputs(h ? h : kUsage, stdout);
        return c.empty() && !cx.args.help ? kExitUsage : 0;
    }
    const Command *cmd = find_command(c);
    if (!cmd) usage_error("unknown command " + c);
    cx.command = cmd;
    if (cx.args.help) {
        fputs(cmd->help ? cmd->help : kUsage, stdout);
        return 0;
    }
    check_options(cx.args);
    if (int e = load_profile_and_view(cx)) return e;
    if (cmd->reach != Reach::none)
        if (int e = load_library(cx)) {
            // The tool's own version needs no library; the exit status still says it failed.
            if (c == "version")
                printf(cx.view.mode == ItemsView::json || cx.view.mode == ItemsView::ndjson
                           ? "{\"cli\":\"%s\",\"library\":null}\n" : "dsmpl    %s\nlibrary  not loaded\n",
                       DSMPL_VERSION);
            return e;
        }
    Session session(cx);
    int rc = cmd->run(cx, session);
    if (cmd->reach == Reach::session) session.finish();
    if (rc == 0 && session.token_lost()) rc = kExitFailure;
    return rc;
}

}  // namespace
}  // namespace dsmpl_cli

int main(int argc, char **argv) {
    dsmpl_cli::take_password_from_environment();
    dsmpl_cli::take_otp_from_environment();
    dsmpl_cli::curl_io_global_init();
    signal(SIGPIPE, SIG_IGN);
    dsmpl_cli::install_signal_handlers();
    int rc;
    try {
        dsmpl_cli::Context cx(dsmpl_cli::parse(argc, argv));
        rc = dsmpl_cli::run(cx);
    } catch (const dsmpl_cli::UsageError &e) {
        // The message, then the usage lines of the command (or of dsmpl).
        std::string name = dsmpl_cli::usage_of(argc, argv);
        const dsmpl_cli::Command *cmd = dsmpl_cli::find_command(name);
        std::string help = cmd && cmd->help ? cmd->help : dsmpl_cli::kUsage;
        std::string usage = help.substr(0, help.find("\n\n") + 1);
        fprintf(stderr, "dsmpl: %s\n%sRun \"dsmpl %s--help\" for more.\n", e.message.c_str(), usage.c_str(),
                cmd && cmd->help ? (name + " ").c_str() : "");
        rc = dsmpl_cli::kExitUsage;
    }
    dsmpl_cli::wipe_environment_password();
    // A failed write to stdout fails the run; a reader that stopped reading
    // (head, less) is no failure to report.
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        // A reader that stopped reading (head, less) is no failure: only a
        // write that failed otherwise (a full disk) fails the run, once.
        if (errno != EPIPE && !dsmpl_cli::stdout_failure_told) {
            fprintf(stderr, "dsmpl: cannot write to stdout: %s\n", strerror(errno ? errno : EIO));
        }
        if (errno != EPIPE && rc == 0) rc = 1;
    }
    return rc;
}
