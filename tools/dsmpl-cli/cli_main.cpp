// cli_main.cpp - dsmpl, the command-line host of the NAS media plug-in.
//
// Loads the plug-in's shared object with dlopen, installs a libcurl
// transport with dsmpl_set_io and runs one operation per invocation. The
// password comes from a file only its owner reads, DSMPL_PASSWORD, a command
// or a prompt, never from an argument; error texts come from the library,
// which masks secrets in them, and are put in words by cli_explain.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <yyjson.h>

#include "cli_args.h"
#include "cli_explain.h"
#include "cli_format.h"
#include "cli_help.h"
#include "cli_profile.h"
#include "cli_settings.h"
#include "cli_util.h"
#include "curl_io.h"
#include "lib_loader.h"

namespace dsmpl_cli {
namespace {

constexpr const char *kCliVersion = DSMPL_VERSION;
constexpr int kExitFailure = 1;  // the tool itself failed (file, library, stream check)
constexpr int kExitUsage = 2;

// The temporary file of a download in progress, removed on SIGINT/SIGTERM.
char g_partial[4096];

void drop_partial(int sig) {
    if (g_partial[0]) unlink(g_partial);
    signal(sig, SIG_DFL);
    raise(sig);
}

// ---------------------------------------------------------------------------

class Cli {
public:
    explicit Cli(Args a) : args_(std::move(a)) {}
    ~Cli() {
        wipe(settings_);
        wipe(password_);
        wipe(otp_);
        wipe(device_.token);
    }

    int run();

private:
    Args args_;
    ItemsView view_;
    bool progress_ = false;
    DsmplLib lib_;
    std::unique_ptr<CurlIo> io_;
    Profile profile_;
    SettingsInput in_;
    std::string settings_;
    std::string url_, user_;  // normalised base URL and account of the settings
    std::string otp_;
    std::string password_;  // as found for the first settings document
    DeviceToken device_;
    bool token_sent_ = false;
    bool keep_session_ = false;  // the output needs the session (a stream URL)
    std::vector<char> buf_ = std::vector<char>(1 << 20);

    bool has(const char *f) const { return args_.flag.count(f) > 0; }
    std::optional<std::string> opt(const char *n) const {
        auto it = args_.opt.find(n);
        if (it == args_.opt.end()) return std::nullopt;
        return it->second;
    }
    // A flag's value, else the profile's.
    std::optional<std::string> setting(const char *flag, const char *key) const {
        if (auto v = opt(flag)) return v;
        auto it = profile_.values.find(key);
        if (it != profile_.values.end() && !it->second.empty()) return it->second;
        return std::nullopt;
    }
    long seconds_ms(const char *flag, const char *key, long dflt) const;

    // One row per command; `net` commands connect to the NAS first.
    struct Command {
        const char *name;
        int (Cli::*run)();
        bool net;
    };
    static const Command kCommands[];

    int load_library();
    int load_profile_and_view();
    int connect();
    int rebuild_settings();
    template <typename Op>
    int call(Op op, std::string &doc, const std::function<std::string()> &describe = {});
    template <typename Op>
    int call_raw(Op op, std::string &doc, int &rc);
    bool two_step_asked() const;
    bool keep_device_token(const std::string &validate_doc);
    int trade_code_for_token();
    int report(int rc, const std::string &subject);
    int certificate_report(const std::string &why);
    void finish_session();

