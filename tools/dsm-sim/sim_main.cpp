// sim_main.cpp - dsm-sim: a DSM Web API simulator on loopback.
//
// Serves a directory tree as shared folders over HTTP or HTTPS on 127.0.0.1.
// The first line on stdout is "listening on http(s)://127.0.0.1:PORT"; HTTPS
// adds "certificate PATH" and "pin sha256//BASE64". Nothing else goes to
// stdout. SIGINT/SIGTERM stop it, SIGUSR1 ends every session.
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "sim_api.h"
#include "sim_plain_on_tls.h"
#include "sim_state.h"
#include "sim_tls.h"

namespace {

// Printed as it stands by --help through fputs, so percent signs such as the one in %252C need no
// doubling. The raw literal ends at the first closing parenthesis directly followed by a double
// quote, so the text must not contain that pair. Nothing ties it to parse_args: an option added or
// renamed there has to be changed here by hand.
constexpr const char *kUsage = R"(usage: dsm-sim --root DIR (--user ACCOUNT | --users-file FILE) [options]

Serves DIR through the DSM Web API on 127.0.0.1 (each folder directly under
DIR is a shared folder). The first stdout line is
"listening on http://127.0.0.1:PORT" (https with --https).

Server:
  --root DIR              the tree to serve (required)
  --port N                port to listen on; 0 (default) picks a free one
  --port-file FILE        also write the port number to FILE
  --https                 serve HTTPS with a self-signed certificate; plain
                          HTTP to it answers nginx's HTTP 400 page "The plain
                          HTTP request was sent to HTTPS port"
  --redirect-https PORT   answer every plain-HTTP Web API request with 301 to
                          https://HOST:PORT (same path and query), as a NAS
                          that forces HTTPS; /sim/ routes still answer
  --tls-dir DIR           keep cert.pem/key.pem there (made when missing)
  --cert FILE --key FILE  use this certificate and key instead
  --threads N             worker threads (default 8)
  --config FILE           read options from FILE: one "name = value" or
                          "name" per line, names as the long options
                          without "--", "#" starts a comment
  --lifetime SEC          exit after SEC seconds (default: run until stopped)
  --die-with-parent       exit when the parent process ends
  --log                   log each request to stderr (secrets masked)

Accounts and sessions:
  --user NAME:PASSWORD[:FLAG]...
                          an account (repeatable). Flags: the login answers
                          "disabled" 401, "otp-not-set-up" 406 (two-step
                          verification enforced but not set up),
                          "expired-cannot-change" 408, "expired" 409,
                          "must-change" 410; "otp=CODE": two-step
                          verification, CODE is the first one-time code;
                          "no-filestation": the account lacks File Station
                          (FileStation calls answer 160)
  --users-file FILE       accounts from FILE, one NAME:PASSWORD[:FLAG]... a
                          line ("#" starts a comment line); keeps passwords
                          out of the argument list
  --session-idle SEC      sessions die after SEC idle seconds (default never)
  --dead-session [API=]CODE
                          the error an ended session id gets (105, 106, 107
                          or 119, the default), for one API or all; an id
                          never handed out always gets 119
  --block-after N         block the client IP (error 407) after N failed
                          logins (a wrong password or a wrong code)
  --block-seconds SEC     lift the block after SEC seconds (default never)
  --ip-check              a session id works only from the client address
                          that logged in; from another one the FileStation
                          and DownloadStation APIs answer 150

Two-step verification: a login of an otp= account needs otp_code (403
without, 404 when wrong). Each code logs in once; the next one is fixed by
the first (GET /sim/otp?account=NAME tells the current one). With Auth
version 6 and enable_device_token=yes the login also returns a trusted-device
token ("did" on dsm6, "device_id" on dsm7; a version 7 login on dsm7 gets
none); a later login with device_name (the same name) and device_id needs no
code. /sim/revoke makes every token untrusted (403 again). On dsm7 a version
6 login with enable_device_token=yes gets a device_id also without two-step
verification (as DSM 7.2.1 does).

API layout:
  --layout dsm7|dsm6|dsm5 SYNO.API.Info layout (default dsm7: everything on
                          entry.cgi; dsm6: auth.cgi; dsm5: legacy CGIs)
                          (dsm5 reads List's additional as a comma list and
                          ignores a JSON array; a missing file on Download
                          answers 502 with an HTML page on dsm7, 404 else)
  --no-fs-download        leave SYNO.FileStation.Download out
  --no-download-station   leave SYNO.DownloadStation.Task out (not installed)

DownloadStation:
  --ds-default-dest DIR   destination when create names none (else error 406)
  --ds-error CODE         answer every create with error CODE (401, 402, 403, 406)
  (create splits the decoded uri on its commas: each piece that is a link is
  queued, and a piece that is none makes the answer error 101; a comma sent
  as %252C keeps the link whole)
  --max-tasks N           error 401 once N tasks exist
  --create-empty-data     create answers {"data":{},"success":true}

Folders:
  --churn FOLDER          after each page of FOLDER (a FileStation path),
                          three files appear at the front of the name order
                          and the last file goes away (changes the tree)
  --deny PATH             no account may read PATH or below: listing or
                          downloading there answers 105 (repeatable)

Faults (rates are fractions 0..1 of the answers, drawn with --seed):
  --latency-ms N          delay every Web API answer by N ms
  --trickle BYTES         send file data (SYNO.FileStation.Download) at BYTES per second
  --http500 R  --http502 R  --http503 R  --http504 R  --http429 R
  --retry-after SEC       the Retry-After header of a 429 (default 1)
  --truncate R            cut the JSON answer in the middle
  --non-json R            answer an HTML page with HTTP 200
  --fault-api NAME        apply faults only to this API (repeatable)
  --fault-count N         inject N faults at most, then none
  --seed N                random seed (default 1)

Control routes (loopback, no session, JSON answers):
  /sim/expire[?account=NAME][&code=N[&api=API]]
                          end sessions (all, or one account's); with code,
                          ended ids answer N from now on (as --dead-session)
  /sim/deadcode?code=N[&api=API]  the same choice without ending sessions
  /sim/otp?account=NAME   the account's current one-time code
  /sim/revoke             untrust every device token
  /sim/stats              counters: requests, discoveries, logins_ok,
                          logins_failed, logouts, sessions (alive now),
                          list_requests, downloads, tasks_created,
                          task_creates, faults_injected, dead_sid, otp_ok,
                          otp_failed, device_logins, tokens_issued,
                          ip_mismatch, plain_to_https, redirects, and
                          logins_per_account {NAME: N}
  /sim/tasks              the DownloadStation tasks
  /sim/unblock            lift every address block
  /sim/faults?http500=R&http502=R&http503=R&http504=R&http429=R&truncate=R&
       non_json=R&latency_ms=N&apis=A,B&count=N&retry_after=SEC
                          change the fault switches (count=-1: no limit)
)";

// Ends the process with status 2, which callers can tell from the 1 that main returns when
// listening fails. The noreturn mark lets the checks below go on without a return of their own.
[[noreturn]] void die(const std::string &m) {
    fprintf(stderr, "dsm-sim: %s\n", m.c_str());
    exit(2);
}

// Reads a decimal from 0 to INT_MAX and dies on anything else, so callers check only tighter
// limits, such as a port's upper bound.
int to_int(const std::string &opt, const std::string &v) {
    char *end = nullptr;
    errno = 0;
    long n = strtol(v.c_str(), &end, 10);
    // An empty value has to be tested by itself, because strtol then stops at the terminating NUL
    // and *end looks like a full parse. "12x" fails on the x left over, errno catches what
    // overflows long, and INT_MAX guards the cast where long is wider than int.
    if (v.empty() || *end || errno || n < 0 || n > INT_MAX) die(opt + " needs a whole number");
    return static_cast<int>(n);
}

// Takes any form strtod reads, so "0.25" and "25e-2" give the same rate; both ends, 0 and 1, are
// allowed.
double to_rate(const std::string &opt, const std::string &v) {
    char *end = nullptr;
    double d = strtod(v.c_str(), &end);
    // The range test is written as a negation so that "nan", which strtod accepts, is refused too:
    // both comparisons are false for it.
    if (v.empty() || *end || !(d >= 0 && d <= 1)) die(opt + " needs a rate from 0 to 1");
    return d;
}

// Splits NAME:PASSWORD[:FLAG]... at the first colon and then peels known flags off the right end,
// so a password may hold colons itself. For "bob:a:b:otp=123456" the flag goes, "b" is no flag,
// and the password is "a:b". A name cannot contain a colon and must not be empty; the password may
// be empty, as in "bob:".
sim::Account parse_user(const std::string &v) {
    size_t colon = v.find(':');
    if (colon == std::string::npos || colon == 0) die("--user needs NAME:PASSWORD");
    sim::Account a;
    a.name = v.substr(0, colon);
    std::string rest = v.substr(colon + 1);
    for (;;) {
        // With no colon left, what remains is the password even if it spells a flag: "bob:expired"
        // is an account whose password is "expired", while "bob::expired" has an empty password
        // and the flag.
        size_t c = rest.rfind(':');
        if (c == std::string::npos) break;
        std::string flag = rest.substr(c + 1);
        const sim::AccountFlag *known = nullptr;
        for (const auto &f : sim::kAccountFlags)
            if (flag == f.name) known = &f;
        if (known) {
            // Flags are read from right to left and each refusal overwrites the one before, so of
            // several the leftmost counts: "pw:expired:disabled" ends up as expired.
            a.refusal = known->refusal;
        } else if (flag == "no-filestation") {
            a.no_filestation = true;
        } else if (flag.compare(0, 4, "otp=") == 0 && flag.size() > 4) {
            a.otp = flag.substr(4);
        } else {
            // The first piece that is no flag ends the search, and it stays in rest as part of the
            // password together with everything to its left.
            break;
        }
        // Cuts the flag and its colon off, so the next round looks at the piece before it.
        rest.erase(c);
    }
    a.password = rest;
    return a;
}

// An accounts file: one NAME:PASSWORD[:FLAG...] a line, as --user takes it;
// blank lines and lines starting with "#" are skipped. Passwords are taken
// as they stand, spaces included (only a trailing CR goes).
std::vector<sim::Account> read_users(const std::string &file) {
    std::ifstream in(file);
    if (!in) die("cannot read " + file);
    std::vector<sim::Account> out;
    std::string line;
    while (std::getline(in, line)) {
        // getline removes only the newline; in a file with CRLF line ends the CR would otherwise
        // become part of the password or of the last flag.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only a "#" in the very first column marks a comment, so a password may contain one, but
        // an account name in a file cannot start with it.
        if (line.empty() || line[0] == '#') continue;
        out.push_back(parse_user(line));
    }
    return out;
}

// --dead-session [API=]CODE
void parse_dead_code(sim::Config &c, const std::string &v) {
    // Splits at the last "=", so "NAME=106" gives the API NAME and the code 106, and a bare "106"
    // leaves the API empty, which skips the name check below.
    size_t eq = v.rfind('=');
    std::string api = eq == std::string::npos ? "" : v.substr(0, eq);
    int code = to_int("--dead-session", eq == std::string::npos ? v : v.substr(eq + 1));
    // to_int has already refused negative numbers, so this turns away 0.
    if (code <= 0) die("--dead-session needs a DSM error code");
    if (!api.empty() &&
        std::find_if(std::begin(sim::kSessionApis), std::end(sim::kSessionApis),
                     [&](const char *n) { return api == n; }) == std::end(sim::kSessionApis))
        die("--dead-session: " + api + " takes no session");
    // One code is held per API: giving the option again for the same API replaces the earlier
    // code.
    c.dead_codes[api] = code;
}

// Turns each line into the arguments parse_args would get from the command line: "port = 5000"
// becomes "--port" and "5000", and "https" becomes "--https" alone. Names are not checked here; an
// unknown one fails in parse_args. Since a switch takes no value, "https = 1" fails as well, on
// the stray "1".
std::vector<std::string> read_config(const std::string &file) {
    std::ifstream in(file);
    if (!in) die("cannot read " + file);
    std::vector<std::string> out;
    std::string line;
    auto trim = [](std::string s) {
        size_t a = s.find_first_not_of(" \t\r");
        if (a == std::string::npos) return std::string();
        size_t b = s.find_last_not_of(" \t\r");
        return s.substr(a, b - a + 1);
    };
    while (std::getline(in, line)) {
        // Trimming comes first, so indented comments and lines of blanks are skipped too. A "#"
        // further along belongs to the value: "port = 80 # web" is refused as a number.
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        // Only the first "=" separates, so a value may contain more of them, as in "dead-session =
        // NAME=106".
        size_t eq = line.find('=');
        std::string name = trim(eq == std::string::npos ? line : line.substr(0, eq));
        out.push_back("--" + name);
        // Values lose blanks at both ends, so a password that ends in a space has to come from a
        // users file, where lines are not trimmed. "name =" passes on an empty value, not a
        // missing one.
        if (eq != std::string::npos) out.push_back(trim(line.substr(eq + 1)));
    }
    return out;
}

// Walks the arguments once from left to right. Single settings take the last value given, while
// accounts, denied paths, churn folders and fault APIs add up. The list is taken by value because
// --config inserts into it during the walk. Checks that involve the whole set wait until the loop
// is over.
sim::Config parse_args(std::vector<std::string> args) {
    sim::Config c;
    for (size_t i = 0; i < args.size(); ++i) {
        // A copy, not a reference: the insert for --config may move the strings while this name is
        // still in use.
        std::string a = args[i];
        std::string val;
        // The first "=" ends the option name, so "--dead-session=NAME=106" carries the value
        // "NAME=106".
        size_t eq = a.find('=');
        bool inline_val = a.compare(0, 2, "--") == 0 && eq != std::string::npos;
        if (inline_val) {
            val = a.substr(eq + 1);
            a = a.substr(0, eq);
        }
        // Fetches the option's value from behind the "=" or from the next argument, in which case
        // it moves i on so that the loop does not read the value as an option. Call it once per
        // option, and only for options that take a value.
        auto next = [&]() -> std::string {
            if (inline_val) return val;
            if (i + 1 >= args.size()) die(a + " needs a value");
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            exit(0);
        } else if (a == "--config") {
            auto more = read_config(next());
            // After next(), i stands on the last argument used, whichever way the file was given,
            // so the file's options land right behind it and are read next. With "--port 1
            // --config F --port 2", a port in F beats 1 and loses to 2. A config line inside F is
            // expanded in the same way.
            args.insert(args.begin() + static_cast<long>(i) + 1, more.begin(), more.end());
        } else if (a == "--root") c.root = next();
        else if (a == "--port") c.port = to_int(a, next());
        else if (a == "--port-file") c.port_file = next();
        else if (a == "--https") c.https = true;
        else if (a == "--tls-dir") c.tls_dir = next();
        else if (a == "--cert") c.cert_file = next();
        else if (a == "--key") c.key_file = next();
        else if (a == "--threads") c.threads = std::max(1, to_int(a, next()));
        else if (a == "--lifetime") c.lifetime = to_int(a, next());
        else if (a == "--die-with-parent") c.die_with_parent = true;
        else if (a == "--log") c.log = true;
        else if (a == "--user") c.accounts.push_back(parse_user(next()));
        else if (a == "--users-file") {
            auto more = read_users(next());
            c.accounts.insert(c.accounts.end(), more.begin(), more.end());
        } else if (a == "--dead-session") parse_dead_code(c, next());
        else if (a == "--churn") c.churn_folders.push_back(next());
        else if (a == "--deny") c.denied.push_back(next());
        else if (a == "--session-idle") c.session_idle = to_int(a, next());
        else if (a == "--block-after") c.block_after = to_int(a, next());
        else if (a == "--block-seconds") c.block_seconds = to_int(a, next());
        else if (a == "--ip-check") c.ip_check = true;
        else if (a == "--redirect-https") {
            c.redirect_https = to_int(a, next());
            // Zero means no redirect in the check at the end, so it must not pass as a port here.
            if (c.redirect_https < 1 || c.redirect_https > 65535) die("--redirect-https needs a port");
        }
        else if (a == "--layout") {
            std::string l = next();
            if (l == "dsm7") c.layout = sim::Layout::dsm7;
            else if (l == "dsm6") c.layout = sim::Layout::dsm6;
            else if (l == "dsm5") c.layout = sim::Layout::dsm5;
            else die("--layout is dsm7, dsm6 or dsm5");
        } else if (a == "--no-fs-download") c.with_fs_download = false;
        else if (a == "--no-download-station") c.with_download_station = false;
        else if (a == "--ds-default-dest") c.ds_default_dest = next();
        else if (a == "--ds-error") c.ds_error = to_int(a, next());
        else if (a == "--max-tasks") c.max_tasks = to_int(a, next());
        else if (a == "--create-empty-data") c.create_empty_data = true;
        else if (a == "--latency-ms") c.faults.latency_ms = to_int(a, next());
        else if (a == "--trickle") c.trickle = to_int(a, next());
        else if (a == "--http500") c.faults.http500 = to_rate(a, next());
        else if (a == "--http502") c.faults.http502 = to_rate(a, next());
        else if (a == "--http503") c.faults.http503 = to_rate(a, next());
        else if (a == "--http504") c.faults.http504 = to_rate(a, next());
        else if (a == "--fault-count") c.faults.count = to_int(a, next());
        else if (a == "--retry-after") c.faults.retry_after = to_int(a, next());
        else if (a == "--http429") c.faults.http429 = to_rate(a, next());
        else if (a == "--truncate") c.faults.truncate = to_rate(a, next());
        else if (a == "--non-json") c.faults.non_json = to_rate(a, next());
        else if (a == "--fault-api") c.faults.apis.push_back(next());
        else if (a == "--seed") c.seed = static_cast<uint64_t>(to_int(a, next()));
        else die("unknown option " + a + " (see --help)");
    }
    // These checks need the finished set: the root or an account may come from a config file or
    // from any later argument.
    if (c.root.empty()) die("--root DIR is required (see --help)");
    if (c.accounts.empty()) die("at least one account is required (--user or --users-file)");
    // Only the upper bound is left to test, as to_int lets no negative number through; 0 stays
    // valid and asks for a free port.
    if (c.port > 65535) die("--port is out of range");
    if (c.https && c.redirect_https) die("--redirect-https answers plain HTTP: it goes without --https");
    return c;
}

}  // namespace

