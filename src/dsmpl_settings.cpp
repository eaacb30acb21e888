// dsmpl_settings.cpp - the settings document: its keys read into a
// dsmpl_cfg, and the server's base URL normalised from "FullUrl"/"URL" or
// built from "Host", "Port" and "UseHttps".
#include <stdio.h>
#include <string.h>

#include "dsmpl_bytes.h"
#include "dsmpl_internal.h"

using namespace dsmpl_bytes;

namespace {

constexpr size_t kMaxSettings = 1048576;
constexpr size_t kMaxUrl = 2048;

constexpr bool is_ws(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// 1 when `s` starts with `pre`, ASCII letters compared without case.
int ci_prefix(const char *s, const char *pre) {
    for (size_t i = 0; pre[i]; ++i) {
        unsigned char a = static_cast<unsigned char>(s[i]);
        unsigned char b = static_cast<unsigned char>(pre[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + ('a' - 'A'));
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + ('a' - 'A'));
        if (a != b) return 0;
    }
    return 1;
}

// The value of `key` as text: a string, an integer's decimal text (written
// into the caller's 32-byte `area`), "true" or "false"; null for anything else
// and for an absent key.
const char *sval(yyjson_val *obj, const char *key, char *area) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    if (yyjson_is_str(v)) return yyjson_get_str(v);
    if (yyjson_is_sint(v)) {
        snprintf(area, 32, "%lld", static_cast<long long>(yyjson_get_sint(v)));
        return area;
    }
    if (yyjson_is_uint(v)) {
        snprintf(area, 32, "%llu", static_cast<unsigned long long>(yyjson_get_uint(v)));
        return area;
    }
    if (yyjson_is_true(v)) return "true";
    if (yyjson_is_false(v)) return "false";
    return nullptr;
}

// A trimmed copy of `s` in *out, or null for null or blank input. -1 when
// memory ran out.
[[nodiscard]] int trimdup(const char *s, char **out) {
    *out = nullptr;
    if (!s) return 0;
    while (is_ws(*s)) ++s;
    size_t n = strlen(s);
    while (n > 0 && is_ws(s[n - 1])) --n;
    if (n == 0) return 0;
    *out = dsmpl_strndup(s, n);
    return *out ? 0 : -1;
}

constexpr char kDefaultDeviceName[] = "quendrel media player";
constexpr size_t kMaxDeviceName = 128;

// A one-time code: 6 to 8 ASCII digits.
bool otp_ok(const char *s) {
    size_t n = 0;
    for (; s[n]; ++n)
        if (!is_digit(static_cast<unsigned char>(s[n]))) return false;
    return n >= 6 && n <= 8;
}

// A device name the NAS can show: at most 128 bytes of UTF-8 without control
// bytes.
bool device_name_ok(const char *s) {
    const size_t n = strlen(s);
    if (n > kMaxDeviceName || !dsmpl_utf8_ok(s, n)) return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char u = static_cast<unsigned char>(s[i]);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

bool truthy(const char *s) {
    return s && (strcmp(s, "1") == 0 || ci_prefix(s, "true") || ci_prefix(s, "yes") ||
                 ci_prefix(s, "on"));
}

// A port of 1 to 5 ASCII digits: its value, which may be 0 or above 65535;
// -1 for anything else.
long port_value(const char *s, size_t n) {
    if (n < 1 || n > 5) return -1;
    long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!is_digit(static_cast<unsigned char>(s[i]))) return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

constexpr bool is_host_char(unsigned char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' ||
           c >= 0x80;
}

// The first byte of [s, e) that is in `set`, or e.
const char *find_any(const char *s, const char *e, const char *set) {
    for (; s < e; ++s)
        if (strchr(set, *s)) return s;
    return e;
}

// 1 when [s, e) starts with `pre`, letters compared without case.
bool ci_starts(const char *s, const char *e, const char *pre) {
    const size_t pn = strlen(pre);
    return static_cast<size_t>(e - s) >= pn && ci_prefix(s, pre);
}

constexpr char kTooLong[] = "URL is longer than 2048 bytes";

// ---- The base URL, read in steps. Each step reads one part of the address
// and returns the reason it is refused, or null; each runs only when those
// before it passed, so the first reason found is the one reported.

// What the steps have found.
struct url_parts {
    const char *s, *e;    // the text without the white space around it
    const char *scheme;   // "http://" or "https://"
    const char *host;     // the host's first byte (after any user information)
    const char *auth_end; // the end of the authority: its first '/', '?' or '#', or e
    const char *colon;    // the colon before the port, or null
};

using url_step = const char *(*)(url_parts &u);

const char *trim_text(url_parts &u) {
    if (!u.s) return "URL is empty";
    while (is_ws(*u.s)) ++u.s;
    u.e = u.s + strlen(u.s);
    while (u.e > u.s && is_ws(u.e[-1])) --u.e;
    return u.e == u.s ? "URL is empty" : nullptr;
}

const char *check_length(url_parts &u) {
    return static_cast<size_t>(u.e - u.s) > kMaxUrl ? kTooLong : nullptr;
}

const char *check_bytes(url_parts &u) {
    for (const char *q = u.s; q < u.e; ++q) {
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c < 0x21 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\')
            return "URL contains a space or a control character";
    }
    return nullptr;
}

// "http://" or "https://" in any case; none at all means "http://", and any
// other "://" is another scheme.
const char *take_scheme(url_parts &u) {
    for (const char *scheme : {"http://", "https://"}) {
        if (ci_starts(u.s, u.e, scheme)) {
            u.scheme = scheme;
            u.host = u.s + strlen(scheme);
            return nullptr;
        }
    }
    for (const char *q = u.s; q + 3 <= u.e; ++q)
        if (q[0] == ':' && q[1] == '/' && q[2] == '/') return "URL scheme is not http or https";
    u.scheme = "http://";
    u.host = u.s;
    return nullptr;
}

// Drops the user information, up to the authority's last '@'.
const char *skip_user_info(url_parts &u) {
    u.auth_end = find_any(u.host, u.e, "/?#");
    if (const char *at = last_of(u.host, static_cast<size_t>(u.auth_end - u.host), '@'))
        u.host = at + 1;
    return u.host == u.auth_end || *u.host == ':' ? "URL has no host" : nullptr;
}

// An IPv6 literal in brackets, or a name of host bytes; finds the port's colon.
const char *take_host(url_parts &u) {
    if (*u.host == '[') {
        const char *rb = find_any(u.host, u.auth_end, "]");
        if (rb == u.auth_end) return "URL has an unterminated IPv6 literal";
        if (rb + 1 < u.auth_end) {
            if (rb[1] != ':') return "URL host is malformed";
            u.colon = rb + 1;
        }
        return nullptr;
    }
    const char *hend = find_any(u.host, u.auth_end, ":");
    for (const char *q = u.host; q < hend; ++q)
        if (!is_host_char(static_cast<unsigned char>(*q)))
            return "URL host contains an invalid character";
    if (hend < u.auth_end) u.colon = hend;
    return nullptr;
}

const char *check_port(url_parts &u) {
    if (!u.colon) return nullptr;
    const long v = port_value(u.colon + 1, static_cast<size_t>(u.auth_end - u.colon - 1));
    if (v < 0) return "URL port is invalid";
    if (v < 1 || v > 65535) return "URL port is out of range";
    return nullptr;
}

const char *refuse_query(url_parts &u) {
    return find_any(u.auth_end, u.e, "?#") < u.e ? "URL must not carry a query or a fragment"
                                                 : nullptr;
}

const char *refuse_at_in_path(url_parts &u) {
    return find_any(u.auth_end, u.e, "@") < u.e ? "URL path must not contain '@'" : nullptr;
}

// The steps in the order they run.
constexpr url_step kUrlSteps[] = {
    trim_text,  check_length, check_bytes,  take_scheme,       skip_user_info,
    take_host,  check_port,   refuse_query, refuse_at_in_path,
};

// Writes the normalised address into `b`: the scheme, the host, `port` in
// place of the address's own when given, and the path without trailing
// slashes. -1 when memory ran out.
int join(const url_parts &u, const char *port, dsmpl_buf *b) {
    const char *pend = u.e;
    while (pend > u.auth_end && pend[-1] == '/') --pend;
    const char *hend = port && u.colon ? u.colon : u.auth_end;
    if (dsmpl_buf_adds(b, u.scheme) != 0 ||
        dsmpl_buf_add(b, u.host, static_cast<size_t>(hend - u.host)) != 0 ||
        (port && (dsmpl_buf_add(b, ":", 1) != 0 || dsmpl_buf_adds(b, port) != 0)) ||
        dsmpl_buf_add(b, u.auth_end, static_cast<size_t>(pend - u.auth_end)) != 0)
        return -1;
    return 0;
}

// The default port of a scheme: the NAS's HTTP or HTTPS port.
const char *default_port(const char *scheme) {
    return strcmp(scheme, "https://") == 0 ? "5001" : "5000";
}

// The normalised form of `full_url`: scheme "http://" or "https://" in lower
// case ("http://" when none is given), no user information, no trailing
// slashes. With `port`, that port replaces whatever the address carried;
// with `by_scheme` and no `port`, the default port of the scheme does.
char *norm_url(const char *full_url, const char *port, bool by_scheme, char *msg, size_t mn) {
    url_parts u{};
    u.s = full_url;
    for (url_step step : kUrlSteps) {
        if (const char *why = step(u)) {
            dsmpl_say(msg, mn, "%s", why);
            return nullptr;
        }
    }
    if (!port && by_scheme) port = default_port(u.scheme);
    dsmpl_buf b{};
    if (join(u, port, &b) != 0) {
        dsmpl_buf_free(&b);
        dsmpl_oom(msg, mn, 0);
        return nullptr;
    }
    if (b.n > kMaxUrl) { // only a port put in place can make it longer
        dsmpl_buf_free(&b);
        dsmpl_say(msg, mn, "%s", kTooLong);
        return nullptr;
    }
    return b.p;
}

// ---- The settings.

// A copy of `n` bytes followed by `pad` zero bytes, wiped and freed when it
// goes; `p` is null when memory ran out.
struct secret_copy {
    char *p;
    size_t n;
    secret_copy(const char *s, size_t len, size_t pad)
        : p(len <= kMaxSize - pad ? static_cast<char *>(malloc(len + pad)) : nullptr),
          n(len + pad) {
        if (!p) return;
        memcpy(p, s, len);
        memset(p + len, 0, pad);
    }
    ~secret_copy() {
        dsmpl_wipe(p, n);
        free(p);
    }
    secret_copy(const secret_copy &) = delete;
    secret_copy &operator=(const secret_copy &) = delete;
};

// Builds the base URL from "Host"/"ServerUrl"/"HostName", "Port"/"ServerPort"
// and "UseHttps". 0, or -1 with a message.
int assemble(yyjson_val *root, char **base, char *msg, size_t mn) {
    char area[32];
    char *host_raw = nullptr;
    for (const char *k : {"Host", "ServerUrl", "HostName"}) {
        if (trimdup(sval(root, k, area), &host_raw) != 0) return dsmpl_oom(msg, mn, -1);
        if (host_raw) break;
    }
    dsmpl_text host(host_raw);
    if (!host) {
        dsmpl_say(msg, mn, "URL (or Host / ServerUrl / HostName) is required");
        return -1;
    }
    char *port_raw = nullptr;
    for (const char *k : {"Port", "ServerPort"}) {
        if (trimdup(sval(root, k, area), &port_raw) != 0) return dsmpl_oom(msg, mn, -1);
        if (port_raw) break;
    }
    dsmpl_text port(port_raw);
    const bool https = truthy(sval(root, "UseHttps", area));

    dsmpl_buf url{};
    if ((!strstr(host.get(), "://") && dsmpl_buf_adds(&url, https ? "https://" : "http://") != 0) ||
        dsmpl_buf_adds(&url, host.get()) != 0) {
        dsmpl_buf_free(&url);
        return dsmpl_oom(msg, mn, -1);
    }
    if (port) {
        const long v = port_value(port.get(), strlen(port.get()));
        if (v < 1 || v > 65535) {
            dsmpl_buf_free(&url);
            dsmpl_say(msg, mn, "Port is invalid");
            return -1;
        }
    }
    // The scheme, and with it the default port, is known once the address
    // is read: "https://" typed in the host counts like "UseHttps".
    *base = norm_url(url.p, port ? port.get() : nullptr, true, msg, mn);
    dsmpl_buf_free(&url);
    return *base ? 0 : -1;
}

} // namespace

char *dsmpl_norm_base(const char *full_url, char *msg, size_t mn) {
    return norm_url(full_url, nullptr, false, msg, mn);
}

int dsmpl_cfg_parse(const char *settings_json, int creds, dsmpl_cfg *c, char *msg, size_t mn) {
    *c = dsmpl_cfg{};
    if (!settings_json) {
        dsmpl_say(msg, mn, "settings are NULL");
        return RTPLG_E_CONFIG;
    }
    const size_t len = strnlen(settings_json, kMaxSettings + 1);
    if (len > kMaxSettings) {
        dsmpl_say(msg, mn, "settings are larger than 1 MiB");
        return RTPLG_E_CONFIG;
    }
    // The reader works in place in a copy of the settings, so that the only
    // copy of the password it makes is wiped before it is freed.
    secret_copy copy(settings_json, len, YYJSON_PADDING_SIZE);
    if (!copy.p) return dsmpl_oom(msg, mn, RTPLG_E_CONFIG);
    dsmpl_doc doc(yyjson_read_opts(copy.p, len, YYJSON_READ_INSITU, nullptr, nullptr));
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_obj(root)) {
        dsmpl_say(msg, mn, "settings are not a JSON object");
        return RTPLG_E_CONFIG;
    }