    int cmd_validate();
    int cmd_ls();
    int cmd_stream();
    int cmd_download();
    int cmd_parse_items();
    int cmd_redact();
    int cmd_version();
    int cmd_login();
    int cmd_trust();
    int cmd_complete();
    bool offer_trust(const std::string &url);
    int cmd_forget();
    int identify();
    int fetch_range(const std::string &doc, int64_t first, int64_t last);
    int fetch_whole(const std::string &doc);
};

const Cli::Command Cli::kCommands[] = {
    {"validate", &Cli::cmd_validate, true},        {"ls", &Cli::cmd_ls, true},
    {"stream", &Cli::cmd_stream, true},            {"download", &Cli::cmd_download, true},
    {"parse-items", &Cli::cmd_parse_items, false}, {"redact", &Cli::cmd_redact, false},
    {"version", &Cli::cmd_version, false},         {"login", &Cli::cmd_login, false},
    {"trust", &Cli::cmd_trust, false},             {"__complete", &Cli::cmd_complete, false},
    {"forget-device", &Cli::cmd_forget, false},
};

long Cli::seconds_ms(const char *flag, const char *key, long dflt) const {
    auto v = setting(flag, key);
    if (!v) return dflt;
    char *end = nullptr;
    double d = strtod(v->c_str(), &end);
    if (v->empty() || *end || !(d > 0) || d > 86400) usage_error(std::string(flag) + " needs seconds");
    return static_cast<long>(std::ceil(d * 1000));
}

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

int Cli::load_profile_and_view() {
    std::string name = opt("--profile").value_or("");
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
    bool uses_profile = args_.command != "version" && args_.command != "redact" &&
                        args_.command != "parse-items" && args_.command != "__complete";
    if (!load_profile(config_path(), name, profile_, err) && uses_profile) {
        fprintf(stderr, "dsmpl: %s\n", err.c_str());
        return kExitUsage;
    }
    if (named && uses_profile && !profile_.found && args_.command != "login" && args_.command != "trust") {
        fprintf(stderr, "dsmpl: no profile \"%s\" in %s (dsmpl login --profile %s makes one)\n",
                name.c_str(), config_path().c_str(), name.c_str());
        return kExitUsage;
    }
    // Output: a flag, else the profile's default, else by destination.
    std::string mode = profile_.values.count("output") ? profile_.values["output"] : "";
    if (has("--json")) mode = "json";
    else if (has("--ndjson")) mode = "ndjson";
    else if (has("--table")) mode = "table";
    else if (has("--tsv")) mode = "tsv";
    if (mode.empty()) mode = isatty(STDOUT_FILENO) ? "table" : "tsv";
    if (mode == "json") view_.mode = ItemsView::json;
    else if (mode == "ndjson") view_.mode = ItemsView::ndjson;
    else if (mode == "table") view_.mode = ItemsView::table;
    else if (mode == "tsv") view_.mode = ItemsView::tsv;
    else usage_error("output is table, tsv, json or ndjson, not \"" + mode + "\"");
    view_.sort = opt("--sort").value_or("");
    if (!view_.sort.empty() && view_.sort != "name" && view_.sort != "size" && view_.sort != "mtime")
        usage_error("--sort is name, size or mtime");
    view_.reverse = has("--reverse");
    view_.bytes = has("--bytes");
    view_.utc = has("--utc");
    view_.width = isatty(STDOUT_FILENO) ? terminal_width() : 1000;
    progress_ = isatty(STDERR_FILENO) != 0;
    return 0;
}

int Cli::rebuild_settings() {
    std::string err;
    in_.otp = otp_;
    in_.known_password = &password_;
    in_.device_id = otp_.empty() ? device_.token : "";
    token_sent_ = !in_.device_id.empty();
    wipe(settings_);
    if (!build_settings(in_, true, settings_, err)) {
        fprintf(stderr, "dsmpl: %s\n", err.c_str());
        return kExitUsage;
    }
    return 0;
}

// The address and account of this run, and the device token kept for them.
int Cli::identify() {
    in_.file = opt("--settings").value_or("");
    in_.url = opt("--url");
    in_.host = opt("--host");
    in_.port = opt("--port");
    in_.https = has("--https");
    in_.user = opt("--user");
    if (in_.file.empty()) {
        const char *eu = getenv("DSMPL_URL");
        if (!in_.url && !in_.host) in_.url = eu && *eu ? std::optional<std::string>(eu) : setting("--url", "url");
        const char *us = getenv("DSMPL_USER");
        if (!in_.user) in_.user = us && *us ? std::optional<std::string>(us) : setting("--user", "user");
    }
    if (in_.file.empty() && !in_.url && !in_.host)
        usage_error("no NAS given: use --url URL, DSMPL_URL, a profile (dsmpl login) or --settings FILE");
    in_.password_file = opt("--password-file").value_or("");
    in_.password_command = profile_.values.count("password_command") ? profile_.values["password_command"] : "";
    otp_ = opt("--otp").value_or("");
    otp_.erase(std::remove(otp_.begin(), otp_.end(), ' '), otp_.end());
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    in_.device_name = std::string("dsmpl on ") + (host[0] ? host : "this computer");
    std::string err, probe;
    // The key of the device token: the normalised URL and the account.
    if (!build_settings(in_, false, probe, err)) {
        fprintf(stderr, "dsmpl: %s\n", err.c_str());
        return kExitUsage;
    }
    const char *u = lib_.full_url(probe.c_str());
    url_ = u ? u : "";
    user_ = member(probe, "UserName");
    if (has("--forget-device")) {
        std::string ferr;
        bool gone = device_token_forget(url_, user_, ferr);
        if (!ferr.empty()) fprintf(stderr, "dsmpl: %s\n", ferr.c_str());
        else if (gone) fprintf(stderr, "dsmpl: forgot the trusted-device token of %s at %s\n", user_.c_str(), url_.c_str());
    } else if (otp_.empty() && !url_.empty()) {
        if (device_token_get(url_, user_, device_)) in_.device_name = device_.name.empty() ? in_.device_name : device_.name;
    }
    return 0;
}

int Cli::cmd_forget() {
    if (!args_.pos.empty()) usage_error("--forget-device alone takes no arguments");
    return identify();
}

int Cli::connect() {
    if (int e = identify()) return e;
    if (int e = rebuild_settings()) return e;
    if (url_.compare(0, 7, "http://") == 0 && settings_.find("\"Password\"") != std::string::npos)
        fprintf(stderr, "dsmpl: warning: the password travels unencrypted to %s; use https:// "
                        "(the NAS's HTTPS port is 5001)\n", url_.c_str());
    CurlOptions o;
    o.cacert = setting("--cacert", "cacert").value_or("");
    o.pin = setting("--pin-sha256", "pin_sha256").value_or("");
    o.insecure = has("--insecure");
    o.verbose = has("--verbose");
    o.redact = lib_.redact;
    o.connect_timeout_ms = seconds_ms("--connect-timeout", "connect_timeout", 10000);
    o.timeout_ms = seconds_ms("--timeout", "timeout", 60000);
    std::string retry = setting("--retry", "retry").value_or("2");
    if (retry.empty() || retry.size() > 2 || retry.find_first_not_of("0123456789") != std::string::npos)
        usage_error("--retry needs a count from 0 to 99");
    o.retries = std::stoi(retry);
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

template <typename Op>
int Cli::call_raw(Op op, std::string &doc, int &rc) {
    buf_[0] = '\0';
    rc = op(buf_.data(), static_cast<int>(buf_.size()));
    if (rc == RTPLG_E_BUFFER && *lib_.result_json()) rc = RTPLG_OK;  // larger than 1 MiB
    if (rc == RTPLG_OK) doc = *lib_.result_json() ? lib_.result_json() : buf_.data();
    return rc;
}

bool Cli::two_step_asked() const {
    Observed seen = io_->observed();
    if (seen.api == "SYNO.API.Auth" && seen.method == "login" && seen.dsm_error == 403) return true;
    const char *m = lib_.last_error();
    return m && strstr(m, "2FA required");
}

bool Cli::keep_device_token(const std::string &validate_doc) {
    std::string token = member(validate_doc, "DeviceId");
    if (token.empty()) return false;
    std::string err;
    DeviceToken t{token, in_.device_name};
    if (!device_token_put(url_, user_, t, err)) fprintf(stderr, "dsmpl: %s\n", err.c_str());
    wipe(device_.token);
    device_ = t;
    wipe(token);
    wipe(t.token);
    return true;
}

// After a login with a one-time code: the connection check hands out the
// device token, which is kept for later runs and used from here on.
int Cli::trade_code_for_token() {
    std::string doc;
    int rc;
    call_raw([&](char *o, int n) { return lib_.validate(settings_.c_str(), o, n); }, doc, rc);
    if (rc != RTPLG_OK) return rc;
    if (keep_device_token(doc)) {
        wipe(otp_);
        if (rebuild_settings() != 0) return RTPLG_E_CONFIG;
    }
    wipe(doc);
    return RTPLG_OK;
}

// Runs one library operation into buf_: the document on success, the error
// report (and its exit status) otherwise. A NAS that asks for a 2-step code
// gets one from the terminal, once.
template <typename Op>
int Cli::call(Op op, std::string &doc, const std::function<std::string()> &describe) {
    int rc = RTPLG_OK;
    bool is_validate = args_.command == "validate" || args_.command == "login";
    if (!otp_.empty() && !is_validate) rc = trade_code_for_token();
    if (rc == RTPLG_OK) call_raw(op, doc, rc);
    if (rc == RTPLG_E_AUTH && two_step_asked()) {
        std::string err;
        if (token_sent_) {
            // The NAS no longer trusts this device.
            device_token_forget(url_, user_, err);
            wipe(device_.token);
        }
        std::string code;
        if (otp_.empty() && have_terminal() && prompt_secret("2-step code: ", code)) {
            otp_ = code;
            otp_.erase(std::remove(otp_.begin(), otp_.end(), ' '), otp_.end());
            wipe(code);
            if (int e = rebuild_settings()) return e;
            rc = is_validate ? RTPLG_OK : trade_code_for_token();
            if (rc == RTPLG_OK) call_raw(op, doc, rc);
        }
    }
    if (rc == RTPLG_OK) {
        if (is_validate && keep_device_token(doc)) wipe(otp_);
        if (is_validate) doc = without_member(doc, "DeviceId");
        return 0;
    }
    if (view_.mode == ItemsView::json && buf_[0]) printf("%s\n", buf_.data());
    if (rc == RTPLG_E_NOTFOUND && describe) {
        // The lookup overwrites the slots and what the transport saw.
        std::string message = lib_.last_error();
        std::string what = describe();
        if (has("--verbose")) what += " (" + message + ")";
        return report(rc, what);
    }
    return report(rc, "");
}

int Cli::report(int rc, const std::string &subject) {
    Observed seen = io_ ? io_->observed() : Observed{};
    Failure f;
    f.command = args_.command;
    f.status = rc;
    const char *m = lib_.last_error();
    f.message = m ? m : "";
    f.url = url_;
    f.user = user_;
    f.subject = subject;
    f.timeout_s = io_ ? io_->options().timeout_ms / 1000.0 : 60;
    f.seen = seen;
    f.token_sent = token_sent_;
    if (is_certificate_failure(seen.curl_code)) return certificate_report(f.message);
    std::string words = explain(f);
    if (has("--verbose"))
        fprintf(stderr, "dsmpl: %s: %s [%s: %s]\n", args_.command.c_str(), words.c_str(), status_name(rc),
                f.message.empty() ? status_text(rc) : f.message.c_str());
    else
        fprintf(stderr, "dsmpl: %s: %s\n", args_.command.c_str(), words.c_str());
    return rc < 0 && rc >= -99 ? 10 - rc : kExitFailure;
}

// A certificate this system does not trust: what it is, and the exact retry.
int Cli::certificate_report(const std::string &why) {
    CertInfo ci;
    bool have = curl_probe_certificate(io_->options(), url_, ci);
    Observed seen = io_->observed();
    bool pin_mismatch = seen.curl_code == 90;
    fprintf(stderr, "dsmpl: %s: %s\n", args_.command.c_str(),
            pin_mismatch ? "the NAS's key does not match the pin given (--pin-sha256): its certificate "
                           "was replaced, or someone is in between"
                         : "the NAS's certificate is not trusted by this system (a NAS's own certificate "
                           "is self-signed)");
    if (has("--verbose")) fprintf(stderr, "dsmpl: [RTPLG_E_NETWORK: %s]\n", why.c_str());
    if (have) {
        fprintf(stderr, "  subject  %s\n  issuer   %s%s\n  valid    %s to %s\n  pin      %s\n",
                ci.subject.c_str(), ci.issuer.c_str(), ci.subject == ci.issuer ? " (self-signed)" : "",
                ci.not_before.c_str(), ci.not_after.c_str(), ci.pin.c_str());
        std::string line = "dsmpl --pin-sha256 '" + ci.pin + "'";
        for (size_t i = 0; i < args_.argv.size(); ++i) {
            const std::string &a = args_.argv[i];
            if (a == "--pin-sha256" || a == "--otp") { ++i; continue; }
            if (a.rfind("--pin-sha256=", 0) == 0 || a.rfind("--otp=", 0) == 0 || a == "--insecure") continue;
            line += " " + shell_quote(a);
        }
        fprintf(stderr,
                "If this is your NAS (compare the pin with DSM: Control Panel > Security > Certificate),\n"
                "retry with:\n  %s\nor keep the pin in your profile:  dsmpl trust %s\n"
                "or trust its exported certificate:  --cacert FILE\n",
                line.c_str(), shell_quote(url_).c_str());
    } else {
        fprintf(stderr, "  (the certificate could not be fetched: %s)\n", ci.error.c_str());
    }
    return 10 - RTPLG_E_NETWORK;
}

void Cli::finish_session() {
    if (!io_ || keep_session_ || has("--keep-session")) return;
    io_->logout();
}

int Cli::cmd_validate() {
    if (!args_.pos.empty()) usage_error("validate takes no arguments");
    if (int e = connect()) return e;
    std::string doc;
    if (int e = call([&](char *o, int n) { return lib_.validate(settings_.c_str(), o, n); }, doc))
        return e;
    if (view_.mode == ItemsView::json || view_.mode == ItemsView::ndjson) {
        printf("%s\n", doc.c_str());
    } else {
        long shares = io_->observed().shares;
        std::string url = member(doc, "URL");
        printf("logged in as %s at %s", user_.c_str(), url.c_str());
        if (shares >= 0) printf(", %ld shared folder%s", shares, shares == 1 ? "" : "s");
        printf("\n");
        if (!device_.token.empty()) printf("this computer is a trusted device for %s\n", user_.c_str());
    }
    return 0;
}

int Cli::cmd_ls() {
    if (args_.pos.size() > 1) usage_error("ls takes at most one FOLDER");
    std::string folder = folder_path(args_.pos.empty() ? "" : args_.pos[0]);
    if (int e = connect()) return e;
    if (progress_) {
        io_->on_page = [folder](const Observed &s) {
            if (s.pages == 1 && s.total >= 0 && s.entries >= s.total) return;  // one page: no flash
            fprintf(stderr, "\r\033[Klisting %s: %ld", folder.c_str(), s.entries);
            if (s.total >= 0) fprintf(stderr, " of %ld", s.total);
            fprintf(stderr, " entries, %ld page%s", s.pages, s.pages == 1 ? "" : "s");
        };
    }
    // On a missing folder: which part of the path is missing, or that it is a file.
    auto describe = [&]() {
        std::string parent = folder.substr(0, folder.rfind('/')), name = folder.substr(folder.rfind('/') + 1);
        std::string pdoc;
        int prc;
        call_raw([&](char *o, int n) { return lib_.list(settings_.c_str(), parent.c_str(), o, n); }, pdoc, prc);
        if (prc != RTPLG_OK) return "no folder " + (parent.empty() ? name : parent) + " on the NAS";
        if (item_kind(pdoc, name) == "file")
            return folder + " is a file, not a folder (dsmpl stream " + shell_quote(folder) + " plays it)";
        return "no folder " + name + " in " + (parent.empty() ? std::string("the shared folders") : parent);
    };
    std::string doc;
    int e = call([&](char *o, int n) { return lib_.list(settings_.c_str(), folder.c_str(), o, n); }, doc,
                 folder.empty() ? std::function<std::string()>() : describe);
    if (progress_ && io_->observed().pages > 0) fprintf(stderr, "\r\033[K");
    if (e) return e;
    if (!print_items(stdout, doc, view_)) printf("%s\n", doc.c_str());
    return 0;
}

int Cli::cmd_stream() {
    if (args_.pos.size() != 1) usage_error("stream needs one PATH");
    if (opt("--head") && opt("--range")) usage_error("--head and --range exclude each other");
    // Sizes are checked before any request.
    constexpr int64_t kMax = 256 << 20;
    int64_t first = 0, last = -1;
    if (auto h = opt("--head")) {
        int64_t n = 0;
        if (!parse_size(*h, n) || n < 1 || n > kMax)
            usage_error("--head needs a byte count from 1 to 256M (suffixes k, M, G)");
        last = n - 1;
    } else if (auto r = opt("--range")) {
        size_t dash = r->find('-');
        if (dash == std::string::npos || !parse_size(r->substr(0, dash), first) ||
            !parse_size(r->substr(dash + 1), last) || last < first || last - first + 1 > kMax)
            usage_error("--range needs A-B with A <= B and at most 256M (suffixes k, M, G)");
    }
    std::string path = folder_path(args_.pos[0]);
    if (path.empty()) usage_error("stream needs the path of a file, such as /video/a.mkv");
    if (opt("--output").value_or("") == "-" && last < 0 && isatty(STDOUT_FILENO))
        usage_error("--output - would write the whole file to the terminal: redirect stdout, or give a FILE");
    if (int e = connect()) return e;
    std::string entry = "{\"path\":" + json_quote(path) + "}";
    std::string doc;
    if (int e = call([&](char *o, int n) { return lib_.stream_url(settings_.c_str(), entry.c_str(), o, n); }, doc))
        return e;
    auto out = opt("--output");
    bool ranged = last >= 0;
    if (!ranged && !out) {
        // The URL is for a player to open: the session must live on.
        keep_session_ = true;
        if (view_.mode == ItemsView::json || view_.mode == ItemsView::ndjson) printf("%s\n", doc.c_str());
        else if (view_.mode == ItemsView::tsv) printf("%s\n", member(doc, "url").c_str());
        else print_object(stdout, doc);
        return 0;
    }
    return ranged ? fetch_range(doc, first, last) : fetch_whole(doc);
}

std::string human_rate(double bytes_per_s) { return human_size(static_cast<int64_t>(bytes_per_s)) + "/s"; }

// Downloads the whole file: to stdout, or to a temporary name beside FILE
// that is renamed to FILE once complete.
int Cli::fetch_whole(const std::string &doc) {
    std::string url = member(doc, "url"), target = *opt("--output");
    FILE *f = stdout;
    std::string tmp;
    if (target != "-") {
        size_t slash = target.rfind('/');
        std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        tmp = dir + "." + base + ".dsmpl-XXXXXX";
        int fd = mkstemp(tmp.data());
        if (fd >= 0) {
            // The file gets the mode a new file would, not mkstemp's 0600.
            mode_t um = umask(0);
            umask(um);
            fchmod(fd, 0666 & ~um);
        }
        if (fd < 0 || !(f = fdopen(fd, "wb"))) {
            fprintf(stderr, "dsmpl: cannot write in %s: %s\n", dir.empty() ? "." : dir.c_str(), strerror(errno));
            return kExitFailure;
        }
        snprintf(g_partial, sizeof g_partial, "%s", tmp.c_str());
        signal(SIGINT, drop_partial);
        signal(SIGTERM, drop_partial);
    }
    auto t0 = std::chrono::steady_clock::now();
    auto last_shown = t0;
    bool shown = false;
    auto progress = [&](int64_t done, int64_t total) {
        if (!progress_) return;
        auto now = std::chrono::steady_clock::now();
        if (now - last_shown < std::chrono::milliseconds(200) && done != total) return;
        last_shown = now;
        double s = std::chrono::duration<double>(now - t0).count();
        double rate = s > 0 ? done / s : 0;
        fprintf(stderr, "\r\033[K%s", human_size(done).c_str());
        if (total > 0) fprintf(stderr, " of %s", human_size(total).c_str());
        fprintf(stderr, ", %s", human_rate(rate).c_str());
        if (total > 0 && rate > 0) fprintf(stderr, ", %.0f s left", (total - done) / rate);
        shown = true;
    };
    DownloadResult res;
    bool ok = curl_download(io_->options(), url, f, progress, res);
    if (shown) fprintf(stderr, "\r\033[K");
    bool closed = f == stdout ? fflush(f) == 0 : fclose(f) == 0;
    auto fail = [&](int code) {
        if (!tmp.empty()) unlink(tmp.c_str());
        g_partial[0] = '\0';
        return code;
    };
    if (!ok && res.write_failed) {
        // A reader that stopped reading (head) is told apart from a full disk.
        if (res.write_errno != EPIPE)
            fprintf(stderr, "dsmpl: stream: cannot write %s: %s\n", target == "-" ? "to stdout" : target.c_str(),
                    strerror(res.write_errno));
        return fail(kExitFailure);
    }
    if (!ok) {
        fprintf(stderr, "dsmpl: stream: the download failed: %s\n", res.error.c_str());
        return fail(10 - RTPLG_E_NETWORK);
    }
    if (res.code != 200 || !res.body.empty()) {
        std::string what = "HTTP " + std::to_string(res.code);
        yyjson_doc *e = yyjson_read(res.body.data(), res.body.size(), 0);
        yyjson_val *code = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(e), "error"), "code");
        if (yyjson_is_int(code)) what += ", DSM error " + std::to_string(yyjson_get_sint(code));
        yyjson_doc_free(e);
        fprintf(stderr, "dsmpl: stream: the NAS did not send the file (%s)\n", what.c_str());
        return fail(10 - RTPLG_E_PROTOCOL);
    }
    if (!closed) {
        fprintf(stderr, "dsmpl: stream: cannot write %s: %s\n", target.c_str(), strerror(errno));
        return fail(kExitFailure);
    }
    if (!tmp.empty() && rename(tmp.c_str(), target.c_str()) != 0) {
        fprintf(stderr, "dsmpl: stream: cannot rename to %s: %s\n", target.c_str(), strerror(errno));
        return fail(kExitFailure);
    }
    g_partial[0] = '\0';
    if (target != "-" && view_.mode == ItemsView::table)
        printf("saved %s (%lld bytes)\n", target.c_str(), static_cast<long long>(res.written));
    return 0;
}

// Fetches a byte range of the stream URL to show that it plays.
int Cli::fetch_range(const std::string &doc, int64_t first, int64_t last) {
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
    bool json = view_.mode == ItemsView::json || view_.mode == ItemsView::ndjson;
    bool to_stdout = opt("--output").value_or("") == "-";
    if (json && !to_stdout) printf("%s\n", doc.c_str());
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
    FILE *summary = json || to_stdout ? stderr : stdout;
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
            fprintf(stderr, "dsmpl: cannot write %s: %s\n", out->c_str(), strerror(errno));
            return kExitFailure;
        }
    } else if (!json) {
        hex_dump(stdout, fr.body, 64);
    }
    return 0;
}

