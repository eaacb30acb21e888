// cli_session.h - the NAS side of a run: the settings document, the
// transport and what the Web API said through it, the library's operations
// with the 2-step code and the trusted-device token, failures in words, and
// the logout at the end.
#ifndef DSMPL_CLI_SESSION_H
#define DSMPL_CLI_SESSION_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli_context.h"
#include "cli_dsm.h"
#include "cli_profile.h"
#include "cli_settings.h"
#include "cli_signals.h"
#include "curl_io.h"

namespace dsmpl_cli {

// Reads DSMPL_OTP once and removes it from the environment, so that no child
// process (password_command) inherits it. Call first thing in main.
void take_otp_from_environment();

class Session {
public:
    explicit Session(Context &cx) : cx_(cx) {}
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // The address and account of this run, and the device token kept for
    // them (dropped first with --forget-device).
    int identify();
    // identify(), the settings with the password, and the transport.
    int connect();

    // A library operation writing into `out` of `size` bytes.
    using Op = std::function<int(char *out, int size)>;
    // Runs `op`: its status, and on success its document in `doc`, which
    // stays valid until this thread's next library call (the library's
    // result slot, or the buffer when the slot is empty).
    int call_raw(const Op &op, std::string_view &doc);
    // Runs `op` as a command does: a NAS that asks for a 2-step code gets
    // one from the terminal, once, and a code is traded for a device token.
    // 0 with the document; otherwise the failure is reported and its exit
    // status returned. `describe` words a missing folder or file.
    // A failure for which `quiet` says true is not reported: its (negative)
    // status is returned instead.
    int call(const Op &op, std::string_view &doc, const std::function<std::string()> &describe = {},
             const std::function<bool(int)> &quiet = {});
    // After a failed operation: --json prints the library's error document;
    // the failure in words on stderr. The exit status.
    int failed(int rc, const std::function<std::string()> &describe = {});
    int report(int rc, const std::string &subject);
    // Logs out the session the run opened, unless it must live on.
    void finish();
    // The output needs the session (a stream URL for a player).
    void keep_session() { keep_session_ = true; }
    // No request of the library is sent from now on (the reader of the
    // output has gone); the logout at the end still is.
    void stop_requests() { gate_.close(); }
    bool stopped() const { return gate_.closed(); }

    // A trusted-device token came but could not be kept: the run fails.
    bool token_lost() const { return token_lost_; }
    // The profile's URL is this run's NAS, so its account and password
    // command apply.
    bool profile_applies() const { return profile_applies_; }
    // The URL as a key of the pins and devices files (cli_pins.h).
    const std::string &key() const { return key_; }
    // The password the run used ("" before connect()); for `login` to keep.
    const std::string &password() const { return password_; }

    const char *settings() const { return settings_.c_str(); }
    const std::string &url() const { return url_; }
    const std::string &user() const { return user_; }
    bool trusted_device() const { return device_kept_; }
    const CurlOptions &options() const { return io_->options(); }
    DsmWatch &watch() { return watch_; }

private:
    Context &cx_;
    SettingsInput in_;
    std::string settings_;
    std::string url_, user_;  // normalised base URL and account of the settings
    std::string key_;         // url_ with the host in lower case
    std::string otp_;
    std::string password_;  // as found for the first settings document
    DeviceToken device_;
    bool token_sent_ = false;   // the settings carry the device token
    bool code_sent_ = false;    // a call of this run carried the one-time code
    bool device_kept_ = false;  // a token is in the devices file for the account
    bool token_lost_ = false;
    bool code_traded_ = false;  // after_code ran for the login with the code
    bool profile_applies_ = false;
    std::string op_doc_;        // an operation's document kept across the token fetch
    bool keep_session_ = false;
    std::string check_doc_;  // the connection check's document without its token
    DsmWatch watch_;          // outlives io_, which reports to it
    std::unique_ptr<CurlIo> io_;
    Gate gate_;  // what the library gets: io_ until closed
    std::vector<char> buf_ = std::vector<char>(1 << 20);

    int rebuild_settings();
    bool two_step_asked() const;
    bool keep_device_token(std::string_view check_doc);
    void after_code(bool check, std::string_view &doc);
    std::string kept_pin();
    // The logout made on a signal: one request, a few seconds at most.
    void bounded_logout();
};

}  // namespace dsmpl_cli

#endif
