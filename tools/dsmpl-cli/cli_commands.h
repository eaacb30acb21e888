// cli_commands.h - the commands of dsmpl: one row each, with what the runner
// needs to know of them, and the functions that run them.
#ifndef DSMPL_CLI_COMMANDS_H
#define DSMPL_CLI_COMMANDS_H

#include <span>
#include <string>

namespace dsmpl_cli {

struct Context;
class Session;

// How far a command reaches.
enum class Reach {
    none,     // neither the library nor the NAS
    library,  // loads the library
    session,  // connects to the NAS; the session it opens is logged out at the end
};

// What a command does with the profile (--profile, DSMPL_PROFILE).
enum class ProfileUse {
    none,    // ignores it
    reads,   // a profile named must exist
    writes,  // keeps what it learns there, so a profile named may be new
};

// What it prints on stdout.
enum class Output {
    text,      // words only, whatever the output form
    document,  // a JSON document with --json/--ndjson, else words
    items,     // an items document in any of the four forms (print_items)
};

struct Command {
    const char *name;
    int (*run)(Context &, Session &);  // null for help, which the runner answers
    Reach reach;
    ProfileUse profile;
    Output output;
    // Its operation is the connection check, whose document hands out the
    // trusted-device token.
    bool check;
    const char *help;  // dsmpl COMMAND --help; null: a command not listed
};

// Every command, in the order help and completion list them.
std::span<const Command> commands();
// The row of `name`, null when there is none.
const Command *find_command(const std::string &name);

// The commands that talk to the NAS (cli_cmd_nas.cpp).
int cmd_validate(Context &cx, Session &s);
int cmd_ls(Context &cx, Session &s);
int cmd_stream(Context &cx, Session &s);
int cmd_download(Context &cx, Session &s);
int cmd_login(Context &cx, Session &s);
// Several files through one session (cli_many.cpp), and players (cli_play.cpp).
int cmd_play(Context &cx, Session &s);
// The certificate of a NAS and its pin (cli_trust.cpp).
int cmd_trust(Context &cx, Session &s);
// What is kept for a NAS: shown, forgotten (cli_cmd_creds.cpp).
int cmd_status(Context &cx, Session &s);
int cmd_logout(Context &cx, Session &s);
// The commands that send nothing (cli_cmd_local.cpp).
int cmd_parse_items(Context &cx, Session &s);
int cmd_redact(Context &cx, Session &s);
int cmd_version(Context &cx, Session &s);
int cmd_complete(Context &cx, Session &s);
int cmd_forget(Context &cx, Session &s);

}  // namespace dsmpl_cli

#endif