int Cli::cmd_download() {
    if (args_.pos.size() != 1) usage_error("download needs one LINK");
    const std::string &link = args_.pos[0];
    if (!link_scheme_ok(link))
        usage_error("DownloadStation takes http, https, ftp, ftps, sftp, magnet, thunder, flashget, qqdl "
                    "and ed2k links, not \"" + std::string(lib_.redact(link.c_str())) + "\"");
    if (int e = connect()) return e;
    std::string config = "{\"Link\":" + json_quote(link);
    std::string dest = opt("--dest").value_or("");
    if (!dest.empty()) config += ",\"Destination\":" + json_quote(dest);
    config += "}";
    if (has("--allow-writes")) lib_.allow_writes(1);
    std::string doc;
    if (int e = call([&](char *o, int n) { return lib_.download(settings_.c_str(), config.c_str(), o, n); }, doc))
        return e;
    if (view_.mode == ItemsView::json || view_.mode == ItemsView::ndjson) {
        printf("%s\n", doc.c_str());
        return 0;
    }
    std::string task = member(doc, "task");
    printf("queued %s for DownloadStation, into %s%s%s\n", lib_.redact(link.c_str()),
           dest.empty() ? "the NAS's default destination" : dest.c_str(), task.empty() ? "" : ", task ",
           task.c_str());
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
    int rc;
    if (call_raw([&](char *o, int n) { return lib_.parse_items(body.c_str(), parent.c_str(), o, n); }, doc, rc)) {
        if (view_.mode == ItemsView::json && buf_[0]) printf("%s\n", buf_.data());
        return report(rc, "");
    }
    if (!print_items(stdout, doc, view_)) printf("%s\n", doc.c_str());
    return 0;
}