    // Both leave `c` zeroed again; `refuse` writes `why` unless a callee
    // already wrote the message (null).
    auto refuse = [&](const char *why) {
        if (why) dsmpl_say(msg, mn, "%s", why);
        dsmpl_cfg_free(c);
        return RTPLG_E_CONFIG;
    };
    auto oom = [&] {
        dsmpl_cfg_free(c);
        return dsmpl_oom(msg, mn, RTPLG_E_CONFIG);
    };
    char area[32];
    const char *rt = sval(root, "RuntimeType", area);
    if (rt && *rt && strcmp(rt, "SYNOLOGY") != 0) return refuse("RuntimeType is not SYNOLOGY");

    char *addr_raw = nullptr;
    if (trimdup(sval(root, "FullUrl", area), &addr_raw) != 0) return oom();
    if (!addr_raw && trimdup(sval(root, "URL", area), &addr_raw) != 0) return oom();
    if (addr_raw) {
        dsmpl_text addr(addr_raw);
        c->base = dsmpl_norm_base(addr.get(), msg, mn);
        if (!c->base) return refuse(nullptr);
    } else if (assemble(root, &c->base, msg, mn) != 0) {
        return refuse(nullptr);
    }

    if (trimdup(sval(root, "UserName", area), &c->user) != 0) return oom();
    const char *pw = sval(root, "Password", area);
    c->password = dsmpl_strdup(pw ? pw : "");
    if (!c->password) return oom();
    if (trimdup(sval(root, "ID", area), &c->id) != 0) return oom();
    if (creds && !c->user) return refuse("UserName is required");

