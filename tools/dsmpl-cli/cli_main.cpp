// cli_main.cpp - dsmpl, the command-line host of the NAS media plug-in.
//
// Loads the plug-in's shared object with dlopen, installs a libcurl
// transport with dsmpl_set_io and runs one operation per invocation. The
// password comes from DSMPL_PASSWORD or a prompt, never from an argument;
// error texts come from the library, which masks secrets in them.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <yyjson.h>

#include "cli_format.h"
#include "cli_settings.h"
#include "curl_io.h"
#include "lib_loader.h"

namespace dsmpl_cli {
namespace {

constexpr const char *kCliVersion = "1.0.0";
constexpr int kExitFailure = 1;  // the tool itself failed (file, library, stream check)
constexpr int kExitUsage = 2;

constexpr const char *kUsage = R"(usage: dsmpl [options] COMMAND [ARGS]

Talks to a NAS through the DSM Web API using the plug-in library.

Commands:
  validate              check the connection settings and log in
  ls [FOLDER]           list the shared folders, or the entries of FOLDER
  stream PATH           print the stream URL of a file (--head N fetches bytes)
  download LINK         queue LINK as a DownloadStation task (--allow-writes)
  parse-items FILE      turn a saved FileStation list answer into items
  redact URL            mask the secrets of a URL
  version               versions of this tool and of the library
  help [COMMAND]        this text, or the help of COMMAND

Connection:
  --url URL             the NAS address, e.g. https://nas.local:5001
  --host HOST --port PORT [--https]
                        the NAS address in parts (port 5000 by default)
  --user NAME           the account; the password is read from DSMPL_PASSWORD
                        or asked for on the terminal
  --settings FILE       a settings JSON document (flags override its keys)
  --cacert FILE         trust the CA certificate(s) in FILE (PEM)
  --pin-sha256 HASH     accept only a server key with this SHA-256 pin
                        ("sha256//BASE64"; separate several with ';')
  --insecure            do not check the server certificate (warns)
  --connect-timeout S   seconds to connect (default 10)
  --timeout S           seconds for a whole request (default 60)

Library and output:
  --lib PATH            the shared object to load (or DSMPL_LIB); by default
                        it is found by name on the library search path
  --json                print the library's JSON documents as they come
  --table               print readable tables (the default on a terminal)
  --verbose             log each HTTP request on stderr (secrets masked)

Exit status: 0 success, 1 tool failure, 2 usage error, 10 + |status| for a
library status (11 AUTH, 12 NOTFOUND, 13 RATE, 14 NETWORK, 15 PROTOCOL,
16 NOTSUPPORTED, 17 REFUSED_WRITE, 18 CONFIG, 19 BUFFER).
Run "dsmpl COMMAND --help" for the options of a command.
)";

struct CommandHelp {
    const char *name;
    const char *text;
};

constexpr CommandHelp kCommandHelp[] = {
    {"validate", R"(usage: dsmpl [connection options] validate

Checks the settings against the NAS: discovers the APIs, logs in, lists the
shared folders and logs out. Prints the normalised server URL, and a new
configuration ID when the settings carry no "ID".
)"},
    {"ls", R"(usage: dsmpl [connection options] ls [FOLDER]

Lists the shared folders, or the entries of FOLDER, a FileStation path such as
/video/Films (all pages). The table shows name, kind, size and date; --json
prints the items document of the library.
)"},
    {"stream", R"(usage: dsmpl [connection options] stream PATH [--head BYTES | --range A-B] [--output FILE]

Prints the URL a player opens to play the file PATH (e.g. /video/a.mkv). The
URL carries the session id: treat it as a secret.
  --head BYTES    fetch the first BYTES bytes with a Range request
  --range A-B     fetch bytes A to B (inclusive) instead
  --output FILE   write the fetched bytes to FILE ("-": stdout)
)"},
    {"download", R"(usage: dsmpl [connection options] download LINK [--dest FOLDER] --allow-writes

Queues LINK (http, ftp, magnet, ...) as a DownloadStation task. The library
refuses writes unless --allow-writes is given.
  --dest FOLDER   the destination shared folder, e.g. video/incoming
                  (a leading "/" is dropped; by default the NAS's own)
  --allow-writes  let the library create the task
)"},
    {"parse-items", R"(usage: dsmpl parse-items FILE [--parent ID]

Reads a SYNO.FileStation.List answer saved in FILE ("-": stdin) and prints
the items document the library makes of it. No connection is made.
  --parent ID     the parent id recorded in the items
)"},
    {"redact", R"(usage: dsmpl redact URL

Prints URL with the values of passwd, _sid and the other secret parameters
masked, and any user information removed. No connection is made.
)"},
    {"version", R"(usage: dsmpl version

Prints the versions of this tool and of the loaded library, its runtime type
and capability word.
)"},
    {"help", R"(usage: dsmpl help [COMMAND]
)"},
};

const char *command_help(const std::string &cmd) {
    for (const auto &h : kCommandHelp)
        if (cmd == h.name) return h.text;
    return nullptr;
}

struct Args {
    std::string command;
    std::vector<std::string> pos;
    std::map<std::string, std::string> opt;  // options with values
    std::set<std::string> flag;              // options without values
    bool help = false;
};

// Options and the commands they belong to ("" = every command).
struct OptionDef {
    const char *name;
    bool takes_value;
    const char *commands;
};
constexpr OptionDef kOptions[] = {
    {"--lib", true, ""},           {"--settings", true, ""},     {"--url", true, ""},
    {"--host", true, ""},          {"--port", true, ""},         {"--https", false, ""},
    {"--user", true, ""},          {"--cacert", true, ""},       {"--pin-sha256", true, ""},
    {"--insecure", false, ""},     {"--connect-timeout", true, ""}, {"--timeout", true, ""},
    {"--json", false, ""},         {"--table", false, ""},       {"--verbose", false, ""},
    {"--head", true, "stream"},    {"--range", true, "stream"},  {"--output", true, "stream"},
    {"--dest", true, "download"},  {"--allow-writes", false, "download"},
    {"--parent", true, "parse-items"},
};

// A usage error unwinds to main, so that the destructors that wipe secrets
// run before the process ends.
struct UsageError {
    std::string message;
};

[[noreturn]] void usage_error(const std::string &m) { throw UsageError{m}; }

Args parse(int argc, char **argv) {
    Args a;
    bool opts_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        if (!opts_done && s == "--") {
            opts_done = true;
            continue;
        }
        if (!opts_done && (s == "-h" || s == "--help")) {
            a.help = true;
            continue;
        }
        if (!opts_done && s.size() > 1 && s[0] == '-') {
            if (s == "-v") s = "--verbose";
            if (s == "-o") s = "--output";
            std::string name = s, value;
            size_t eq = s.find('=');
            bool inline_value = eq != std::string::npos;
            if (inline_value) {
                name = s.substr(0, eq);
                value = s.substr(eq + 1);
            }
            if (name == "--password" || name == "--passwd") {
                usage_error("the password is never taken from the command line: set DSMPL_PASSWORD "
                            "or answer the prompt");
            }
            const OptionDef *def = nullptr;
            for (const auto &o : kOptions)
                if (name == o.name) def = &o;
            if (!def) usage_error("unknown option " + name);
            if (def->takes_value) {
                if (!inline_value) {
                    if (i + 1 >= argc) usage_error(name + " needs a value");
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

void check_options(const Args &a) {
    for (const auto &o : kOptions) {
        if (!*o.commands) continue;
        bool used = a.opt.count(o.name) || a.flag.count(o.name);
        if (used && a.command != o.commands)
            usage_error(std::string(o.name) + " belongs to the " + o.commands + " command");
    }
}

long seconds_ms(const Args &a, const char *name, long dflt) {
    auto it = a.opt.find(name);
    if (it == a.opt.end()) return dflt;
    char *end = nullptr;
    double d = strtod(it->second.c_str(), &end);
    if (it->second.empty() || *end || !(d > 0) || d > 86400) usage_error(std::string(name) + " needs seconds");
    return static_cast<long>(std::ceil(d * 1000));
}

std::string json_quote(const std::string &s) {
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *v = yyjson_mut_strncpy(d, s.data(), s.size());
    char *t = yyjson_mut_val_write(v, 0, nullptr);
    std::string out = t ? t : "\"\"";
    free(t);
    yyjson_mut_doc_free(d);
    return out;
}

bool read_file(const std::string &path, std::string &out, std::string &err) {
    if (path == "-") {
        out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// ---------------------------------------------------------------------------

class Cli {
public:
    Cli(Args a) : args_(std::move(a)) {
        if (args_.flag.count("--json")) json_ = true;
        else if (args_.flag.count("--table")) json_ = false;
        else json_ = !isatty(STDOUT_FILENO);
    }
    ~Cli() { wipe(settings_); }

    int run();

private:
    Args args_;
    bool json_;
    DsmplLib lib_;
    std::unique_ptr<CurlIo> io_;
    std::string settings_;
    std::vector<char> buf_ = std::vector<char>(1 << 20);

    bool has(const char *f) const { return args_.flag.count(f) > 0; }
    std::optional<std::string> opt(const char *n) const {
        auto it = args_.opt.find(n);
        if (it == args_.opt.end()) return std::nullopt;
        return it->second;
    }

    int load_library();
    int connect();
    template <typename Op>
    int call(Op op, std::string &doc);
    int report(int rc);

    // One row per command that talks to the library.
    struct Command {
        const char *name;
        int (Cli::*run)();
    };
    static const Command kCommands[];

    int cmd_validate();
    int cmd_ls();
    int cmd_stream();
    int cmd_download();
    int cmd_parse_items();
    int cmd_redact();
    int cmd_version();
    int fetch(const std::string &doc);
};

const Cli::Command Cli::kCommands[] = {
    {"validate", &Cli::cmd_validate},       {"ls", &Cli::cmd_ls},
    {"stream", &Cli::cmd_stream},           {"download", &Cli::cmd_download},
    {"parse-items", &Cli::cmd_parse_items}, {"redact", &Cli::cmd_redact},
    {"version", &Cli::cmd_version},
};

int Cli::load_library() {
    std::string path = opt("--lib").value_or("");
    if (path.empty()) {
        const char *env = getenv("DSMPL_LIB");
        if (env) path = env;
    }
    std::string err;
    if (!lib_.load(path, err)) {
        fprintf(stderr, "dsmpl: %s\n", err.c_str());
        return kExitFailure;
    }
    return 0;
}

int Cli::connect() {
    SettingsInput in;
    in.file = opt("--settings").value_or("");
    in.url = opt("--url");
    in.host = opt("--host");
    in.port = opt("--port");
    in.https = has("--https");
    in.user = opt("--user");
    if (in.file.empty() && !in.url && !in.host)
        usage_error("no NAS given: use --url URL, --host HOST or --settings FILE");
    std::string err;
    if (!build_settings(in, true, settings_, err)) {
        fprintf(stderr, "dsmpl: %s\n", err.c_str());
        return kExitUsage;
    }
    CurlOptions o;
    o.cacert = opt("--cacert").value_or("");
    o.pin = opt("--pin-sha256").value_or("");
    o.insecure = has("--insecure");
    o.verbose = has("--verbose");
    o.redact = lib_.redact;
    o.connect_timeout_ms = seconds_ms(args_, "--connect-timeout", 10000);
    o.timeout_ms = seconds_ms(args_, "--timeout", 60000);
    if (o.insecure)
        fprintf(stderr, "dsmpl: warning: --insecure: the server certificate is not checked, so "
                        "anyone on the way can read the password and the session\n");
    io_ = std::make_unique<CurlIo>(o);
    int rc = lib_.set_io(io_->table());
    if (rc != RTPLG_OK) {
        fprintf(stderr, "dsmpl: the library refused the transport (%s)\n", status_name(rc));
        return 10 - rc;
    }
    return 0;
}

// Runs one library operation into buf_: the document on success, the error
// report (and its exit status) otherwise.
template <typename Op>
int Cli::call(Op op, std::string &doc) {
    buf_[0] = '\0';
    int rc = op(buf_.data(), static_cast<int>(buf_.size()));
    if (rc == RTPLG_E_BUFFER && *lib_.result_json()) rc = RTPLG_OK;  // larger than 1 MiB
    if (rc == RTPLG_OK) {
        doc = *lib_.result_json() ? lib_.result_json() : buf_.data();
        return 0;
    }
    if (json_ && buf_[0]) printf("%s\n", buf_.data());
    return report(rc);
}

int Cli::report(int rc) {
    const char *m = lib_.last_error();
    fprintf(stderr, "dsmpl: %s: %s [%s]\n", args_.command.c_str(), (m && *m) ? m : status_text(rc),
            status_name(rc));
    if (rc == RTPLG_E_REFUSED_WRITE)
        fprintf(stderr, "dsmpl: pass --allow-writes to let the library queue the task\n");
    return rc < 0 && rc >= -99 ? 10 - rc : kExitFailure;
}

int Cli::cmd_validate() {
    if (!args_.pos.empty()) usage_error("validate takes no arguments");
    if (int e = connect()) return e;
    std::string doc;
    if (int e = call([&](char *o, int n) { return lib_.validate(settings_.c_str(), o, n); }, doc))
        return e;
    if (json_) {
        printf("%s\n", doc.c_str());
    } else {
        printf("connection OK\n");
        print_object(stdout, doc);
    }
    return 0;
}

int Cli::cmd_ls() {
    if (args_.pos.size() > 1) usage_error("ls takes at most one FOLDER");
    if (int e = connect()) return e;
    std::string folder = args_.pos.empty() ? "" : args_.pos[0];
    std::string doc;
    if (int e = call([&](char *o, int n) { return lib_.list(settings_.c_str(), folder.c_str(), o, n); }, doc))
        return e;
    if (json_ || !print_items(stdout, doc)) printf("%s\n", doc.c_str());
    return 0;
}

int Cli::cmd_stream() {
    if (args_.pos.size() != 1) usage_error("stream needs one PATH");
    if (opt("--head") && opt("--range")) usage_error("--head and --range exclude each other");
    if (int e = connect()) return e;
    std::string entry = "{\"path\":" + json_quote(args_.pos[0]) + "}";
    std::string doc;
    if (int e = call([&](char *o, int n) { return lib_.stream_url(settings_.c_str(), entry.c_str(), o, n); }, doc))
        return e;
    bool to_stdout = opt("--output").value_or("") == "-";
    if (json_) {
        if (!to_stdout) printf("%s\n", doc.c_str());
    } else {
        print_object(to_stdout ? stderr : stdout, doc);
    }
    fflush(stdout);
    if (opt("--head") || opt("--range")) return fetch(doc);
    return 0;
}

// Fetches a byte range of the stream URL to show that it plays.
int Cli::fetch(const std::string &doc) {
    yyjson_doc *d = yyjson_read(doc.data(), doc.size(), 0);
    yyjson_val *root = yyjson_doc_get_root(d);
    const char *u = yyjson_get_str(yyjson_obj_get(root, "url"));
    std::string url = u ? u : "";
    yyjson_val *sz = yyjson_obj_get(root, "size");
    int64_t size = yyjson_is_int(sz) ? yyjson_get_sint(sz) : -1;
    yyjson_doc_free(d);
    if (url.empty()) {
        fprintf(stderr, "dsmpl: stream: the result has no url\n");
        return kExitFailure;
    }
    int64_t first = 0, last = 0;
    constexpr int64_t kMax = 256 << 20;
    auto number = [](const std::string &s, int64_t &v) {
        if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
            return false;
        v = std::stoll(s);
        return true;
    };
    if (auto h = opt("--head")) {
        int64_t n = 0;
        if (!number(*h, n) || n < 1 || n > kMax) usage_error("--head needs a byte count from 1 to 256 MiB");
        last = n - 1;
    } else {
        std::string r = *opt("--range");
        size_t dash = r.find('-');
        if (dash == std::string::npos || !number(r.substr(0, dash), first) ||
            !number(r.substr(dash + 1), last) || last < first || last - first + 1 > kMax)
            usage_error("--range needs A-B with A <= B and at most 256 MiB");
    }
    if (size == 0) {
        fprintf(stderr, "dsmpl: stream: the file is empty, nothing to fetch\n");
        return 0;
    }
    if (size > 0 && last >= size) last = size - 1;
    if (size > 0 && first >= size) {
        fprintf(stderr, "dsmpl: stream: the range starts past the end of the file (%lld bytes)\n",
                static_cast<long long>(size));
        return kExitUsage;
    }
    FetchResult fr;
    if (!curl_fetch_range(io_->options(), url, first, last, static_cast<size_t>(last - first + 1), fr)) {
        fprintf(stderr, "dsmpl: stream: GET %s: %s\n", lib_.redact(url.c_str()), fr.error.c_str());
        return 10 - RTPLG_E_NETWORK;
    }
    bool json_answer = fr.content_type.find("json") != std::string::npos ||
                       (fr.code == 200 && !fr.body.empty() && fr.body[0] == '{' &&
                        fr.content_type.find("text/plain") != std::string::npos);
    if (json_answer || (fr.code != 206 && fr.code != 200)) {
        std::string what = "HTTP " + std::to_string(fr.code);
        yyjson_doc *e = yyjson_read(fr.body.data(), fr.body.size(), 0);
        yyjson_val *code = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(e), "error"), "code");
        if (yyjson_is_int(code)) what += ", DSM error " + std::to_string(yyjson_get_sint(code));
        yyjson_doc_free(e);
        fprintf(stderr, "dsmpl: stream: the URL did not answer with the file (%s)\n", what.c_str());
        return 10 - RTPLG_E_PROTOCOL;
    }
    FILE *summary = json_ || opt("--output").value_or("") == "-" ? stderr : stdout;
    fprintf(summary, "fetched %zu bytes (HTTP %ld%s%s, %s)\n", fr.body.size(), fr.code,
            fr.content_range.empty() ? "" : ", Content-Range: ", fr.content_range.c_str(),
            fr.content_type.empty() ? "no content type" : fr.content_type.c_str());
    if (auto out = opt("--output")) {
        FILE *f = *out == "-" ? stdout : fopen(out->c_str(), "wb");
        if (!f) {
            fprintf(stderr, "dsmpl: cannot write %s: %s\n", out->c_str(), strerror(errno));
            return kExitFailure;
        }
        bool ok = fwrite(fr.body.data(), 1, fr.body.size(), f) == fr.body.size();
        if (f != stdout) ok = fclose(f) == 0 && ok;
        else ok = fflush(f) == 0 && ok;
        if (!ok) {
            fprintf(stderr, "dsmpl: cannot write %s\n", out->c_str());
            return kExitFailure;
        }
    } else if (!json_) {
        hex_dump(stdout, fr.body, 64);
    }
    return 0;
}

int Cli::cmd_download() {
    if (args_.pos.size() != 1) usage_error("download needs one LINK");
    if (int e = connect()) return e;
    std::string config = "{\"Link\":" + json_quote(args_.pos[0]);
    if (auto dest = opt("--dest")) {
        // DownloadStation names folders without the leading slash of FileStation.
        std::string d = *dest;
        while (!d.empty() && d[0] == '/') d.erase(0, 1);
        if (!d.empty()) config += ",\"Destination\":" + json_quote(d);
    }
    config += "}";
    if (has("--allow-writes")) lib_.allow_writes(1);
    std::string doc;
    if (int e = call([&](char *o, int n) { return lib_.download(settings_.c_str(), config.c_str(), o, n); }, doc))
        return e;
    if (json_) {
        printf("%s\n", doc.c_str());
    } else {
        printf("task queued\n");
        print_object(stdout, doc);
        if (doc.find("\"tasks\":[]") != std::string::npos)
            printf("(DownloadStation does not report the id of a new task)\n");
    }
    return 0;
}

int Cli::cmd_parse_items() {
    if (args_.pos.size() != 1) usage_error("parse-items needs one FILE");
    std::string body, err;
    if (!read_file(args_.pos[0], body, err)) {
        fprintf(stderr, "dsmpl: %s\n", err.c_str());
        return kExitFailure;
    }
    std::string parent = opt("--parent").value_or("");
    std::string doc;
    if (int e = call([&](char *o, int n) { return lib_.parse_items(body.c_str(), parent.c_str(), o, n); }, doc))
        return e;
    if (json_ || !print_items(stdout, doc)) printf("%s\n", doc.c_str());
    return 0;
}

int Cli::cmd_redact() {
    if (args_.pos.size() != 1) usage_error("redact needs one URL");
    printf("%s\n", lib_.redact(args_.pos[0].c_str()));
    return 0;
}

int Cli::cmd_version() {
    if (json_) {
        printf("{\"cli\":\"%s\",\"library\":%s,\"runtime_type\":%s,\"caps\":%d,\"path\":%s}\n",
               kCliVersion, json_quote(lib_.version()).c_str(), json_quote(lib_.runtime_type()).c_str(),
               lib_.caps(), json_quote(lib_.path).c_str());
    } else {
        printf("dsmpl    %s\nlibrary  %s (%s)\nruntime  %s\ncaps     0x%x\n", kCliVersion,
               lib_.version(), lib_.path.c_str(), lib_.runtime_type(), static_cast<unsigned>(lib_.caps()));
    }
    return 0;
}

int Cli::run() {
    const std::string &c = args_.command;
    if (c.empty() || c == "help") {
        const char *h = args_.pos.empty() ? nullptr : command_help(args_.pos[0]);
        if (!args_.pos.empty() && !h) usage_error("no command " + args_.pos[0]);
        fputs(h ? h : kUsage, stdout);
        return c.empty() && !args_.help ? kExitUsage : 0;
    }
    const char *h = command_help(c);
    if (!h) usage_error("unknown command " + c);
    if (args_.help) {
        fputs(h, stdout);
        return 0;
    }
    check_options(args_);
    if (int e = load_library()) return e;
    for (const auto &cmd : kCommands)
        if (c == cmd.name) return (this->*cmd.run)();
    usage_error("unknown command " + c);
}

}  // namespace
}  // namespace dsmpl_cli

int main(int argc, char **argv) {
    dsmpl_cli::curl_io_global_init();
    int rc;
    try {
        dsmpl_cli::Cli cli(dsmpl_cli::parse(argc, argv));
        rc = cli.run();
    } catch (const dsmpl_cli::UsageError &e) {
        fprintf(stderr, "dsmpl: %s\nRun \"dsmpl --help\" for usage.\n", e.message.c_str());
        rc = dsmpl_cli::kExitUsage;
    }
    fflush(stdout);
    return rc;
}