int Cli::cmd_redact() {
    if (args_.pos.size() != 1) usage_error("redact needs one URL");
    printf("%s\n", lib_.redact(args_.pos[0].c_str()));
    return 0;
}

int Cli::cmd_version() {
    if (view_.mode == ItemsView::json || view_.mode == ItemsView::ndjson) {
        printf("{\"cli\":\"%s\",\"library\":%s,\"runtime_type\":%s,\"caps\":%d,\"path\":%s}\n",
               kCliVersion, json_quote(lib_.version()).c_str(), json_quote(lib_.runtime_type()).c_str(),
               lib_.caps(), json_quote(lib_.path).c_str());
    } else {
        printf("dsmpl    %s\nlibrary  %s (%s)\nruntime  %s\ncaps     0x%x\n", kCliVersion,
               lib_.version(), lib_.path.c_str(), lib_.runtime_type(), static_cast<unsigned>(lib_.caps()));
    }
    return 0;
}

// Shows a server's certificate and, after a yes on a terminal, keeps its pin
// in the profile.
int Cli::cmd_trust() {
    if (args_.pos.size() != 1) usage_error("trust needs the NAS's URL, such as https://nas.local:5001");
    SettingsInput in;
    in.url = args_.pos[0];
    std::string probe, err;
    build_settings(in, false, probe, err);
    const char *u = lib_.full_url(probe.c_str());
    if (!u) {
        fprintf(stderr, "dsmpl: trust: %s\n", lib_.last_error());
        return kExitUsage;
    }
    std::string url = u;
    if (url.compare(0, 8, "https://") != 0) usage_error("trust needs an https:// address");
    CurlOptions o;
    o.connect_timeout_ms = seconds_ms("--connect-timeout", "connect_timeout", 10000);
    o.timeout_ms = seconds_ms("--timeout", "timeout", 60000);
    CertInfo ci;
    if (!curl_probe_certificate(o, url, ci)) {
        fprintf(stderr, "dsmpl: trust: cannot fetch the certificate of %s: %s\n", url.c_str(), ci.error.c_str());
        return 10 - RTPLG_E_NETWORK;
    }
    printf("%s shows this certificate:\n  subject  %s\n  issuer   %s%s\n  valid    %s to %s\n  pin      %s\n",
           url.c_str(), ci.subject.c_str(), ci.issuer.c_str(), ci.subject == ci.issuer ? " (self-signed)" : "",
           ci.not_before.c_str(), ci.not_after.c_str(), ci.pin.c_str());
    fflush(stdout);
    std::string answer;
    std::string q = "Trust it and keep the pin in profile \"" + profile_.name + "\" (" + config_path() + ")? [y/N] ";
    if (!have_terminal() || !prompt_line(q, answer)) {
        printf("Not kept (no terminal to ask on). Use --pin-sha256 '%s', or run dsmpl trust on a terminal.\n",
               ci.pin.c_str());
        return 0;
    }
    if (answer != "y" && answer != "Y" && answer != "yes") {
        printf("Not kept.\n");
        return 0;
    }
    std::vector<std::pair<std::string, std::string>> set = {{"pin_sha256", ci.pin}};
    if (!profile_.values.count("url")) set.insert(set.begin(), {"url", url});
    if (!save_profile(config_path(), profile_.name, set, err)) {
        fprintf(stderr, "dsmpl: trust: %s\n", err.c_str());
        return kExitFailure;
    }
    printf("Kept the pin in profile \"%s\".\n", profile_.name.c_str());
    return 0;
}

