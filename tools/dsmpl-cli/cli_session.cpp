// cli_session.cpp - a run's session with the NAS.
#include "cli_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_commands.h"
#include "cli_explain.h"
#include "cli_trust.h"
#include "cli_util.h"

namespace dsmpl_cli {

namespace {

void strip_spaces(std::string &code) { code.erase(std::remove(code.begin(), code.end(), ' '), code.end()); }

}  // namespace

Session::~Session() {
    on_signal_logout({});
    wipe(settings_);
    wipe(password_);
    wipe(otp_);
    wipe(device_.token);
    wipe(check_doc_);
}

int Session::rebuild_settings() {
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

int Session::identify() {
    in_.file = cx_.opt("--settings").value_or("");
    in_.url = cx_.opt("--url");
    in_.host = cx_.opt("--host");
    in_.port = cx_.opt("--port");
    in_.https = cx_.has("--https");
    in_.user = cx_.opt("--user");
    if (in_.file.empty()) {
        const char *eu = getenv("DSMPL_URL");
        if (!in_.url && !in_.host) in_.url = eu && *eu ? std::optional<std::string>(eu) : cx_.setting("--url", "url");
        const char *us = getenv("DSMPL_USER");
        if (!in_.user) in_.user = us && *us ? std::optional<std::string>(us) : cx_.setting("--user", "user");
    }
    if (in_.file.empty() && !in_.url && !in_.host)
        usage_error("no NAS given: use --url URL, DSMPL_URL, a profile (dsmpl login) or --settings FILE");
    in_.password_file = cx_.opt("--password-file").value_or("");
    in_.password_command =
        cx_.profile.values.count("password_command") ? cx_.profile.values["password_command"] : "";
    otp_ = cx_.opt("--otp").value_or("");
    strip_spaces(otp_);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    in_.device_name = std::string("dsmpl on ") + (host[0] ? host : "this computer");
    std::string err, probe;
    // The key of the device token: the normalised URL and the account.
    if (!build_settings(in_, false, probe, err)) {
        fprintf(stderr, "dsmpl: %s\n", err.c_str());
        return kExitUsage;
    }
    const char *u = cx_.lib.full_url(probe.c_str());
    url_ = u ? u : "";
    user_ = member(probe, "UserName");
    if (cx_.has("--forget-device")) {
        std::string ferr;
        bool gone = device_token_forget(url_, user_, ferr);
        if (!ferr.empty()) fprintf(stderr, "dsmpl: %s\n", ferr.c_str());
        else if (gone) fprintf(stderr, "dsmpl: forgot the trusted-device token of %s at %s\n", user_.c_str(), url_.c_str());
    } else if (otp_.empty() && !url_.empty()) {
        if (device_token_get(url_, user_, device_)) in_.device_name = device_.name.empty() ? in_.device_name : device_.name;
    }
    return 0;
}

int Session::connect() {
    if (int e = identify()) return e;
    if (int e = rebuild_settings()) return e;
    if (url_.compare(0, 7, "http://") == 0 && settings_.find("\"Password\"") != std::string::npos &&
        !cx_.has("--quiet"))
        fprintf(stderr, "dsmpl: warning: the password travels unencrypted to %s; use https:// "
                        "(the NAS's HTTPS port is 5001)\n", url_.c_str());
    CurlOptions o;
    o.cacert = cx_.setting("--cacert", "cacert").value_or("");
    o.pin = cx_.setting("--pin-sha256", "pin_sha256").value_or("");
    o.insecure = cx_.has("--insecure");
    o.verbose = cx_.has("--verbose");
    o.redact = cx_.lib.redact;
    o.connect_timeout_ms = cx_.seconds_ms("--connect-timeout", "connect_timeout", 10000);
    o.timeout_ms = cx_.seconds_ms("--timeout", "timeout", 60000);
    std::string retry = cx_.setting("--retry", "retry").value_or("2");
    if (retry.empty() || retry.size() > 2 || retry.find_first_not_of("0123456789") != std::string::npos)
        usage_error("--retry needs a count from 0 to 99");
    o.retries = std::stoi(retry);
    o.may_repeat = may_repeat;
    if (o.insecure)
        fprintf(stderr, "dsmpl: warning: --insecure: the server certificate is not checked, so "
                        "anyone on the way can read the password and the session\n");
    io_ = std::make_unique<CurlIo>(o);
    io_->on_exchange = [this](const Exchange &x) { watch_.seen(x); };
    gate_.wrap(io_->table());
    if (!cx_.has("--keep-session")) on_signal_logout([this] { bounded_logout(); });
    int rc = cx_.lib.set_io(gate_.table());
    if (rc != RTPLG_OK) {
        fprintf(stderr, "dsmpl: the library refused the transport (%s)\n", status_name(rc));
        return exit_code(rc);
    }
    return 0;
}

int Session::call_raw(const Op &op, std::string_view &doc) {
    buf_[0] = '\0';
    int rc = op(buf_.data(), static_cast<int>(buf_.size()));
    if (rc == RTPLG_E_BUFFER && *cx_.lib.result_json()) rc = RTPLG_OK;  // larger than 1 MiB
    if (rc == RTPLG_OK) {
        const char *slot = cx_.lib.result_json();
        doc = *slot ? slot : buf_.data();
    }
    return rc;
}

bool Session::two_step_asked() const {
    Observed seen = watch_.observed();
    if (seen.api == "SYNO.API.Auth" && seen.method == "login" && seen.dsm_error == 403) return true;
    const char *m = cx_.lib.last_error();
    return m && strstr(m, "2FA required");
}

bool Session::keep_device_token(std::string_view check_doc) {
    std::string token = member(check_doc, "DeviceId");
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
int Session::trade_code_for_token() {
    std::string_view doc;
    int rc = call_raw([&](char *o, int n) { return cx_.lib.validate(settings(), o, n); }, doc);
    if (rc != RTPLG_OK) return rc;
    if (keep_device_token(doc)) {
        wipe(otp_);
        if (rebuild_settings() != 0) return RTPLG_E_CONFIG;
    }
    return RTPLG_OK;
}

int Session::call(const Op &op, std::string_view &doc, const std::function<std::string()> &describe,
                  const std::function<bool(int)> &quiet) {
    int rc = RTPLG_OK;
    bool check = cx_.command->check;
    if (!otp_.empty() && !check) rc = trade_code_for_token();
    if (rc == RTPLG_OK) rc = call_raw(op, doc);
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
            strip_spaces(otp_);
            wipe(code);
            if (int e = rebuild_settings()) return e;
            rc = check ? RTPLG_OK : trade_code_for_token();
            if (rc == RTPLG_OK) rc = call_raw(op, doc);
        }
    }
    if (rc != RTPLG_OK && quiet && quiet(rc)) return rc;
    if (rc != RTPLG_OK) return failed(rc, describe);
    if (check) {
        if (keep_device_token(doc)) wipe(otp_);
        wipe(check_doc_);
        check_doc_ = without_member(doc, "DeviceId");
        doc = check_doc_;
    }
    return 0;
}

int Session::failed(int rc, const std::function<std::string()> &describe) {
    if (cx_.view.mode == ItemsView::json && buf_[0]) printf("%s\n", buf_.data());
    if (rc == RTPLG_E_NOTFOUND && describe) {
        // The lookup overwrites the slots and what the transport saw.
        std::string message = cx_.lib.last_error();
        std::string what = describe();
        if (cx_.has("--verbose")) what += " (" + message + ")";
        return report(rc, what);
    }
    return report(rc, "");
}

int Session::report(int rc, const std::string &subject) {
    Failure f;
    f.command = cx_.args.command;
    f.status = rc;
    const char *m = cx_.lib.last_error();
    f.message = m ? m : "";
    f.url = url_;
    f.user = user_;
    f.subject = subject;
    f.timeout_s = io_ ? io_->options().timeout_ms / 1000.0 : 60;
    f.connect_timeout_s = io_ ? io_->options().connect_timeout_ms / 1000.0 : 10;
    f.seen = watch_.observed();
    f.token_sent = token_sent_;
    if (is_certificate_failure(f.seen.curl_code)) return certificate_report(cx_, io_->options(), url_, f.seen, f.message);
    std::string words = explain(f);
    if (cx_.has("--verbose"))
        fprintf(stderr, "dsmpl: %s: %s [%s: %s]\n", f.command.c_str(), words.c_str(), status_name(rc),
                f.message.empty() ? status_text(rc) : f.message.c_str());
    else
        fprintf(stderr, "dsmpl: %s: %s\n", f.command.c_str(), words.c_str());
    return exit_code(rc);
}

void Session::finish() {
    if (!io_ || keep_session_ || cx_.has("--keep-session")) return;
    std::string url = watch_.logout_url();
    if (url.empty() || !claim_logout()) return;
    io_->get(url.c_str());
    wipe(url);
}

void Session::bounded_logout() {
    std::string url = watch_.logout_url();
    if (url.empty()) return;
    CurlOptions o = io_->options();
    o.connect_timeout_ms = std::min(o.connect_timeout_ms, 2000L);
    o.timeout_ms = 3000;
    o.retries = 0;
    o.verbose = false;
    CurlIo bounded(o);
    bounded.get(url.c_str());
    wipe(url);
}

}  // namespace dsmpl_cli