    if (trimdup(sval(root, "OtpCode", area), &c->otp) != 0) return oom();
    if (c->otp && !otp_ok(c->otp)) return refuse("OtpCode must be 6 to 8 digits");
    if (trimdup(sval(root, "DeviceId", area), &c->device_id) != 0) return oom();
    if (trimdup(sval(root, "DeviceName", area), &c->device_name) != 0) return oom();
    if (c->device_name && !device_name_ok(c->device_name)) return refuse("DeviceName is not usable");
    if (!c->device_name && !(c->device_name = dsmpl_strdup(kDefaultDeviceName))) return oom();

    size_t bl = strlen(c->base);
    if (bl >= 7 && memcmp(c->base + bl - 7, "/webapi", 7) == 0) bl -= 7;
    c->webapi = static_cast<char *>(malloc(bl + 8));
    if (!c->webapi) return oom();
    memcpy(c->webapi, c->base, bl);
    memcpy(c->webapi + bl, "/webapi", 8);
    return RTPLG_OK;
}

void dsmpl_cfg_free(dsmpl_cfg *c) {
    if (!c) return;
    free(c->base);
    free(c->webapi);
    free(c->user);
    dsmpl_free_secret(c->password);
    free(c->id);
    dsmpl_free_secret(c->otp);
    dsmpl_free_secret(c->device_id);
    free(c->device_name);
    *c = dsmpl_cfg{};
}