// Before a login on a terminal: a certificate this system does not trust is
// shown, and its pin used (and kept with the profile) after a yes. False
// when the answer was no.
bool Cli::offer_trust(const std::string &url) {
    if (url.compare(0, 8, "https://") != 0 || setting("--pin-sha256", "pin_sha256") ||
        setting("--cacert", "cacert") || has("--insecure") || !have_terminal())
        return true;
    CurlOptions o;
    o.connect_timeout_ms = seconds_ms("--connect-timeout", "connect_timeout", 10000);
    o.timeout_ms = seconds_ms("--timeout", "timeout", 60000);
    if (!is_certificate_failure(curl_check_handshake(o, url))) return true;
    CertInfo ci;
    if (!curl_probe_certificate(o, url, ci)) return true;  // the login reports it
    printf("The NAS's certificate is not trusted by this system (a NAS's own certificate is self-signed):\n"
           "  subject  %s\n  issuer   %s%s\n  valid    %s to %s\n  pin      %s\n",
           ci.subject.c_str(), ci.issuer.c_str(), ci.subject == ci.issuer ? " (self-signed)" : "",
           ci.not_before.c_str(), ci.not_after.c_str(), ci.pin.c_str());
    fflush(stdout);
    std::string answer;
    if (!prompt_line("Trust it (compare the pin with DSM: Control Panel > Security > Certificate)? [y/N] ", answer) ||
        (answer != "y" && answer != "Y" && answer != "yes")) {
        printf("Not trusted; nothing kept.\n");
        return false;
    }
    args_.opt["--pin-sha256"] = ci.pin;
    return true;
}

