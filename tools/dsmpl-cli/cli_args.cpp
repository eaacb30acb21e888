// cli_args.cpp - the command line.
#include "cli_args.h"

namespace dsmpl_cli {

namespace {

// Turns argv into an Args, checked against the kOptions table. parse sorts words into command,
// options and positional arguments and throws UsageError at the first mistake. usage_of is the
// tolerant second reader: it ignores mistakes and finds only the command. check_options works on a
// finished Args, since it needs the command, which may stand after its options.
const OptionDef *find_option(const std::string &name) {
    for (const auto &o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

}  // namespace

Args parse(int argc, char **argv) {
    Args a;
    bool opts_done = false;
    for (int i = 1; i < argc; ++i) a.argv.push_back(argv[i]);
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        // After "--" a word such as "-x" is a plain word: the command if none is set yet,
        // otherwise an argument.
        if (!opts_done && s == "--") {
            opts_done = true;
            continue;
        }
        if (!opts_done && (s == "-h" || s == "--help")) {
            a.help = true;
            continue;
        }
        if (!opts_done && s == "--version") {
            // "ls --version" stays ls; the flag names a command only when none came before it.
            if (a.command.empty()) a.command = "version";
            continue;
        }
        // A lone "-" has size 1 and passes as an ordinary word.
        if (!opts_done && s.size() > 1 && s[0] == '-') {
            // Only the whole word is expanded, so "-o=x" keeps its short name.
            if (s == "-v") s = "--verbose";
            if (s == "-o") s = "--output";
            if (s == "-O") s = "--remote-name";
            if (s == "-R") s = "--recursive";
            if (s == "-q") s = "--quiet";
            std::string name = s, value;
            size_t eq = s.find('=');
            bool inline_value = eq != std::string::npos;
            if (inline_value) {
                name = s.substr(0, eq);
                value = s.substr(eq + 1);
            }
            // Tested before the table lookup so the user reads where a password may come from, and
            // the message does not repeat the value.
            if (name == "--password" || name == "--passwd") {
                usage_error("the password is never taken from the command line: use --password-file "
                            "FILE, DSMPL_PASSWORD, password_command or the prompt");
            }
            const OptionDef *def = find_option(name);
            if (!def) usage_error("unknown option " + name);
            if (def->takes_value) {
                if (!inline_value) {
                    if (i + 1 >= argc) usage_error(name + " needs a value");
                    // The next word is the value even when it starts with a dash; when an option
                    // is repeated, the last value stays.
                    value = argv[++i];
                }
                a.opt[name] = value;
            } else {
                if (inline_value) usage_error(name + " takes no value");
                a.flag.insert(name);
            }
            continue;
        }
        if (a.command.empty())
            a.command = s;
        else
            a.pos.push_back(s);
    }
    return a;
}

std::string usage_of(int argc, char **argv) {
    std::string command;
    for (int i = 1; i < argc && command.empty(); ++i) {
        std::string s = argv[i];
        if (s == "--") {
            if (i + 1 < argc) command = argv[i + 1];
            break;
        }
        if (s.size() > 1 && s[0] == '-') {
            const OptionDef *def = find_option(s == "-o" ? "--output" : s);
            // Steps over the option's value, so "--url X ls" yields ls and not X. Unknown options
            // are passed over without an error.
            if (def && def->takes_value && s.find('=') == std::string::npos) ++i;
            continue;
        }
        command = s;
    }
    return command;
}

void check_options(const Args &a) {
    for (const auto &o : kOptions) {
        // An empty owner list means the option suits every command.
        if (!*o.commands) continue;
        bool used = a.opt.count(o.name) || a.flag.count(o.name);
        // Spaces on both sides make this a whole-word search: " ls " is not found in " also ".
        std::string owners = std::string(" ") + o.commands + " ";
        if (used && owners.find(" " + a.command + " ") == std::string::npos)
            usage_error(std::string(o.name) + " belongs to the " + o.commands + " command");
    }
}

}  // namespace dsmpl_cli
