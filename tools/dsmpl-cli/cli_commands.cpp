// cli_commands.cpp - the command table.
#include "cli_commands.h"

#include "cli_help.h"

namespace dsmpl_cli {

namespace {

using R = Reach;
using P = ProfileUse;
using O = Output;

// Ties each command name to the function that runs it and to the facts the runner needs about it,
// in one constant table. commands exposes the rows in this order, and find_command searches them
// by exact name. Both refer to static storage, so the rows stay valid for the whole run. A null
// run marks help, which has no function to call, and a null help marks a row that completion does
// not list.
constexpr Command kCommands[] = {
    // name          run              reach       profile    output       check  help
    {"login",        cmd_login,       R::session, P::writes, O::text,     true,  kHelpLogin},
    {"trust",        cmd_trust,       R::library, P::writes, O::text,     false, kHelpTrust},
    {"status",       cmd_status,      R::library, P::reads,  O::text,     false, kHelpStatus},
    {"logout",       cmd_logout,      R::library, P::reads,  O::text,     false, kHelpLogout},
    {"validate",     cmd_validate,    R::session, P::reads,  O::document, true,  kHelpValidate},
    {"ls",           cmd_ls,          R::session, P::reads,  O::items,    false, kHelpLs},
    {"stream",       cmd_stream,      R::session, P::reads,  O::document, false, kHelpStream},
    {"play",         cmd_play,        R::session, P::reads,  O::text,     false, kHelpPlay},
    {"download",     cmd_download,    R::session, P::reads,  O::document, false, kHelpDownload},
    {"parse-items",  cmd_parse_items, R::library, P::none,   O::items,    false, kHelpParseItems},
    {"redact",       cmd_redact,      R::library, P::none,   O::text,     false, kHelpRedact},
    {"version",      cmd_version,     R::library, P::none,   O::document, false, kHelpVersion},
    {"help",         nullptr,         R::none,    P::none,   O::text,     false, kHelpHelp},
    // For the shell completions.
    {"__complete",   cmd_complete,    R::none,    P::none,   O::text,     false, nullptr},
    // What `dsmpl --forget-device` alone runs.
    {"forget-device", cmd_forget,     R::library, P::reads,  O::text,     false, nullptr},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

// Unlisted rows such as __complete are found too. Callers must test for null, and test run before
// calling it, because the help row has none.
const Command *find_command(const std::string &name) {
    for (const auto &c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

}  // namespace dsmpl_cli
