// cli_cmd_creds.cpp - what dsmpl keeps for a NAS, shown (status) and
// forgotten (logout). Neither sends anything.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli_commands.h"
#include "cli_context.h"
#include "cli_keyring.h"
#include "cli_pins.h"
#include "cli_session.h"
#include "cli_settings.h"
#include "cli_text.h"
#include "cli_util.h"

namespace dsmpl_cli {

namespace {

// Reports and removes the credentials kept on this computer for a NAS account. cmd_status works
// out the URL with run_url, reduces it to a key with nas_key, and looks up the device token and
// the pin under that key and the account. The profile's own account and password count only when
// its URL gives the same key. cmd_logout starts from the profile's values instead and clears the
// keyring password and the device token as two independent steps. A missing profile key reads as
// an empty string, so absent and empty are treated alike.
std::string value(const Context &cx, const char *key) {
    auto it = cx.profile.values.find(key);
    return it == cx.profile.values.end() ? std::string() : it->second;
}

// The NAS a run would talk to: flags, DSMPL_URL, else the profile's URL.
std::string run_url(const Context &cx) {
    SettingsInput in;
    in.url = cx.opt("--url");
    in.host = cx.opt("--host");
    in.port = cx.opt("--port");
    in.https = cx.has("--https");
    // The environment and then the profile are asked only when neither --url nor --host is given;
    // an empty DSMPL_URL counts as unset.
    if (!in.url && !in.host) {
        const char *e = getenv("DSMPL_URL");
        if (e && *e) in.url = e;
        else if (!value(cx, "url").empty()) in.url = value(cx, "url");
        else return "";
    }
    std::string probe, err;
    // Settings that cannot be built are reported like no URL at all, so status still prints its
    // rows.
    if (!build_settings(in, false, probe, err)) return "";
    const char *u = cx.lib.full_url(probe.c_str());
    return u ? u : "";
}

// An empty name leaves the nine-column label blank, which makes the line read as a continuation of
// the row above.
void row(const char *name, const std::string &v) { printf("%-9s %s\n", name, printable(v).c_str()); }

}  // namespace

int cmd_status(Context &cx, Session &) {
    if (!cx.args.pos.empty()) usage_error("status takes no arguments");
    std::string url = run_url(cx);
    // Stays empty without a URL; the token and pin lookups below test for that first.
    std::string key = url.empty() ? "" : nas_key(cx.lib, url);
    std::string purl = value(cx, "url");
    // Keys are compared, not URL texts, so two spellings that nas_key reduces to one key still
    // match.
    bool applies = !key.empty() && !purl.empty() && nas_key(cx.lib, purl) == key;
    std::string user = cx.opt("--user").value_or("");
    const char *eu = getenv("DSMPL_USER");
    if (user.empty() && eu && *eu) user = eu;
    // The profile's account comes last, and only for the profile's own NAS, so one NAS's account
    // is not shown for another.
    if (user.empty() && applies) user = value(cx, "user");
    row("profile", cx.profile.name + (cx.profile.found ? " (" + config_path() + ")" : " (not in " + config_path() + ")"));
    row("url", url.empty() ? "none (dsmpl login keeps one)" : url);
    if (!url.empty() && !purl.empty() && !applies)
        row("", "the profile is for " + purl + ": its account and password are not used here");
    row("account", user.empty() ? "none" : user);
    std::string cmd = applies ? value(cx, "password_command") : "";
    std::string pw;
    // The first source that is set wins: file option, environment, then the profile's command. The
    // row names the source, not the password.
    if (auto f = cx.opt("--password-file")) pw = "from " + *f + " (--password-file)";
    else if (have_environment_password()) pw = "from DSMPL_PASSWORD";
    else if (is_keyring_command(cmd)) pw = "from the keyring (secret-tool; dsmpl logout forgets it)";
    else if (!cmd.empty()) pw = "from password_command: " + cmd;
    else pw = "asked on the terminal at each run";
    row("password", pw);
    DeviceToken t;
    bool trusted = !key.empty() && !user.empty() && device_token_get(key, user, t);
    // The token was fetched only to learn whether it exists, so it is wiped before anything is
    // printed.
    wipe(t.token);
    row("device", trusted ? "trusted: a device token is kept, no 2-step code needed"
                          : "no device token kept (a 2-step account needs a code)");
    std::string pin;
    // Plain HTTP is tested first because there is no certificate to pin. After it the order is the
    // flag, the kept pin, the profile's pin, then the CA file or the system's CAs. Without a URL
    // and without any of these the row is left out.
    if (url.compare(0, 7, "http://") == 0) row("pin", "none: plain HTTP, no certificate (use https://)");
    else if (auto p = cx.opt("--pin-sha256")) row("pin", *p + " (--pin-sha256)");
    else if (!key.empty() && pin_get(key, pin)) row("pin", pin + " (kept in " + pins_path() + ")");
    else if (applies && !value(cx, "pin_sha256").empty()) row("pin", value(cx, "pin_sha256") + " (profile)");
    else if (auto c = cx.setting("--cacert", "cacert")) row("pin", "none: the certificate is checked against " + *c);
    else if (!url.empty()) row("pin", "none: the certificate is checked against the system's CAs");
    // A script can tell from the exit code that no NAS is configured.
    return url.empty() ? kExitFailure : 0;
}

int cmd_logout(Context &cx, Session &) {
    if (!cx.args.pos.empty()) usage_error("logout takes no arguments");
    // Only the profile says what to forget; --url and --user are not consulted here.
    std::string purl = value(cx, "url"), user = value(cx, "user");
    if (!cx.profile.found || purl.empty() || user.empty()) {
        fprintf(stderr, "dsmpl: logout: profile \"%s\" keeps no account (dsmpl login makes one)\n",
                printable(cx.profile.name).c_str());
        return kExitFailure;
    }
    std::string key = nas_key(cx.lib, purl), err;
    int rc = 0;
    bool any = false;
    std::string cmd = value(cx, "password_command");
    if (is_keyring_command(cmd)) {
        // The keyring is cleared before password_command is removed from the profile. If clearing
        // fails, the command stays, and a later logout can still find the entry through it.
        if (!keyring_clear(cmd, err)) {
            fprintf(stderr, "dsmpl: logout: the keyring did not clear the password: %s\n", printable(err).c_str());
            rc = kExitFailure;
        } else if (!remove_profile_keys(config_path(), cx.profile.name, {"password_command"}, err)) {
            fprintf(stderr, "dsmpl: logout: %s\n", printable(err).c_str());
            rc = kExitFailure;
        } else {
            printf("forgot the password of %s at %s (keyring)\n", printable(user).c_str(), printable(purl).c_str());
            any = true;
        }
    } else if (!cmd.empty()) {
        // A command that is not the keyring's was written by the user, so it is reported and left
        // in place.
        printf("left password_command as it is (%s): it is yours\n", printable(cmd).c_str());
    }
    // device_token_forget returning false with an empty err means nothing was kept, so text left
    // from the keyring step would be taken for a new failure.
    err.clear();
    // Runs even when the keyring step failed, so one failure does not keep the other credential in
    // place; rc remembers the failure.
    if (device_token_forget(key, user, err)) {
        printf("forgot the trusted-device token of %s at %s\n", printable(user).c_str(), printable(purl).c_str());
        any = true;
    } else if (!err.empty()) {
        fprintf(stderr, "dsmpl: logout: %s\n", printable(err).c_str());
        rc = kExitFailure;
    }
    // Printed only when nothing was forgotten and nothing failed.
    if (!any && rc == 0) printf("nothing was kept for %s at %s\n", printable(user).c_str(), printable(purl).c_str());
    return rc;
}

}  // namespace dsmpl_cli