// Writes a profile: asks for what the flags and the environment leave open,
// checks that the login works, and keeps everything but the password.
int Cli::cmd_login() {
    if (!args_.pos.empty()) usage_error("login takes no arguments (use --url, --user, --profile)");
    std::string url = opt("--url").value_or("");
    if (url.empty() && getenv("DSMPL_URL")) url = getenv("DSMPL_URL");
    if (url.empty() && profile_.values.count("url")) url = profile_.values["url"];
    std::string user = opt("--user").value_or("");
    if (user.empty() && getenv("DSMPL_USER")) user = getenv("DSMPL_USER");
    if (user.empty() && profile_.values.count("user")) user = profile_.values["user"];
    if (url.empty() && !prompt_line("NAS address (e.g. https://nas.local:5001): ", url))
        usage_error("login needs --url URL when there is no terminal to ask on");
    if (user.empty() && !prompt_line("Account: ", user))
        usage_error("login needs --user NAME when there is no terminal to ask on");
    args_.opt["--url"] = url;
    args_.opt["--user"] = user;
    if (!offer_trust(url)) return 10 - RTPLG_E_NETWORK;
    if (int e = connect()) return e;
    std::string doc;
    if (int e = call([&](char *o, int n) { return lib_.validate(settings_.c_str(), o, n); }, doc)) return e;
    std::vector<std::pair<std::string, std::string>> set = {{"url", member(doc, "URL")}, {"user", user}};
    if (auto c = opt("--cacert")) set.push_back({"cacert", *c});
    if (auto p = opt("--pin-sha256")) set.push_back({"pin_sha256", *p});
    std::string err;
    if (!save_profile(config_path(), profile_.name, set, err)) {
        fprintf(stderr, "dsmpl: login: %s\n", err.c_str());
        return kExitFailure;
    }
    printf("logged in as %s at %s; profile \"%s\" kept in %s (without the password)\n", user.c_str(),
           member(doc, "URL").c_str(), profile_.name.c_str(), config_path().c_str());
    return 0;
}

