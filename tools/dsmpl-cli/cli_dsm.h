// cli_dsm.h - what dsmpl knows of the DSM Web API beside the library: which
// requests must not be sent twice, and what the answers the transport
// carried said (to explain a failure, show a listing's progress, count the
// shared folders, and log out at exit).
//
// Answers are read as cheaply as each need allows: list pages, which can be
// large, are scanned from their end for `success` and `total` and never
// parsed; their entries are counted only while a progress line asks for
// them. The small answers (discovery, login, errors) are parsed.
#ifndef DSMPL_CLI_DSM_H
#define DSMPL_CLI_DSM_H

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "curl_io.h"

namespace dsmpl_cli {

// What was seen of the Web API so far. Texts here hold no secret.
struct Observed {
    std::string api, method;  // of the last exchange
    long http = 0;            // its HTTP status, 0 when it failed
    int curl_code = 0;        // its CURLcode, 0 when it was answered
    long dsm_error = 0;       // its error.code when the answer was unsuccessful
    long shares = -1;         // total of the last list_share answer
    long pages = 0;           // list pages answered
    long entries = 0;         // entries in those pages, while counted
    long total = -1;          // total of the last list page
};

// The value of query parameter `key` in `url`, "" when absent (not decoded).
std::string query_param(std::string_view url, const char *key);

// False for a request that must never be sent twice: a task creation (it
// would queue the link twice) or a login with a one-time code (the code is
// spent once it is used). For CurlOptions::may_repeat.
bool may_repeat(const char *url);

// Reads each exchange of a run (CurlIo::on_exchange) for the facts above and
// keeps the session id of the last login until it is logged out.
class DsmWatch {
public:
    DsmWatch() = default;
    ~DsmWatch();
    DsmWatch(const DsmWatch &) = delete;
    DsmWatch &operator=(const DsmWatch &) = delete;

    void seen(const Exchange &x);
    // A copy of what was seen so far.
    Observed observed() const;
    // Count the entries of list pages (a scan of each page) from now on.
    void count_entries(bool on);
    // Called after each list page, outside any lock.
    std::function<void(const Observed &)> on_page;
    // The logout request of the session the last login made, "" when none is
    // open. It carries the session id: the caller wipes it.
    std::string logout_url() const;
    // Successful logins that sent a one-time code, and whether the last of
    // them got a trusted-device token (a NAS with Auth version 3, DSM 5,
    // hands out none).
    long code_logins() const;
    bool code_login_gave_token() const;

private:
    mutable std::mutex mu_;  // guards what follows
    Observed seen_;
    bool count_entries_ = false;
    std::string sid_;  // the session the last login made, until logged out
    // Earlier sessions still open when a later login (a connection check
    // with its own session) came; one of them is sid_ again after that
    // session's logout.
    std::vector<std::string> open_;
    std::string auth_url_, auth_version_;  // that login's URL up to '?', its version
    long code_logins_ = 0;
    bool code_token_ = false;
};

}  // namespace dsmpl_cli

#endif
