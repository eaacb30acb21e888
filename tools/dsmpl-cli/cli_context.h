// cli_context.h - one run of dsmpl: its command line and command, the form
// of its output, the loaded library and the profile; and its exit statuses.
#ifndef DSMPL_CLI_CONTEXT_H
#define DSMPL_CLI_CONTEXT_H

#include <optional>
#include <string>

#include "cli_args.h"
#include "cli_format.h"
#include "cli_profile.h"
#include "lib_loader.h"

namespace dsmpl_cli {

constexpr int kExitFailure = 1;  // the tool itself failed (file, library, stream check)
constexpr int kExitUsage = 2;

// The exit status of a library status: 10 + |status| (11 AUTH ... 19 BUFFER);
// 1 for anything that is not a status.
constexpr int exit_code(int status) { return status < 0 && status >= -99 ? 10 - status : kExitFailure; }

struct Command;

struct Context {
    explicit Context(Args a) : args(std::move(a)) {}

    Args args;
    const Command *command = nullptr;  // the row of args.command
    ItemsView view;
    bool progress = false;  // stderr is a terminal: progress lines
    DsmplLib lib;
    Profile profile;

    bool has(const char *flag) const { return args.flag.count(flag) > 0; }
    std::optional<std::string> opt(const char *name) const;
    // A flag's value, else the profile's.
    std::optional<std::string> setting(const char *flag, const char *key) const;
    // A time in seconds (a flag, else the profile's) as milliseconds.
    long seconds_ms(const char *flag, const char *key, long dflt) const;
    // The command prints a JSON document (--json, --ndjson) rather than words.
    bool json_out() const;
};

// Loads the library (--lib, DSMPL_LIB, else by name).
int load_library(Context &cx);
// The profile the command reads or writes, and the output form.
int load_profile_and_view(Context &cx);

}  // namespace dsmpl_cli

#endif
