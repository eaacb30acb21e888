// cli_explain.cpp - failures in words.
#include "cli_explain.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>

#include "rtplg.h"

namespace dsmpl_cli {

namespace {

// The login answers of SYNO.API.Auth, as DSM documents them.
struct LoginRow {
    long code;
    const char *text;  // %s: the account
};
// Each text is used as a printf format with the account as its one argument, so a row may hold one
// %s or none, and a literal percent sign must be doubled. A code without a row falls through to
// the later rules of explain().
constexpr LoginRow kLogin[] = {
    {400, "wrong account or password for %s"},
    {401, "the account %s is disabled on the NAS"},
    {402, "the account %s may not use this service (permission denied)"},
    {403, "the account %s uses 2-step verification: give the current code with --otp CODE"},
    {404, "the 2-step code for %s was not accepted (wrong, or already used): give a new one with --otp CODE"},
    {406, "the account %s must set up 2-step verification in DSM first (the NAS enforces it)"},
    {407, "the NAS has blocked this address after failed logins; the block lifts after the time set in "
          "DSM (Control Panel > Security > Protection), or when an administrator removes it"},
    {408, "the password of %s has expired: change it in DSM"},
    {409, "the password of %s has expired and must be changed in DSM"},
    {410, "the password of %s must be changed: sign in to DSM once"},
};

std::string host_port(const std::string &url) {
    size_t s = url.find("://");
    return s == std::string::npos ? url : url.substr(s + 3);
}

// Only the scheme changes; host, port and path stay. That suits the hints below, where the port
// was right but the protocol was not.
std::string with_scheme(const std::string &url, const char *scheme) {
    return std::string(scheme) + "://" + host_port(url);
}

bool has(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

// Cuts the result at 511 bytes, so a very long account name shortens the line. `fmt` must come
// from the table above, never from input.
std::string format(const char *fmt, const std::string &a) {
    char buf[512];
    snprintf(buf, sizeof buf, fmt, a.c_str());
    return buf;
}

// Words for a request that got no HTTP answer. Returns "" when the curl code, or the message with
// it, does not point to one clear cause; explain() then goes on to its other rules.
std::string network(const Failure &f) {
    bool https = f.url.compare(0, 8, "https://") == 0;
    switch (f.seen.curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return "the name in " + f.url + " is not known here (check the address)";
    case CURLE_COULDNT_CONNECT:
        return "nothing answers at " + host_port(f.url) +
               " (is the NAS on, and the port right? DSM uses 5000 for HTTP and 5001 for HTTPS)";
    case CURLE_OPERATION_TIMEDOUT: {
        // Drops whatever precedes the stall phrase in the message, so the sentence reads on from
        // "the NAS at ...".
        if (has(f.message, "stalled: less than")) return "the NAS at " + f.url + " " + f.message.substr(f.message.find("stalled: less than"));
        char b[64];
        // curl uses one code for a timeout while connecting and one while waiting for the answer;
        // only the message tells them apart, and so which option to name. The missing first letter
        // lets "Connection" and "connection" both match.
        if (has(f.message, "Failed to connect") || has(f.message, "onnection timed out")) {
            snprintf(b, sizeof b, "%g", f.connect_timeout_s);
            return std::string("could not connect within ") + b + " s (--connect-timeout)";
        }
        snprintf(b, sizeof b, "%g", f.timeout_s);
        return "the NAS at " + f.url + " did not answer within " + b + " s (--timeout)";
    }
    case CURLE_SSL_CONNECT_ERROR:
        // These are the TLS library's complaints when the bytes that come back are not a TLS
        // record, as when a plain HTTP server answers the handshake.
        if (https && (has(f.message, "wrong version number") || has(f.message, "packet length")))
            return "this port speaks HTTP, not HTTPS: use " + with_scheme(f.url, "http");
        break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
        // A TLS port often just drops a plain HTTP request, which shows up as an empty or broken
        // answer. Over https the same codes prove nothing, so they stay unexplained.
        if (!https) return "this port does not answer plain HTTP; it may speak HTTPS: use " + with_scheme(f.url, "https");
        break;
    case CURLE_SSL_CACERT_BADFILE:
        return "the CA file given with --cacert cannot be read";
    default:
        break;
    }
    return "";
}

}  // namespace

// network() has no words for these two codes, so a caller that wants to treat them specially has
// to ask here.
bool is_certificate_failure(int curl_code) {
    return curl_code == CURLE_PEER_FAILED_VERIFICATION || curl_code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

// The first rule that matches gives the whole answer, so the order matters: a cause seen by the
// transport is more exact than the library's status and goes first.
std::string explain(const Failure &f) {
    const Observed &s = f.seen;
    if (f.status == RTPLG_E_NETWORK || f.status == RTPLG_E_PROTOCOL) {
        // Both parts are needed: an HTTP status means the server was reached, and then the curl
        // code is not the cause.
        if (s.http == 0 && s.curl_code) {
            std::string w = network(f);
            if (!w.empty()) return w;
        }
        // Many web servers answer 400 when plain HTTP arrives on their TLS port. Tested only on
        // SYNO.API.Info, the discovery request.
        if (s.api == "SYNO.API.Info" && s.http == 400 && f.url.compare(0, 7, "http://") == 0)
            return "this port speaks HTTPS: use " + with_scheme(f.url, "https");
        // A 404, or a 200 whose body was not the JSON expected, suggests some other web server at
        // that address.
        if (s.api == "SYNO.API.Info" && (s.http == 404 || (s.http == 200 && has(f.message, "JSON"))))
            return "the server at " + f.url + " does not answer the DSM Web API (is this the address and port you open DSM with?)";
    }
    if (s.api == "SYNO.API.Auth" && s.method == "login" && s.dsm_error) {
        // Must come before the table, whose own row for 403 fits an account that sent no device
        // token.
        if (s.dsm_error == 403 && f.token_sent)
            return "the NAS no longer trusts this computer for " + f.user +
                   " (the device was removed or expired): give the current code with --otp CODE";
        for (const auto &r : kLogin)
            if (r.code == s.dsm_error) return format(r.text, f.user);
    }
    if (!f.subject.empty()) return f.subject;
    if (s.http == 429) return "the NAS is busy (HTTP 429): try again later";
    if (s.http >= 500 && s.http <= 599) return "the NAS failed (HTTP " + std::to_string(s.http) + "): try again later";
    if (f.status == RTPLG_E_PROTOCOL && has(f.message, "folder has more than"))
        return "this folder holds more than 100,000 entries, the most one listing returns: list a subfolder";
    switch (f.status) {
    case RTPLG_E_NOTFOUND:
        // These cases match on the library's wording. If that changes, they break out of the
        // switch and the message is shown as it is.
        if (has(f.message, "is a folder")) return f.message + " (list it with dsmpl ls)";
        if (has(f.message, "does not exist")) return f.message;
        break;
    case RTPLG_E_REFUSED_WRITE:
        return "writes are not allowed: pass --allow-writes to let dsmpl queue the task";
    case RTPLG_E_AUTH:
        if (has(f.message, "2FA required"))
            return "the account " + f.user + " uses 2-step verification: give the current code with --otp CODE";
        if (f.message.empty()) return "the NAS refused the account " + f.user;
        break;
    default:
        break;
    }
    // An empty message is replaced, so the user does not get a blank line.
    return f.message.empty() ? "the operation failed" : f.message;
}

}  // namespace dsmpl_cli
