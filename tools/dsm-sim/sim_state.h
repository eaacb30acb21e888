// sim_state.h - configuration and shared state of the DSM simulator.
//
// One `SimState` lives for the whole run. Every handler thread of the HTTP
// server reaches it through the same reference; all mutable members are
// guarded by `mu`, except the counters, which are atomics.
#ifndef DSM_SIM_STATE_H
#define DSM_SIM_STATE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sim_fs.h"

namespace sim {

// Which set of CGI paths and API versions SYNO.API.Info reports.
enum class Layout { dsm7, dsm6, dsm5 };

struct Account {
    std::string name;
    std::string password;
    // A login error the account answers after its password was accepted:
    // 401 disabled, 406 two-step verification enforced but not set up,
    // 408 password expired and cannot be changed, 409 password expired,
    // 410 password must be changed; 0: none.
    int refusal = 0;
    std::string otp;  // non-empty: two-step verification, this is the first code
    // The account lacks the File Station application: its FileStation calls
    // answer 160 (its logins and DownloadStation calls still work).
    bool no_filestation = false;
};

// The account flags after NAME:PASSWORD and the refusal each one stands for.
struct AccountFlag {
    const char *name;
    int refusal;
};
constexpr AccountFlag kAccountFlags[] = {
    {"disabled", 401},       {"otp-not-set-up", 406}, {"expired-cannot-change", 408},
    {"expired", 409},        {"must-change", 410},
};

// The APIs that need a session; their answers to a dead session id can be
// chosen apart.
constexpr const char *kSessionApis[] = {"SYNO.FileStation.List", "SYNO.FileStation.Download",
                                        "SYNO.DownloadStation.Task"};

// Fault switches. Rates are fractions of the matching answers (0..1).
struct Faults {
    double http500 = 0;
    double http502 = 0;
    double http503 = 0;
    double http504 = 0;
    double http429 = 0;
    double truncate = 0;   // cut the JSON body in the middle
    double non_json = 0;   // an HTML page with HTTP 200
    int latency_ms = 0;    // added before every Web API answer
    std::vector<std::string> apis;  // empty: every API; else only these
    int64_t count = -1;    // faults still to inject; -1: no limit
    int retry_after = 1;   // seconds in the Retry-After header of a 429
};

struct Config {
    std::string root;              // the served tree; each top folder is a share
    int port = 0;                  // 0: pick a free one
    bool https = false;
    std::string tls_dir;           // where cert.pem and key.pem are kept
    std::string cert_file, key_file;
    Layout layout = Layout::dsm7;
    bool with_fs_download = true;  // list SYNO.FileStation.Download
    bool with_download_station = true;
    std::vector<Account> accounts;
    int session_idle = 0;          // seconds; 0: sessions never expire by idleness
    // The error code a session id that was ended (expired, logged out, timed
    // out) draws, per API ("" for every API not named); ids never handed out
    // always draw 119.
    std::map<std::string, int> dead_codes;
    std::vector<std::string> churn_folders;  // FileStation paths that change between pages
    // FileStation paths (and everything below them) the accounts may not
    // read: listing or downloading there answers 105 with a live session.
    std::vector<std::string> denied;
    int block_after = 0;           // failed logins before the IP is blocked; 0: never
    int block_seconds = 0;         // how long a block lasts; 0: until unblocked
    int ds_error = 0;              // forced error code of DownloadStation create
    bool create_empty_data = false;  // create answers {"data":{},...} (newer DSM)
    int trickle = 0;               // bytes per second of file data; 0: as fast as it goes
    std::string ds_default_dest;   // default destination of DownloadStation
    int max_tasks = 0;             // 0: unlimited; else error 401 beyond it
    // A session id works only from the client address that logged in; from
    // another one the session APIs answer 150 (the session itself lives on).
    bool ip_check = false;
    // Non-zero: every Web API request answers 301 to https://HOST:PORT with
    // the same path and query, as a NAS that forces HTTPS (plain HTTP only).
    int redirect_https = 0;
    Faults faults;
    uint64_t seed = 1;
    int lifetime = 0;              // seconds before the simulator exits; 0: never
    bool die_with_parent = false;
    bool log = false;              // one line per request on stderr
    std::string port_file;         // write the port number there once listening
    int threads = 8;
};

struct Session {
    std::string account;
    std::string app;
    std::string ip;  // the client address of the login
    std::chrono::steady_clock::time_point last_used;
};

struct Task {
    std::string id;        // "dbid_N"
    std::string uri;
    std::string destination;
    std::string title;
    std::string username;
    int64_t create_time = 0;
};

struct Stats {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> discoveries{0};  // SYNO.API.Info queries
    std::atomic<uint64_t> logins_ok{0};
    std::atomic<uint64_t> logins_failed{0};
    std::atomic<uint64_t> logouts{0};
    std::atomic<uint64_t> list_requests{0};
    std::atomic<uint64_t> downloads{0};
    std::atomic<uint64_t> tasks_created{0};
    std::atomic<uint64_t> task_creates{0};   // create requests, answered either way
    std::atomic<uint64_t> ip_mismatch{0};    // 150 answers of --ip-check
    std::atomic<uint64_t> plain_to_https{0}; // plain HTTP answered 400 on the HTTPS port
    std::atomic<uint64_t> redirects{0};      // 301 answers of --redirect-https
    std::atomic<uint64_t> faults_injected{0};
    std::atomic<uint64_t> dead_sid{0};
    std::atomic<uint64_t> otp_ok{0};
    std::atomic<uint64_t> otp_failed{0};
    std::atomic<uint64_t> device_logins{0};  // logins by a trusted-device token
    std::atomic<uint64_t> tokens_issued{0};
};

class SimState {
public:
    explicit SimState(Config c);