// Goes from options to root folder, server, state and routes, then binds, announces the port and
// serves. Setup errors exit with 2, a failed listen returns 1, and a stop by signal or lifetime
// exits with 0 from the waiter thread.
int main(int argc, char **argv) {
    // Signals are taken by one thread with sigwait; block them everywhere
    // before the server starts its workers.
    sigset_t sigs;
    // The same set is blocked here and waited for by the waiter thread, so a signal added to the
    // list reaches both. One that was waited for but not blocked could still end the process by
    // its default action.
    sigemptyset(&sigs);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM}) sigaddset(&sigs, s);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    // A client that closes its connection in the middle of an answer would otherwise kill the
    // whole process; ignored, the write just fails.
    signal(SIGPIPE, SIG_IGN);

    sim::Config cfg = parse_args(std::vector<std::string>(argv + 1, argv + argc));
    if (cfg.die_with_parent) {
        pid_t parent = getppid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The kernel signals only a parent death that happens after the prctl call. A parent that
        // ended between the first getppid and that call shows as a changed parent id, and the
        // process leaves at once. A later death arrives as SIGTERM and takes the normal way out.
        if (getppid() != parent) return 0;
    }
    char real[PATH_MAX];
    struct stat st;
    // realpath makes the root absolute and free of symbolic links, the form that resolve needs to
    // tell whether a file's real location lies inside it. It fails for a path that does not exist,
    // and stat then rules out plain files.
    if (!realpath(cfg.root.c_str(), real) || stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
        die("--root " + cfg.root + " is not a folder");

    std::unique_ptr<httplib::Server> svr;
    // Declared outside the try block because the certificate path and the pin are printed after
    // the bind.
    sim::TlsFiles tls;
    try {
        if (cfg.https) {
            tls = sim::prepare_tls(cfg.tls_dir, cfg.cert_file, cfg.key_file);
            svr = std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str());
        } else {
            svr = std::make_unique<httplib::Server>();
        }
    } catch (const std::exception &e) {
        die(e.what());
    }
    // An SSLServer that cannot load its certificate or key does not throw; it only reports itself
    // invalid, so the catch above would miss it.
    if (!svr->is_valid()) die("the server could not be set up (certificate or key unusable)");

    // Lives on main's stack and is used by reference from the routes and the waiter thread, so it
    // has to last as long as the server runs.
    sim::SimState state(cfg);
    state.root_real = real;
    // The cast holds because the same cfg.https chose SSLServer above; the two conditions must
    // stay alike.
    if (cfg.https)
        sim::answer_plain_http(static_cast<httplib::SSLServer &>(*svr).ssl_context(),
                               &state.stats.plain_to_https, 5000);
    int threads = cfg.threads;
    // httplib calls this when it starts to listen and owns the pool it gets. A worker stays with
    // its connection through keep-alive, so the thread count limits how many connections are
    // served at once; parse_args keeps it at 1 or more.
    svr->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    svr->set_keep_alive_max_count(100);
    // Answers go out as a header write and a body write: without this, the
    // second waits for the client's delayed acknowledgement (about 40 ms).
    svr->set_tcp_nodelay(true);
    // 1 << 20 is 1048576 bytes, 1 MiB; httplib answers a larger request body with 413.
    svr->set_payload_max_length(1 << 20);
    sim::install_routes(*svr, state);

    int port = cfg.port;
    if (port == 0) {
        // Binding is kept apart from listen_after_bind so that the port the system picked is
        // known, and can be announced, before main blocks in the accept loop.
        port = svr->bind_to_any_port("127.0.0.1");
        if (port <= 0) die("cannot bind a port on 127.0.0.1");
    } else if (!svr->bind_to_port("127.0.0.1", port)) {
        die("cannot bind 127.0.0.1:" + std::to_string(port));
    }

    printf("listening on %s://127.0.0.1:%d\n", cfg.https ? "https" : "http", port);
    if (cfg.https) {
        printf("certificate %s\n", tls.cert.c_str());
        printf("pin %s\n", tls.pin.c_str());
    }
    // Into a pipe or file stdout is fully buffered, so without the flush a program waiting for the
    // port would not see these lines while the server runs.
    fflush(stdout);
    if (!cfg.port_file.empty()) {
        // Written under another name and then renamed, so a reader finds either no new file or a
        // complete one, never half a number. The temporary name is in the same folder because
        // rename does not work across file systems.
        std::string tmp = cfg.port_file + ".tmp";
        FILE *f = fopen(tmp.c_str(), "w");
        // fclose is checked as well, since the number sits in the stdio buffer and a full disk may
        // show only when it is written out.
        if (!f || fprintf(f, "%d\n", port) < 0 || fclose(f) != 0 ||
            rename(tmp.c_str(), cfg.port_file.c_str()) != 0)
            die("cannot write " + cfg.port_file);
    }

    // The lifetime runs out as a SIGALRM, taken like the other signals.
    if (cfg.lifetime > 0) alarm(static_cast<unsigned>(cfg.lifetime));
    // The one place where the blocked signals are taken. Those that came during startup have
    // stayed pending and are handled as soon as this thread runs.
    std::thread waiter([&] {
        for (;;) {
            int s = sigwaitinfo(&sigs, nullptr);
            if (s == SIGUSR1) {
                // Only sets a flag and waits again, so SIGUSR1 can be used repeatedly. Pending
                // signals of this kind do not queue: two sent close together may count as one.
                state.expire_requested = true;
                continue;
            }
            if (s < 0 && errno == EINTR) continue;
            // SIGINT, SIGTERM and SIGHUP leave without a message. An error other than EINTR ends
            // the loop too, rather than spinning on it.
            if (s == SIGALRM) fprintf(stderr, "dsm-sim: lifetime of %d s is over\n", cfg.lifetime);
            break;
        }
        // Nothing is kept across runs, so there is nothing to wind down: a
        // graceful stop would wait for idle keep-alive connections.
        fflush(stderr);
        // Skips destructors and exit handlers, so the state is not torn down while workers still
        // use it. It also skips flushing stdio, which is why stderr is flushed just before.
        _exit(0);
    });
    // Nobody joins this thread, and destroying a joinable std::thread when main returns would call
    // std::terminate.
    waiter.detach();
    // Blocks while the server runs, which also keeps the locals that the waiter captured by
    // reference alive. The usual end is the waiter's _exit, so this returns mainly when listening
    // fails.
    bool ok = svr->listen_after_bind();
    return ok ? 0 : 1;
}
