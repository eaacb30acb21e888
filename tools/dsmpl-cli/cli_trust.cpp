// cli_trust.cpp - certificates and pins.
#include "cli_trust.h"

#include <cctype>
#include <utility>
#include <vector>

#include "cli_commands.h"
#include "cli_explain.h"
#include "cli_pins.h"
#include "cli_play.h"
#include "cli_text.h"
#include "cli_settings.h"
#include "cli_util.h"

namespace dsmpl_cli {

namespace {

// The time-outs of the connection options, without the TLS choices.
CurlOptions probe_options(const Context &cx) {
    CurlOptions o;
    o.connect_timeout_ms = cx.seconds_ms("--connect-timeout", "connect_timeout", 10000);
    o.timeout_ms = cx.seconds_ms("--timeout", "timeout", 60000);
    return o;
}

// Only these three spellings agree. An empty line, "Yes" or "YES" counts as no, in keeping with
// the [y/N] of the prompts.
bool yes(const std::string &answer) { return answer == "y" || answer == "Y" || answer == "yes"; }

// The host of `url`, without brackets and port.
std::string host_of(const std::string &url) {
    // The scheme goes first, then the path, then brackets or port. Brackets are looked at before
    // the colon because an IPv6 address has colons of its own: "[fe80::1]:5001" gives "fe80::1",
    // while "nas.local:5001" gives "nas.local".
    size_t s = url.find("://");
    std::string h = url.substr(s == std::string::npos ? 0 : s + 3);
    h = h.substr(0, h.find('/'));
    if (!h.empty() && h[0] == '[') return h.substr(1, h.find(']') - 1);
    return h.substr(0, h.find(':'));
}

// True when the certificate is for `host` (a name compared without letter
// case, "*." covering one label).
bool names_host(const CertInfo &ci, const std::string &host) {
    auto lower = [](std::string v) {
        for (auto &c : v) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return v;
    };
    std::string h = lower(host);
    for (const auto &n : ci.names) {
        std::string l = lower(n);
        if (l == h) return true;
        // Compares the host from its first dot on with the pattern less its star. For
        // "*.home.lan", "nas.home.lan" leaves ".home.lan" and matches; "a.nas.home.lan" leaves
        // ".nas.home.lan" and does not. A host without a dot matches no wildcard.
        if (l.compare(0, 2, "*.") == 0 && h.find('.') != std::string::npos && h.substr(h.find('.')) == l.substr(1))
            return true;
    }
    return false;
}

std::string name_list(const CertInfo &ci) {
    std::string out;
    // Three names a, b and c come out as "a, b or c", and a single one stands alone.
    for (size_t i = 0; i < ci.names.size(); ++i) out += (i ? (i + 1 == ci.names.size() ? " or " : ", ") : "") + ci.names[i];
    return out;
}

}  // namespace

void print_certificate(FILE *out, const CertInfo &ci) {
    // "(self-signed)" rests on subject and issuer being the same text; the signature itself is not
    // checked here. The texts from the certificate pass through printable, while the pin is base64
    // made by this program.
    fprintf(out, "  subject  %s\n  issuer   %s%s\n  valid    %s to %s\n  pin      %s\n", printable(ci.subject).c_str(),
            printable(ci.issuer).c_str(), ci.subject == ci.issuer ? " (self-signed)" : "",
            printable(ci.not_before).c_str(), printable(ci.not_after).c_str(), ci.pin.c_str());
}

// The cases are tried in a fixed order: a pin mismatch, a certificate for another name, one not
// signed by the given --cacert, and last one the system does not know. The first that fits picks
// the message and the advice, and each path returns the same network exit code.
int certificate_report(const Context &cx, const CurlOptions &o, const std::string &url, const Observed &seen,
                       const std::string &why) {
    CertInfo ci;
    // Makes a connection of its own to fetch the certificate. The report goes on without it when
    // that fails, but then ends after the reason, as there is no pin to offer.
    bool have = curl_probe_certificate(o, url, ci);
    bool pin_mismatch = seen.curl_code == 90;
    std::string host = host_of(url);
    // The name is blamed only when a --cacert was given. Without one, a self-signed certificate
    // already fails for want of a trusted issuer, whatever names it carries.
    bool other_name = have && !o.cacert.empty() && !ci.names.empty() && !names_host(ci, host);
    const char *cmd = cx.args.command.c_str();
    if (pin_mismatch)
        fprintf(stderr, "dsmpl: %s: the NAS's key does not match the pin %s: its certificate was "
                        "replaced, or someone is in between\n", cmd,
                cx.opt("--pin-sha256") ? "given (--pin-sha256)" : ("kept for " + printable(url)).c_str());
    else if (other_name)
        fprintf(stderr, "dsmpl: %s: the NAS's certificate is for %s, not %s\n", cmd, printable(name_list(ci)).c_str(),
                printable(host).c_str());
    else if (!o.cacert.empty())
        fprintf(stderr, "dsmpl: %s: the NAS's certificate is not signed by the certificate in %s (--cacert)\n", cmd,
                printable(o.cacert).c_str());
    else
        fprintf(stderr, "dsmpl: %s: the NAS's certificate is not trusted by this system (a NAS's own certificate "
                        "is self-signed)\n", cmd);
    if (cx.has("--verbose")) fprintf(stderr, "dsmpl: [RTPLG_E_NETWORK: %s]\n", printable(why).c_str());
    if (!have) {
        fprintf(stderr, "  (the certificate could not be fetched: %s)\n", printable(ci.error).c_str());
        return exit_code(RTPLG_E_NETWORK);
    }
    print_certificate(stderr, ci);
    if (pin_mismatch) {
        // No line to go on with: it would accept whoever is in between.
        fprintf(stderr,
                "Do not go on unless you replaced the NAS's certificate yourself. Then compare the pin above with\n"
                "the one DSM shows (Control Panel > Security > Certificate) and keep the new one with:\n"
                "  dsmpl trust %s\n", shell_quote(url).c_str());
        return exit_code(RTPLG_E_NETWORK);
    }
    if (other_name) {
        // Swaps the host for the certificate's first name and leaves scheme, port and path alone:
        // nas:5001 becomes nas.local:5001 when that name is nas.local.
        std::string by_name = url;
        size_t at = by_name.find(host);
        if (at != std::string::npos && !ci.names.empty()) by_name.replace(at, host.size(), ci.names[0]);
        fprintf(stderr,
                "Connect by that name (%s; the name must lead to the NAS here, for example through\n"
                "/etc/hosts), or pin the NAS's key after comparing it with DSM:  dsmpl trust %s\n",
                printable(by_name).c_str(), shell_quote(url).c_str());
        return exit_code(RTPLG_E_NETWORK);
    }
    // Rebuilds the user's own command with the new pin in front. An earlier pin and --insecure are
    // left out because the new pin takes their place, and --otp because a one-time code does not
    // serve for a second login.
    std::string line = "dsmpl --pin-sha256 '" + ci.pin + "'";
    const std::vector<std::string> &argv = cx.args.argv;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string &a = argv[i];
        // In this form the value is the next argument, so the extra step drops it too; otherwise
        // the old pin or code would remain as a stray word. The "--name=value" form below is a
        // single argument.
        if (a == "--pin-sha256" || a == "--otp") { ++i; continue; }
        if (a.rfind("--pin-sha256=", 0) == 0 || a.rfind("--otp=", 0) == 0 || a == "--insecure") continue;
        line += " " + shell_quote(a);
    }
    fprintf(stderr,
            "If this is your NAS (compare the pin with DSM: Control Panel > Security > Certificate),\n"
            "retry with:\n  %s\nor keep the pin:  dsmpl trust %s\n"
            "or trust its exported certificate:  --cacert FILE\n",
            printable(line).c_str(), shell_quote(url).c_str());
    return exit_code(RTPLG_E_NETWORK);
}

