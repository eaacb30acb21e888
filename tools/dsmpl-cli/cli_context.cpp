// cli_context.cpp - what every command of a run reads: options, the
// profile, the output form, the library.
#include "cli_context.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cli_commands.h"
#include "cli_util.h"

namespace dsmpl_cli {

// Settles what a dsmpl run works with before its command starts. Values are looked up in layers:
// the command line first, then an environment variable or the profile, then a built-in default.
// load_profile_and_view() fills cx.profile and cx.view, and setting(), seconds_ms() and json_out()
// read from these, so they give full answers only after it has run. It also reads cx.command,
// which must be set by then. Both loaders return 0 or the exit status to end with.
std::optional<std::string> Context::opt(const char *name) const {
    auto it = args.opt.find(name);
    if (it == args.opt.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Context::setting(const char *flag, const char *key) const {
    if (auto v = opt(flag)) return v;
    auto it = profile.values.find(key);
    if (it != profile.values.end() && !it->second.empty()) return it->second;
    return std::nullopt;
}

// Rounds up, so a tiny positive time never becomes 0 ms: "1.5" gives 1500 and "0.0001" gives 1.
// The test !(d > 0) also catches NaN, and *end catches trailing text such as "5s".
long Context::seconds_ms(const char *flag, const char *key, long dflt) const {
    auto v = setting(flag, key);
    if (!v) return dflt;
    char *end = nullptr;
    double d = strtod(v->c_str(), &end);
    if (v->empty() || *end || !(d > 0) || d > 86400) usage_error(std::string(flag) + " needs seconds");
    return static_cast<long>(std::ceil(d * 1000));
}

bool Context::json_out() const {
    return command->output != Output::text && (view.mode == ItemsView::json || view.mode == ItemsView::ndjson);
}

int load_library(Context &cx) {
    std::string path = cx.opt("--lib").value_or("");
    if (path.empty()) {
        const char *env = getenv("DSMPL_LIB");
        if (env) path = env;
    }
    std::string err;
    if (!cx.lib.load(path, err)) {
        fprintf(stderr, "dsmpl: %s\n", err.c_str());
        return kExitFailure;
    }
    return 0;
}

int load_profile_and_view(Context &cx) {
    std::string name = cx.opt("--profile").value_or("");
    bool named = !name.empty();
    if (!named) {
        const char *e = getenv("DSMPL_PROFILE");
        if (e && *e) {
            name = e;
            named = true;
        }
    }
    if (!named) name = "default";
    std::string err;
    ProfileUse use = cx.command->profile;
    // A profile that fails to load stops only a command that uses one; for ProfileUse::none the
    // error is dropped.
    if (!load_profile(config_path(), name, cx.profile, err) && use != ProfileUse::none) {
        fprintf(stderr, "dsmpl: %s\n", err.c_str());
        return kExitUsage;
    }
    // Only a profile asked for by name must exist, and only when the command reads it. A missing
    // "default" is normal.
    if (named && use == ProfileUse::reads && !cx.profile.found) {
        fprintf(stderr, "dsmpl: no profile \"%s\" in %s (dsmpl login --profile %s makes one)\n",
                name.c_str(), config_path().c_str(), name.c_str());
        return kExitUsage;
    }
    // Output: a flag, else the profile's default, else by destination.
    ItemsView &view = cx.view;
    std::string mode = cx.profile.values.count("output") ? cx.profile.values["output"] : "";
    int forms = cx.has("--json") + cx.has("--ndjson") + cx.has("--table") + cx.has("--tsv");
    if (forms > 1) usage_error("--json, --ndjson, --table and --tsv exclude each other: give one");
    if (cx.has("--json")) mode = "json";
    else if (cx.has("--ndjson")) mode = "ndjson";
    else if (cx.has("--table")) mode = "table";
    else if (cx.has("--tsv")) mode = "tsv";
    // With neither flag nor profile value, a terminal gets the table and a pipe or file gets tsv.
    if (mode.empty()) mode = isatty(STDOUT_FILENO) ? "table" : "tsv";
    if (mode == "json") view.mode = ItemsView::json;
    else if (mode == "ndjson") view.mode = ItemsView::ndjson;
    else if (mode == "table") view.mode = ItemsView::table;
    else if (mode == "tsv") view.mode = ItemsView::tsv;
    else usage_error("output is table, tsv, json or ndjson, not \"" + mode + "\"");
    view.sort = cx.opt("--sort").value_or("");
    if (!view.sort.empty() && view.sort != "name" && view.sort != "size" && view.sort != "mtime")
        usage_error("--sort is name, size or mtime");
    view.reverse = cx.has("--reverse");
    view.bytes = cx.has("--bytes");
    view.utc = cx.has("--utc");
    view.width = isatty(STDOUT_FILENO) ? terminal_width() : 1000;
    // Tested on stderr, not stdout, so progress still shows while stdout is piped.
    cx.progress = isatty(STDERR_FILENO) != 0;
    return 0;
}

}  // namespace dsmpl_cli