    Config cfg;            // fixed after start, except `cfg.faults` (under mu)
    Stats stats;
    std::string root_real; // realpath of cfg.root, no trailing slash
    FolderCache folders;
    std::atomic<uint64_t> churned{0};  // entries added by --churn so far

    // Sessions.
    std::string new_session(const std::string &account, const std::string &app,
                            const std::string &ip);
    // The account of a live session (refreshing its idle clock), or "";
    // `ip`, when given, receives the client address that logged in.
    std::string touch_session(const std::string &sid, std::string *ip = nullptr);
    // Successful logins per account.
    void count_login(const std::string &account);
    std::map<std::string, uint64_t> logins_by_account();
    bool end_session(const std::string &sid);
    size_t expire_sessions(const std::string &account);  // "" = all
    size_t session_count();
    // The error a request of `api` with the dead or unknown id `sid` gets.
    int dead_session_code(const std::string &api, const std::string &sid);
    void set_dead_code(const std::string &api, int code);  // "" = every API

    // Accounts, two-step codes and trusted devices.
    const Account *account(const std::string &name) const;
    std::string current_otp(const std::string &account);
    // True when `code` is the account's current code, which is then used up.
    bool use_otp(const std::string &account, const std::string &code);
    std::string issue_device_token(const std::string &account, const std::string &device_name);
    bool device_trusted(const std::string &account, const std::string &device_name,
                        const std::string &token);
    size_t revoke_device_tokens();

    // Failed-login accounting per client address.
    bool ip_blocked(const std::string &ip);
    void login_failed(const std::string &ip);
    void unblock();

    // DownloadStation tasks.
    std::string add_task(Task t);  // returns the id given
    size_t task_count();
    std::vector<Task> tasks();

    // Faults: decide what to do with the next answer of `api`.
    enum class Fault { none, http500, http502, http503, http504, http429, truncate, non_json };
    Fault draw_fault(const std::string &api);
    int latency_ms();
    void set_faults(const Faults &f);
    Faults faults();

    // Expiry asked for from another thread (signal).
    std::atomic<bool> expire_requested{false};

private:
    std::mutex mu;
    std::map<std::string, Session> sessions_;
    std::map<std::string, uint64_t> logins_by_account_;
    std::set<std::string> dead_;  // ids handed out and ended since
    struct TwoStep {
        std::string code;  // the current code
        uint64_t used = 0; // codes used so far
    };
    std::map<std::string, TwoStep> otp_;
    struct Device {
        std::string account, name;
    };
    std::map<std::string, Device> devices_;  // by token
    struct Fails {
        int count = 0;
        std::chrono::steady_clock::time_point blocked_at{};
        bool blocked = false;
    };
    std::map<std::string, Fails> fails_;
    std::vector<Task> tasks_;
    uint64_t next_task_ = 1;
    std::mt19937_64 rng_;
    void reap_locked();
    void bury_locked(const std::string &sid);
};

std::string random_sid();

}  // namespace sim

#endif
