// cli_args.h - the command line of dsmpl: options as kOptions (cli_help.h)
// defines them, and usage errors.
#ifndef DSMPL_CLI_ARGS_H
#define DSMPL_CLI_ARGS_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli_help.h"

namespace dsmpl_cli {

struct Args {
    std::string command;
    std::vector<std::string> pos;
    std::map<std::string, std::string> opt;  // options with values
    std::set<std::string> flag;              // options without values
    std::vector<std::string> argv;           // as given, for the retry line
    bool help = false;
};

// A usage error unwinds to main, so that the destructors that wipe secrets
// run before the process ends.
struct UsageError {
    std::string message;
};

[[noreturn]] inline void usage_error(const std::string &m) { throw UsageError{m}; }

// The options, the command and its arguments; "--version" is the version
// command. A password option is a usage error.
Args parse(int argc, char **argv);
// The command named on a command line that failed to parse ("" when none).
std::string usage_of(int argc, char **argv);
// Options that belong to another command are usage errors.
void check_options(const Args &a);

}  // namespace dsmpl_cli

#endif
