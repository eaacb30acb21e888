// cli_cmd_local.cpp - the commands that send nothing to a NAS: parse-items,
// redact, version, the completion words and forgetting a device token.
#include <cstdio>
#include <string>

#include "cli_commands.h"
#include "cli_context.h"
#include "cli_format.h"
#include "cli_help.h"
#include "cli_session.h"
#include "cli_util.h"

namespace dsmpl_cli {

namespace {

// Runs the commands that need no login, printing to stdout and returning the exit code. Wrong
// arguments throw through usage_error before any work is done. cmd_parse_items and cmd_forget go
// through the Session, without calling its connect; the others use only the Context and static
// tables.
constexpr const char *kCliVersion = DSMPL_VERSION;

}  // namespace

int cmd_parse_items(Context &cx, Session &s) {
    if (cx.args.pos.size() != 1) usage_error("parse-items needs one FILE");
    std::string body, err;
    if (!read_file(cx.args.pos[0], body, err)) {
        fprintf(stderr, "dsmpl: %s\n", err.c_str());
        return kExitFailure;
    }
    std::string parent = cx.opt("--parent").value_or("");
    std::string_view doc;
    // The lambda receives an output buffer and its size from call_raw; the resulting text comes
    // back in doc.
    int rc = s.call_raw([&](char *o, int n) { return cx.lib.parse_items(body.c_str(), parent.c_str(), o, n); }, doc);
    if (rc != RTPLG_OK) return s.failed(rc);
    // When print_items returns false, the document is printed as it came.
    if (!print_items(stdout, doc, cx.view)) print_line(stdout, doc);
    return 0;
}

int cmd_redact(Context &cx, Session &) {
    if (cx.args.pos.size() != 1) usage_error("redact needs one URL");
    printf("%s\n", cx.lib.redact(cx.args.pos[0].c_str()));
    return 0;
}

int cmd_version(Context &cx, Session &) {
    const DsmplLib &lib = cx.lib;
    if (cx.json_out()) {
        // Text from the library and its path goes through json_quote; the CLI version is a
        // compile-time constant and is put between quotes directly. JSON has no hexadecimal
        // numbers, so caps is decimal here and hexadecimal in the text form.
        printf("{\"cli\":\"%s\",\"library\":%s,\"runtime_type\":%s,\"caps\":%d,\"path\":%s}\n", kCliVersion,
               json_quote(lib.version()).c_str(), json_quote(lib.runtime_type()).c_str(), lib.caps(),
               json_quote(lib.path).c_str());
    } else {
        printf("dsmpl    %s\nlibrary  %s (%s)\nruntime  %s\ncaps     0x%x\n", kCliVersion, lib.version(),
               lib.path.c_str(), lib.runtime_type(), static_cast<unsigned>(lib.caps()));
    }
    return 0;
}

// Words for the shell completions: commands, options or profile names.
int cmd_complete(Context &cx, Session &) {
    std::string what = cx.args.pos.empty() ? "" : cx.args.pos[0];
    if (what == "commands") {
        // Rows with a null help, such as __complete itself, are internal and stay out of the list.
        for (const auto &c : commands())
            if (c.help) printf("%s\n", c.name);
    } else if (what == "options") {
        for (const auto &o : kOptions) printf("%s\n", o.name);
        // Added by hand because parse handles these words itself, before it looks in kOptions.
        printf("-O\n-R\n-q\n--help\n--version\n");
    } else if (what == "value-options") {
        // These are the options for which parse consumes the next word.
        for (const auto &o : kOptions)
            if (o.takes_value) printf("%s\n", o.name);
    } else if (what == "profiles") {
        for (const auto &n : profile_names(config_path())) printf("%s\n", n.c_str());
    } else {
        usage_error("__complete takes commands, options, value-options or profiles");
    }
    return 0;
}

int cmd_forget(Context &cx, Session &s) {
    if (!cx.args.pos.empty()) usage_error("--forget-device alone takes no arguments");
    // The work happens in identify, and its result becomes the exit code.
    return s.identify();
}

}  // namespace dsmpl_cli