// Shows a server's certificate and, after a yes on a terminal (or with
// --yes), keeps its pin for the URL.
int cmd_trust(Context &cx, Session &) {
    // usage_error must not return, since pos[0] is read right after this.
    if (cx.args.pos.size() != 1) usage_error("trust needs the NAS's URL, such as https://nas.local:5001");
    SettingsInput in;
    in.url = cx.args.pos[0];
    std::string probe, err;
    build_settings(in, false, probe, err);
    const char *u = cx.lib.full_url(probe.c_str());
    if (!u) {
        fprintf(stderr, "dsmpl: trust: %s\n", printable(cx.lib.last_error()).c_str());
        return kExitUsage;
    }
    // The library's text is copied into a string of our own before the library is called again.
    std::string url = u;
    if (url.compare(0, 8, "https://") != 0) usage_error("trust needs an https:// address");
    // Pins are looked up and stored under this key rather than under the URL as typed, and
    // offer_trust uses the same function to find them.
    std::string key = nas_key(cx.lib, url);
    CertInfo ci;
    if (!curl_probe_certificate(probe_options(cx), url, ci)) {
        fprintf(stderr, "dsmpl: trust: cannot fetch the certificate of %s: %s\n", printable(url).c_str(),
                printable(ci.error).c_str());
        return exit_code(RTPLG_E_NETWORK);
    }
    printf("%s shows this certificate:\n", printable(url).c_str());
    print_certificate(stdout, ci);
    auto save_cert = cx.opt("--save-cert");
    // A certificate whose key this run already trusts needs no question.
    auto given = cx.opt("--pin-sha256");
    // Here the certificate is only written to the file: no pin is stored and no question asked. A
    // given pin that does not match falls through to the usual steps.
    if (save_cert && given && pin_matches(*given, ci.pin)) return save_certificate_told(*save_cert, ci);
    std::string old;
    // The same pin ends the command early, with the file still written if asked for. A different
    // one prints a warning and then goes on to the question like a first visit.
    if (pin_get(key, old)) {
        if (old == ci.pin) {
            printf("Its pin is kept for %s already.\n", printable(key).c_str());
            return save_cert ? save_certificate_told(*save_cert, ci) : 0;
        }
        printf("A different pin is kept for %s:\n  pin      %s\nThe certificate was replaced, or someone is in "
               "between: compare the new pin with DSM.\n", printable(key).c_str(), printable(old).c_str());
    }
    // Pushes the certificate out before the question appears, so that the user sees what the
    // answer is about.
    fflush(stdout);
    if (!cx.has("--yes")) {
        std::string answer;
        std::string q = "Trust it and keep its pin for " + printable(key) + " (" + pins_path() + ")? [y/N] ";
        if (!have_terminal() || !prompt_line(q, answer)) {
            printf("Not kept (no terminal to ask on). Run dsmpl trust on a terminal, or add --yes to keep it "
                   "without asking.\n");
            return kExitFailure;
        }
        if (!yes(answer)) {
            printf("Not kept.\n");
            return kExitFailure;
        }
    }
    // The pin is stored before the profile is touched. If saving the profile then fails, the
    // command reports failure although the pin is already kept.
    if (!pin_put(key, ci.pin, err)) {
        fprintf(stderr, "dsmpl: trust: %s\n", printable(err).c_str());
        return kExitFailure;
    }
    // The URL is written only to a profile that has none, so trusting a second NAS does not
    // redirect an existing profile.
    if (!cx.profile.values.count("url") && !save_profile(config_path(), cx.profile.name, {{"url", url}}, err)) {
        fprintf(stderr, "dsmpl: trust: %s\n", printable(err).c_str());
        return kExitFailure;
    }
    printf("Kept the pin for %s in %s.\n", printable(key).c_str(), pins_path().c_str());
    if (save_cert) return save_certificate_told(*save_cert, ci);
    return 0;
}

