// cli_trust.cpp - certificates and pins.
#include "cli_trust.h"

#include <utility>
#include <vector>

#include "cli_commands.h"
#include "cli_explain.h"
#include "cli_play.h"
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

bool yes(const std::string &answer) { return answer == "y" || answer == "Y" || answer == "yes"; }

}  // namespace

void print_certificate(FILE *out, const CertInfo &ci) {
    fprintf(out, "  subject  %s\n  issuer   %s%s\n  valid    %s to %s\n  pin      %s\n", ci.subject.c_str(),
            ci.issuer.c_str(), ci.subject == ci.issuer ? " (self-signed)" : "", ci.not_before.c_str(),
            ci.not_after.c_str(), ci.pin.c_str());
}

int certificate_report(const Context &cx, const CurlOptions &o, const std::string &url, const Observed &seen,
                       const std::string &why) {
    CertInfo ci;
    bool have = curl_probe_certificate(o, url, ci);
    bool pin_mismatch = seen.curl_code == 90;
    fprintf(stderr, "dsmpl: %s: %s\n", cx.args.command.c_str(),
            pin_mismatch ? "the NAS's key does not match the pin given (--pin-sha256): its certificate "
                           "was replaced, or someone is in between"
                         : "the NAS's certificate is not trusted by this system (a NAS's own certificate "
                           "is self-signed)");
    if (cx.has("--verbose")) fprintf(stderr, "dsmpl: [RTPLG_E_NETWORK: %s]\n", why.c_str());
    if (have) {
        print_certificate(stderr, ci);
        std::string line = "dsmpl --pin-sha256 '" + ci.pin + "'";
        const std::vector<std::string> &argv = cx.args.argv;
        for (size_t i = 0; i < argv.size(); ++i) {
            const std::string &a = argv[i];
            if (a == "--pin-sha256" || a == "--otp") { ++i; continue; }
            if (a.rfind("--pin-sha256=", 0) == 0 || a.rfind("--otp=", 0) == 0 || a == "--insecure") continue;
            line += " " + shell_quote(a);
        }
        fprintf(stderr,
                "If this is your NAS (compare the pin with DSM: Control Panel > Security > Certificate),\n"
                "retry with:\n  %s\nor keep the pin in your profile:  dsmpl trust %s\n"
                "or trust its exported certificate:  --cacert FILE\n",
                line.c_str(), shell_quote(url).c_str());
    } else {
        fprintf(stderr, "  (the certificate could not be fetched: %s)\n", ci.error.c_str());
    }
    return exit_code(RTPLG_E_NETWORK);
}

// Shows a server's certificate and, after a yes on a terminal, keeps its pin
// in the profile.
int cmd_trust(Context &cx, Session &) {
    if (cx.args.pos.size() != 1) usage_error("trust needs the NAS's URL, such as https://nas.local:5001");
    SettingsInput in;
    in.url = cx.args.pos[0];
    std::string probe, err;
    build_settings(in, false, probe, err);
    const char *u = cx.lib.full_url(probe.c_str());
    if (!u) {
        fprintf(stderr, "dsmpl: trust: %s\n", cx.lib.last_error());
        return kExitUsage;
    }
    std::string url = u;
    if (url.compare(0, 8, "https://") != 0) usage_error("trust needs an https:// address");
    CertInfo ci;
    if (!curl_probe_certificate(probe_options(cx), url, ci)) {
        fprintf(stderr, "dsmpl: trust: cannot fetch the certificate of %s: %s\n", url.c_str(), ci.error.c_str());
        return exit_code(RTPLG_E_NETWORK);
    }
    printf("%s shows this certificate:\n", url.c_str());
    print_certificate(stdout, ci);
    fflush(stdout);
    auto save_cert = cx.opt("--save-cert");
    if (save_cert) {
        // A certificate whose key this run already trusts needs no question.
        auto pins = cx.setting("--pin-sha256", "pin_sha256");
        if (pins && pin_matches(*pins, ci.pin)) return save_certificate_told(*save_cert, ci);
    }
    std::string answer;
    std::string q = "Trust it and keep the pin in profile \"" + cx.profile.name + "\" (" + config_path() + ")? [y/N] ";
    if (!have_terminal() || !prompt_line(q, answer)) {
        printf("Not kept (no terminal to ask on). Use --pin-sha256 '%s', or run dsmpl trust on a terminal.\n",
               ci.pin.c_str());
        return 0;
    }
    if (!yes(answer)) {
        printf("Not kept.\n");
        return 0;
    }
    std::vector<std::pair<std::string, std::string>> set = {{"pin_sha256", ci.pin}};
    if (!cx.profile.values.count("url")) set.insert(set.begin(), {"url", url});
    if (!save_profile(config_path(), cx.profile.name, set, err)) {
        fprintf(stderr, "dsmpl: trust: %s\n", err.c_str());
        return kExitFailure;
    }
    printf("Kept the pin in profile \"%s\".\n", cx.profile.name.c_str());
    if (save_cert) return save_certificate_told(*save_cert, ci);
    return 0;
}

bool offer_trust(Context &cx, const std::string &url) {
    if (url.compare(0, 8, "https://") != 0 || cx.setting("--pin-sha256", "pin_sha256") ||
        cx.setting("--cacert", "cacert") || cx.has("--insecure") || !have_terminal())
        return true;
    CurlOptions o = probe_options(cx);
    if (!is_certificate_failure(curl_check_handshake(o, url))) return true;
    CertInfo ci;
    if (!curl_probe_certificate(o, url, ci)) return true;  // the login reports it
    printf("The NAS's certificate is not trusted by this system (a NAS's own certificate is self-signed):\n");
    print_certificate(stdout, ci);
    fflush(stdout);
    std::string answer;
    if (!prompt_line("Trust it (compare the pin with DSM: Control Panel > Security > Certificate)? [y/N] ", answer) ||
        !yes(answer)) {
        printf("Not trusted; nothing kept.\n");
        return false;
    }
    cx.args.opt["--pin-sha256"] = ci.pin;
    return true;
}

}  // namespace dsmpl_cli