// Words for the shell completions: commands, options or profile names.
int Cli::cmd_complete() {
    std::string what = args_.pos.empty() ? "" : args_.pos[0];
    if (what == "commands") {
        for (const auto &h : kCommandHelp) printf("%s\n", h.name);
    } else if (what == "options") {
        for (const auto &o : kOptions) printf("%s\n", o.name);
        printf("--help\n--version\n");
    } else if (what == "profiles") {
        for (const auto &n : profile_names(config_path())) printf("%s\n", n.c_str());
    } else {
        usage_error("__complete takes commands, options or profiles");
    }
    return 0;
}

int Cli::run() {
    const std::string &c = args_.command;
    if (c.empty() && has("--forget-device")) args_.command = "forget-device";
    if (c.empty() || c == "help") {
        const char *h = args_.pos.empty() ? nullptr : command_help(args_.pos[0]);
        if (!args_.pos.empty() && !h) usage_error("no command " + args_.pos[0]);
        fputs(h ? h : kUsage, stdout);
        return c.empty() && !args_.help ? kExitUsage : 0;
    }
    const char *h = command_help(c);
    if (!h && c != "__complete" && c != "forget-device") usage_error("unknown command " + c);
    if (args_.help) {
        fputs(h, stdout);
        return 0;
    }
    check_options(args_);
    if (int e = load_profile_and_view()) return e;
    if (c == "__complete") return cmd_complete();
    if (int e = load_library()) {
        // The tool's own version needs no library; the exit status still says it failed.
        if (c == "version")
            printf(view_.mode == ItemsView::json || view_.mode == ItemsView::ndjson
                       ? "{\"cli\":\"%s\",\"library\":null}\n" : "dsmpl    %s\nlibrary  not loaded\n",
                   kCliVersion);
        return e;
    }
    for (const auto &cmd : kCommands) {
        if (c != cmd.name) continue;
        int rc = (this->*cmd.run)();
        if (cmd.net || c == "login") finish_session();
        return rc;
    }
    usage_error("unknown command " + c);
}

}  // namespace
}  // namespace dsmpl_cli

int main(int argc, char **argv) {
    dsmpl_cli::take_password_from_environment();
    dsmpl_cli::curl_io_global_init();
    signal(SIGPIPE, SIG_IGN);
    int rc;
    try {
        dsmpl_cli::Cli cli(dsmpl_cli::parse(argc, argv));
        rc = cli.run();
    } catch (const dsmpl_cli::UsageError &e) {
        fprintf(stderr, "dsmpl: %s\nRun \"dsmpl --help\" for usage.\n", e.message.c_str());
        rc = dsmpl_cli::kExitUsage;
    }
    dsmpl_cli::wipe_environment_password();
    // A failed write to stdout fails the run; a reader that stopped reading
    // (head, less) is no failure to report.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        if (errno != EPIPE) fprintf(stderr, "dsmpl: cannot write to stdout: %s\n", strerror(errno));
        if (rc == 0) rc = 1;
    }
    return rc;
}