// Returns true in every case but a refusal, including when there was nothing to ask or the check
// could not be made; the login then meets the problem and reports it.
bool offer_trust(Context &cx, const std::string &url) {
    std::string kept, key = nas_key(cx.lib, url);
    auto legacy = cx.profile.values.find("pin_sha256");
    auto purl = cx.profile.values.find("url");
    // A pin in the profile counts only when the profile's own URL leads to the same key; a pin
    // kept for one NAS says nothing about another.
    bool profile_pin = legacy != cx.profile.values.end() && !legacy->second.empty() &&
                       purl != cx.profile.values.end() && nas_key(cx.lib, purl->second) == key;
    // Each of these already settles how the certificate is to be judged, or leaves nobody to ask.
    // They come before any connection is made, so a run with a known pin pays for no extra
    // handshake.
    if (url.compare(0, 8, "https://") != 0 || cx.opt("--pin-sha256") || profile_pin ||
        cx.setting("--cacert", "cacert") || cx.has("--insecure") || !have_terminal() || pin_get(key, kept))
        return true;
    // These options carry time-outs only, so the handshake below is judged by the system's own
    // certificates. Failures of another kind, such as a refused connection, are left to the login.
    CurlOptions o = probe_options(cx);
    if (!is_certificate_failure(curl_check_handshake(o, url))) return true;
    CertInfo ci;
    if (!curl_probe_certificate(o, url, ci)) return true;  // the login reports it
    printf("The NAS's certificate is not trusted by this system (a NAS's own certificate is self-signed):\n");
    print_certificate(stdout, ci);
    fflush(stdout);
    std::string answer;
    // A prompt that cannot be read counts as a no.
    if (!prompt_line("Trust it (compare the pin with DSM: Control Panel > Security > Certificate)? [y/N] ", answer) ||
        !yes(answer)) {
        printf("Not trusted; nothing kept.\n");
        return false;
    }
    // Sets the pin as though it had been given on the command line, so later readers of the option
    // in this run find it. Nothing is written to disk here.
    cx.args.opt["--pin-sha256"] = ci.pin;
    return true;
}

}  // namespace dsmpl_cli
