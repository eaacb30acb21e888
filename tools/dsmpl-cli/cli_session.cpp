// cli_session.cpp - a run's session with the NAS.
#include "cli_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cli_commands.h"
#include "cli_explain.h"
#include "cli_pins.h"
#include "cli_text.h"
#include "cli_trust.h"
#include "cli_util.h"

namespace dsmpl_cli {

namespace {

// Carries one run's traffic with the NAS from choosing the address to logging out. connect() must
// come first: it settles the URL, account, kept token and pin, builds the settings and hands the
// library a transport. call() then runs operations, asks for a 2-step code when the NAS wants one,
// trades a used code for a device token and sends failures to report(). finish() logs out at a
// normal end, bounded_logout() on a signal. Password, code and token are shared members, so
// settings_ has to be rebuilt whenever the code or token changes; the destructor wipes them.
void strip_spaces(std::string &code) { code.erase(std::remove(code.begin(), code.end(), ' '), code.end()); }

// Filled by take_otp_from_environment, read by identify() when --otp is absent, and wiped by the
// session's destructor.
std::string g_env_otp;

// One line of stdin, for --otp -.
std::string read_stdin_line() {
    std::string line;
    // Reads one byte at a time so that nothing after the line break is taken from stdin.
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line += c;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

void take_otp_from_environment() {
    const char *env = getenv("DSMPL_OTP");
    if (env && *env) {
        g_env_otp = env;
        // Copied first, then overwritten in place, because unsetenv only removes the entry and
        // leaves its text in memory. With the variable gone, child processes do not inherit the
        // code either.
        explicit_bzero(const_cast<char *>(env), strlen(env));
    }
    unsetenv("DSMPL_OTP");
}

Session::~Session() {
    // The handler set in connect() holds a pointer to this object, so it is taken out before
    // anything else is torn down.
    on_signal_logout({});
    wipe(settings_);
    wipe(password_);
    wipe(otp_);
    wipe(device_.token);
    wipe(check_doc_);
    wipe(op_doc_);
    wipe(g_env_otp);
}

int Session::rebuild_settings() {
    std::string err;
    // A kept device token wins over a code: a code given again (a command
    // repeated from the shell's history) has been spent already.
    in_.otp = device_.token.empty() ? otp_ : "";
    // Only the address is stored, so password_ has to live as long as in_ does.
    in_.known_password = &password_;
    in_.device_id = device_.token;
    // call() reads this to tell a token the NAS refused from a login that had none.
    token_sent_ = !in_.device_id.empty();
    wipe(settings_);
    if (!build_settings(in_, true, settings_, err)) {
        fprintf(stderr, "dsmpl: %s\n", printable(err).c_str());
        return kExitUsage;
    }
    return 0;
}

int Session::identify() {
    const std::map<std::string, std::string> &pv = cx_.profile.values;
    auto profile = [&](const char *k) {
        auto it = pv.find(k);
        return it == pv.end() ? std::string() : it->second;
    };
    in_.file = cx_.opt("--settings").value_or("");
    in_.url = cx_.opt("--url");
    in_.host = cx_.opt("--host");
    in_.port = cx_.opt("--port");
    in_.https = cx_.has("--https");
    in_.user = cx_.opt("--user");
    // With a settings file, the address and account from the environment and the profile are
    // ignored, so that they cannot mix with those in the file.
    if (in_.file.empty()) {
        const char *eu = getenv("DSMPL_URL");
        // --url or --host wins over DSMPL_URL, and that over the profile's url.
        if (!in_.url && !in_.host) {
            if (eu && *eu) in_.url = eu;
            else if (!profile("url").empty()) in_.url = profile("url");
        }
        const char *us = getenv("DSMPL_USER");
        if (!in_.user && us && *us) in_.user = us;
    }
    if (in_.file.empty() && !in_.url && !in_.host)
        usage_error("no NAS given: use --url URL, DSMPL_URL, a profile (dsmpl login) or --settings FILE");
    in_.password_file = cx_.opt("--password-file").value_or("");
    otp_ = cx_.opt("--otp").value_or(g_env_otp);
    if (otp_ == "-") {
        otp_ = read_stdin_line();
        if (otp_.empty()) usage_error("--otp - read no code from stdin");
    }
    // Codes are often typed in groups: "123 456" becomes "123456".
    strip_spaces(otp_);
    // The zeroed array and the size less one keep the name terminated even if gethostname cuts it
    // off.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    in_.device_name = std::string("dsmpl on ") + (host[0] ? host : "this computer");
    std::string err, probe;
    // Built a first time only to learn the normalised URL, which decides whether the profile's
    // account may be used at all.
    if (!build_settings(in_, false, probe, err)) {
        fprintf(stderr, "dsmpl: %s\n", printable(err).c_str());
        return kExitUsage;
    }
    const char *u = cx_.lib.full_url(probe.c_str());
    url_ = u ? u : "";
    key_ = url_.empty() ? "" : nas_key(cx_.lib, url_);
    // A profile's account and password belong to the profile's NAS.
    std::string purl = profile("url");
    // Compares keys, so a different spelling of the same address still matches. A profile without
    // a url, or an address without a key, never applies.
    profile_applies_ = !purl.empty() && !key_.empty() && nas_key(cx_.lib, purl) == key_;
    bool withheld = false;
    if (!in_.user && in_.file.empty() && !profile("user").empty()) {
        if (profile_applies_) in_.user = profile("user");
        else withheld = true;
    }
    // The command is withheld like the account: it would otherwise produce this NAS's password for
    // another one.
    if (profile_applies_) in_.password_command = profile("password_command");
    else withheld = withheld || !profile("password_command").empty();
    if (withheld) {
        if (purl.empty())
            fprintf(stderr, "dsmpl: profile \"%s\" names no url, so its account and password are used for no NAS "
                            "(add url = ... to it)\n", printable(cx_.profile.name).c_str());
        else
            fprintf(stderr, "dsmpl: profile \"%s\" is for %s: its account and password are not used for %s\n",
                    printable(cx_.profile.name).c_str(), printable(purl).c_str(), printable(url_).c_str());
        if (!build_settings(in_, false, probe, err)) return kExitUsage;
        // Only when the settings name no account by any other way is one asked for; without a
        // terminal that is a usage error.
        if (member(probe, "UserName").empty()) {
            std::string account;
            if (!have_terminal() || !prompt_line("Account at " + printable(url_) + ": ", account) || account.empty())
                usage_error("give the account for " + printable(url_) + " with --user NAME");
            in_.user = account;
        }
    }
    // Built again because the account may have been filled in since the first time, and user_ is
    // part of the key of the device token.
    if (!build_settings(in_, false, probe, err)) {
        fprintf(stderr, "dsmpl: %s\n", printable(err).c_str());
        return kExitUsage;
    }
    user_ = member(probe, "UserName");
    // With this option no token is loaded, so the run logs in as an unknown device. A filled ferr
    // means the removal failed; both empty and false mean that there was none.
    if (cx_.has("--forget-device")) {
        std::string ferr;
        bool gone = device_token_forget(key_, user_, ferr);
        if (!ferr.empty()) fprintf(stderr, "dsmpl: %s\n", printable(ferr).c_str());
        else if (gone)
            fprintf(stderr, "dsmpl: forgot the trusted-device token of %s at %s\n", printable(user_).c_str(),
                    printable(url_).c_str());
    } else if (!key_.empty() && device_token_get(key_, user_, device_)) {
        device_kept_ = true;
        // The token is sent under the name it was stored with, even if the computer has been
        // renamed since.
        if (!device_.name.empty()) in_.device_name = device_.name;
    }
    return 0;
}

// The pin of this run's NAS from the pins file; a pin an older dsmpl kept in
// the profile moves there (it belongs to the profile's URL).
std::string Session::kept_pin() {
    std::string pin, err;
    bool have = !key_.empty() && pin_get(key_, pin);
    auto it = cx_.profile.values.find("pin_sha256");
    // Without a usable pin in the profile, the answer is the one from the pins file, or "" when it
    // has none.
    if (it == cx_.profile.values.end() || it->second.empty() || !profile_applies_) return pin;
    std::string legacy = it->second;
    if (!valid_pin(legacy))
        usage_error("profile \"" + cx_.profile.name + "\": pin_sha256 is not a pin (sha256//BASE64)");
    if (have && pin != legacy) return pin;  // the pins file is newer
    // If the pin cannot be moved it still guards this run, and the profile keeps it for the next
    // one.
    if (!have && !pin_put(key_, legacy, err)) return legacy;
    // The profile's copy goes only after the pins file holds the pin, so a failure in between
    // never loses it. The message is for a real move, not for removing a duplicate.
    if (remove_profile_keys(config_path(), cx_.profile.name, {"pin_sha256"}, err) && !have)
        fprintf(stderr, "dsmpl: moved the pin of %s from profile \"%s\" to %s\n", printable(url_).c_str(),
                printable(cx_.profile.name).c_str(), pins_path().c_str());
    return legacy;
}

int Session::connect() {
    if (int e = identify()) return e;
    CurlOptions o;
    o.cacert = cx_.setting("--cacert", "cacert").value_or("");
    // A pin from the command line replaces the kept one for this run and is not stored.
    if (auto p = cx_.opt("--pin-sha256")) {
        if (!valid_pin(*p))
            usage_error("--pin-sha256 needs sha256//BASE64, the 44 characters after sha256// that dsmpl trust "
                        "shows (several separated by ';')");
        o.pin = *p;
    } else {
        o.pin = kept_pin();
    }
    o.insecure = cx_.has("--insecure");
    o.verbose = cx_.has("--verbose");
    o.redact = cx_.lib.redact;
    o.connect_timeout_ms = cx_.seconds_ms("--connect-timeout", "connect_timeout", 10000);
    o.timeout_ms = cx_.seconds_ms("--timeout", "timeout", 60000);
    // Rounds up to whole seconds: 1500 ms gives 2499 / 1000 = 2, and 60000 ms stays 60. Plain
    // division would turn 500 ms into 0.
    o.stall_s = (cx_.seconds_ms("--stall-timeout", "stall_timeout", 60000) + 999) / 1000;
    std::string retry = cx_.setting("--retry", "retry").value_or("2");
    // Two digits at most, checked before the conversion, so std::stoi can neither throw nor
    // overflow.
    if (retry.empty() || retry.size() > 2 || retry.find_first_not_of("0123456789") != std::string::npos)
        usage_error("--retry needs a count from 0 to 99");
    o.retries = std::stoi(retry);
    o.may_repeat = may_repeat;
    // At first contact the certificate is looked at before the password is asked for.
    if (url_.compare(0, 8, "https://") == 0 && o.pin.empty() && o.cacert.empty() && !o.insecure &&
        password_from_prompt(in_)) {
        int cc = curl_check_handshake(o, url_);
        // Other handshake errors are passed over here; the first real request meets them again and
        // reports them.
        if (is_certificate_failure(cc)) {
            Observed seen;
            seen.curl_code = cc;
            return certificate_report(cx_, o, url_, seen, "");
        }
    }
    // Comes after the look at the certificate because building the full settings may ask for the
    // password.
    if (int e = rebuild_settings()) return e;
    if (url_.compare(0, 7, "http://") == 0 && settings_.find("\"Password\"") != std::string::npos &&
        !cx_.has("--quiet"))
        fprintf(stderr, "dsmpl: warning: the password travels unencrypted to %s; use https:// "
                        "(the NAS's HTTPS port is 5001)\n", printable(url_).c_str());
    if (o.insecure)
        fprintf(stderr, "dsmpl: warning: --insecure: the server certificate is not checked, so "
                        "anyone on the way can read the password and the session\n");
    io_ = std::make_unique<CurlIo>(o);
    // watch_ learns about logins, codes and the logout address only from these exchanges, so the
    // hook is in place before the library gets the transport.
    io_->on_exchange = [this](const Exchange &x) { watch_.seen(x); };
    // The library sees only the gate's table, which wraps that of io_; io_ must stay alive as long
    // as the library may call it.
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
    // Without this, failed() could print the document of an earlier call as if it belonged to this
    // one.
    buf_[0] = '\0';
    // Set before the call, because a code may be spent even when the operation fails afterwards.
    if (!in_.otp.empty()) code_sent_ = true;
    int rc = op(buf_.data(), static_cast<int>(buf_.size()));
    if (rc == RTPLG_E_BUFFER && *cx_.lib.result_json()) rc = RTPLG_OK;  // larger than 1 MiB
    if (rc == RTPLG_OK) {
        const char *slot = cx_.lib.result_json();
        // The view points into buf_ or the library's result and is good only until the next call;
        // whoever needs it longer must copy it.
        doc = *slot ? slot : buf_.data();
    }
    return rc;
}

bool Session::two_step_asked() const {
    // Two signs are accepted: error 403 on the login request as seen by the transport, or the
    // library's own message, for cases where the last exchange was a different one.
    Observed seen = watch_.observed();
    if (seen.api == "SYNO.API.Auth" && seen.method == "login" && seen.dsm_error == 403) return true;
    const char *m = cx_.lib.last_error();
    return m && strstr(m, "2FA required");
}

// True means that the NAS gave a token, not that it was stored. When storing fails the token still
// serves this run.
bool Session::keep_device_token(std::string_view check_doc) {
    std::string token = member(check_doc, "DeviceId");
    if (token.empty()) return false;
    std::string err;
    DeviceToken t{token, in_.device_name};
    if (device_token_put(key_, user_, t, err)) {
        device_kept_ = true;
    } else {
        fprintf(stderr, "dsmpl: the NAS trusts this computer now, but its device token could not be kept (%s): "
                        "the next run needs a 2-step code again\n", printable(err).c_str());
        token_lost_ = true;
    }
    wipe(device_.token);
    device_ = t;
    wipe(token);
    wipe(t.token);
    return true;
}

// After an operation that logged in with a one-time code: the device token.
// A check's own document carries it; after any other operation the
// connection check hands out the token the library remembers from that
// login, sending the token, never the spent code. A NAS that gave no token
// is not asked.
void Session::after_code(bool check, std::string_view &doc) {
    // Once a run: the later operations of a run of many ride on the same login.
    if (code_traded_ || watch_.code_logins() == 0) return;
    // Marked before the attempt, so a failed exchange is not repeated by the next operation.
    code_traded_ = true;
    bool kept;
    if (check) {
        kept = keep_device_token(doc);
    } else if (watch_.code_login_gave_token()) {
        wipe(op_doc_);
        // The validation below reuses the buffer that doc points into, so the operation's result
        // is copied out and doc is turned to the copy.
        op_doc_.assign(doc.data(), doc.size());
        doc = op_doc_;
        std::string_view vdoc;
        int rc = call_raw([&](char *o, int n) { return cx_.lib.validate(settings(), o, n); }, vdoc);
        kept = rc == RTPLG_OK && keep_device_token(vdoc);
        if (rc != RTPLG_OK) {
            fprintf(stderr, "dsmpl: the NAS gave a trusted-device token, but it could not be fetched (%s): "
                            "the next run needs a 2-step code again\n", printable(cx_.lib.last_error()).c_str());
            token_lost_ = true;
            return;
        }
    } else {
        kept = false;
    }
    if (!kept) {
        fprintf(stderr, "dsmpl: the NAS at %s hands out no trusted-device token (an older DSM): it needs a "
                        "fresh 2-step code on every run\n", printable(url_).c_str());
        return;
    }
    // The code is spent and device_ now holds the token, so the rebuilt settings log in with the
    // token from here on.
    wipe(otp_);
    rebuild_settings();
}

int Session::call(const Op &op, std::string_view &doc, const std::function<std::string()> &describe,
                  const std::function<bool(int)> &quiet) {
    bool check = cx_.command->check;
    // Remembered before the call, since the settings can change on the way.
    bool with_code = !in_.otp.empty();
    int rc = call_raw(op, doc);
    if (rc == RTPLG_E_AUTH && two_step_asked()) {
        std::string err;
        if (token_sent_) {
            // The NAS no longer trusts this device.
            device_token_forget(key_, user_, err);
            // With the token gone, rebuild_settings() puts otp_ into the settings again; while a
            // token is present the code is held back.
            wipe(device_.token);
            device_kept_ = false;
        }
        // A code goes out once: one that was sent already is never sent again.
        if (!code_sent_) {
            std::string code;
            // The prompt appears only when no code came from --otp or the environment and a
            // terminal is there to ask at.
            if (otp_.empty() && have_terminal() && prompt_secret("2-step code: ", code)) {
                otp_ = code;
                strip_spaces(otp_);
                wipe(code);
            }
            if (!otp_.empty()) {
                // The operation is run once more with the code. A second refusal falls through to
                // the normal failure path.
                if (int e = rebuild_settings()) return e;
                with_code = true;
                rc = call_raw(op, doc);
            }
        }
    }
    // A status the caller accepts is returned as the library's own code without a message, unlike
    // the exit status from failed().
    if (rc != RTPLG_OK && quiet && quiet(rc)) return rc;
    if (rc != RTPLG_OK) return failed(rc, describe);
    if (with_code) {
        after_code(check, doc);
    } else if (check) {
        // A NAS may hand out a new token at a token login: the newest is kept.
        std::string t = member(doc, "DeviceId");
        if (!t.empty() && t != device_.token) keep_device_token(doc);
        wipe(t);
    }
    if (check) {
        wipe(check_doc_);
        // The token is taken out before the caller sees the document, so it cannot end up in the
        // output. doc then views a member that lasts until the next check.
        check_doc_ = without_member(doc, "DeviceId");
        doc = check_doc_;
    }
    return 0;
}

int Session::failed(int rc, const std::function<std::string()> &describe) {
    // In JSON mode a document the library wrote despite the failure still goes to stdout; the
    // explanation goes to stderr.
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
    // Before the transport exists the defaults of connect() stand in: 60 and 10 seconds.
    f.timeout_s = io_ ? io_->options().timeout_ms / 1000.0 : 60;
    f.connect_timeout_s = io_ ? io_->options().connect_timeout_ms / 1000.0 : 10;
    f.seen = watch_.observed();
    f.token_sent = token_sent_;
    // Certificate failures leave here for a report of their own, made with the options the
    // connection used.
    if (is_certificate_failure(f.seen.curl_code)) return certificate_report(cx_, io_->options(), url_, f.seen, f.message);
    std::string words = explain(f);
    words = printable(words);
    if (cx_.has("--verbose"))
        fprintf(stderr, "dsmpl: %s: %s [%s: %s]\n", f.command.c_str(), words.c_str(), status_name(rc),
                f.message.empty() ? status_text(rc) : printable(f.message).c_str());
    else
        fprintf(stderr, "dsmpl: %s: %s\n", f.command.c_str(), words.c_str());
    return exit_code(rc);
}

void Session::finish() {
    // Without a transport there was no login. Otherwise the session stays open when either the run
    // or the user asked for that.
    if (!io_ || keep_session_ || cx_.has("--keep-session")) return;
    std::string url = watch_.logout_url();
    // The claim comes last, so it is made only when there is a session to end.
    if (url.empty() || !claim_logout()) return;
    io_->get(url.c_str());
    wipe(url);
}

void Session::bounded_logout() {
    std::string url = watch_.logout_url();
    if (url.empty()) return;
    CurlOptions o = io_->options();
    // The limits keep an interrupted run from hanging: at most 2 seconds to connect, 3 in all and
    // no second try. A shorter connect limit of the user stays.
    o.connect_timeout_ms = std::min(o.connect_timeout_ms, 2000L);
    o.timeout_ms = 3000;
    o.retries = 0;
    o.verbose = false;
    // A transport of its own, because the signal may have come while io_ was in the middle of a
    // request.
    CurlIo bounded(o);
    bounded.get(url.c_str());
    wipe(url);
}

}  // namespace dsmpl_cli
