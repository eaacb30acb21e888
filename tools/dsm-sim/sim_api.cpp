// sim_api.cpp - the DSM Web API as the simulator answers it.
//
// Every API answer is JSON with HTTP 200, {"data":...,"success":true} or
// {"error":{"code":N},"success":false}; only file downloads, missing CGIs and
// injected faults use other statuses.
#include "sim_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "sim_fs.h"
#include "split.h"

#include <yyjson.h>

namespace sim {

namespace {

// ---------------------------------------------------------------------------
// API table.

struct ApiDesc {
    const char *name;
    const char *path;
    int min, max;
    bool json_format;  // "requestFormat":"JSON" in the info answer
};

constexpr const char *kInfo = "SYNO.API.Info";
constexpr const char *kAuth = "SYNO.API.Auth";
constexpr const char *kList = "SYNO.FileStation.List";
constexpr const char *kDownload = "SYNO.FileStation.Download";
constexpr const char *kTask = "SYNO.DownloadStation.Task";

// "Invalid parameter" of the common error table.
constexpr int kErrInvalidParameter = 101;

// APIs a real system lists besides the ones the simulator implements; they
// are listed (so discovery sees a realistically large table) and answer 103.
constexpr const char *kOtherApis[] = {
    "SYNO.API.Encryption",         "SYNO.API.OTP",
    "SYNO.Core.System",            "SYNO.Core.Share",
    "SYNO.Core.User",              "SYNO.Core.Group",
    "SYNO.Core.Desktop.Timeout",   "SYNO.Core.Package",
    "SYNO.FileStation.Info",       "SYNO.FileStation.Search",
    "SYNO.FileStation.CreateFolder", "SYNO.FileStation.Rename",
    "SYNO.FileStation.Delete",     "SYNO.FileStation.Upload",
    "SYNO.FileStation.Thumb",      "SYNO.FileStation.Sharing",
    "SYNO.FileStation.CopyMove",   "SYNO.FileStation.Extract",
    "SYNO.FileStation.Compress",   "SYNO.FileStation.BackgroundTask",
    "SYNO.FileStation.Favorite",   "SYNO.FileStation.VirtualFolder",
    "SYNO.FileStation.MD5",        "SYNO.FileStation.DirSize",
    "SYNO.FileStation.CheckPermission", "SYNO.FileStation.Snapshot",
};
constexpr const char *kOtherDsApis[] = {
    "SYNO.DownloadStation.Info", "SYNO.DownloadStation.Schedule",
    "SYNO.DownloadStation.Statistic", "SYNO.DownloadStation.RSS.Site",
    "SYNO.DownloadStation.RSS.Feed", "SYNO.DownloadStation.BTSearch",
};

// Which package an API belongs to: it is listed only when that part of the
// system is present.
enum class Part { base, fs_download, download_station };

struct ApiRow {
    Layout layout;
    Part part;
    ApiDesc api;
};

// The implemented APIs of each layout, as SYNO.API.Info reports them.
constexpr ApiRow kLayoutApis[] = {
    {Layout::dsm7, Part::base, {kAuth, "entry.cgi", 1, 7, false}},
    {Layout::dsm7, Part::base, {kList, "entry.cgi", 1, 2, true}},
    {Layout::dsm7, Part::fs_download, {kDownload, "entry.cgi", 1, 2, true}},
    {Layout::dsm7, Part::download_station, {kTask, "DownloadStation/task.cgi", 1, 3, false}},
    {Layout::dsm6, Part::base, {kAuth, "auth.cgi", 1, 6, false}},
    {Layout::dsm6, Part::base, {kList, "entry.cgi", 1, 2, true}},
    {Layout::dsm6, Part::fs_download, {kDownload, "entry.cgi", 1, 2, true}},
    {Layout::dsm6, Part::download_station, {kTask, "DownloadStation/task.cgi", 1, 1, false}},
    {Layout::dsm5, Part::base, {kAuth, "auth.cgi", 1, 3, false}},
    {Layout::dsm5, Part::base, {kList, "FileStation/file_share.cgi", 1, 1, false}},
    {Layout::dsm5, Part::fs_download, {kDownload, "FileStation/file_download.cgi", 1, 1, false}},
    {Layout::dsm5, Part::download_station, {kTask, "DownloadStation/task.cgi", 1, 1, false}},
};

bool part_present(const Config &c, Part p) {
    switch (p) {
    case Part::fs_download: return c.with_fs_download;
    case Part::download_station: return c.with_download_station;
    case Part::base: break;
    }
    return true;
}

std::vector<ApiDesc> api_table(const Config &c) {
    std::vector<ApiDesc> t;
    t.push_back({kInfo, "query.cgi", 1, 1, false});
    for (const auto &row : kLayoutApis)
        if (row.layout == c.layout && part_present(c, row.part)) t.push_back(row.api);
    for (const char *n : kOtherApis) t.push_back({n, "entry.cgi", 1, 2, true});
    if (c.with_download_station)
        for (const char *n : kOtherDsApis) t.push_back({n, "DownloadStation/info.cgi", 1, 1, false});
    return t;
}

// ---------------------------------------------------------------------------
// Answers.

struct Answer {
    int status = 200;
    std::string body;
    std::string type;
};

std::string json_type(const Config &c) {
    return c.layout == Layout::dsm7 ? "application/json; charset=\"UTF-8\""
                                    : "text/plain; charset=\"UTF-8\"";
}

std::string ok(const std::string &data) {
    if (data.empty()) return "{\"success\":true}";
    return "{\"data\":" + data + ",\"success\":true}";
}

std::string err(int code) {
    return "{\"error\":{\"code\":" + std::to_string(code) + "},\"success\":false}";
}

std::string html_page(int status, const char *title) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + std::to_string(status) +
           " " + title + "</title></head>\n<body><h1>" + title +
           "</h1><p>Sorry, the page you are looking for is not found.</p></body></html>\n";
}

void send_json(SimState &st, httplib::Response &res, const std::string &body) {
    res.status = 200;
    res.set_content(body, json_type(st.cfg));
}

void send_html(httplib::Response &res, int status, const char *title) {
    res.status = status;
    res.set_content(html_page(status, title), "text/html; charset=utf-8");
}

std::string param(const httplib::Request &req, const char *k) {
    return req.has_param(k) ? req.get_param_value(k) : std::string();
}

std::string cookie(const httplib::Request &req, const std::string &name) {
    std::string h = req.get_header_value("Cookie");
    size_t i = 0;
    while (i < h.size()) {
        size_t j = h.find(';', i);
        if (j == std::string::npos) j = h.size();
        std::string kv = h.substr(i, j - i);
        size_t a = kv.find_first_not_of(' ');
        if (a != std::string::npos) kv = kv.substr(a);
        if (kv.compare(0, name.size() + 1, name + "=") == 0) return kv.substr(name.size() + 1);
        i = j + 1;
    }
    return "";
}

std::string sid_of(const httplib::Request &req) {
    std::string s = param(req, "_sid");
    return s.empty() ? cookie(req, "id") : s;
}

// Parses a non-negative decimal number; -1 when it is not one.
long long number(const std::string &s, long long dflt) {
    if (s.empty()) return dflt;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        if (v > 1000000000000LL) return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// ---------------------------------------------------------------------------
// SYNO.API.Info

std::string do_info(SimState &st, const httplib::Request &req) {
    if (param(req, "method") != "query") return err(103);
    st.stats.discoveries++;
    std::string q = param(req, "query");
    std::vector<std::string_view> want;
    if (q != "all") want = tools::split_list(q);
    std::string d = "{";
    bool first = true;
    for (const auto &a : api_table(st.cfg)) {
        if (!want.empty() && std::find(want.begin(), want.end(), a.name) == want.end()) continue;
        if (!first) d += ",";
        first = false;
        json_str(d, a.name);
        d += ":{\"maxVersion\":" + std::to_string(a.max) +
             ",\"minVersion\":" + std::to_string(a.min) + ",\"path\":";
        json_str(d, a.path);
        if (a.json_format) d += ",\"requestFormat\":\"JSON\"";
        d += "}";
    }
    d += "}";
    return ok(d);
}

// ---------------------------------------------------------------------------
// SYNO.API.Auth

// A 403 names the kinds of second factor the account may use.
std::string err_code_required() {
    return "{\"error\":{\"code\":403,\"errors\":{\"types\":[{\"type\":\"otp\"}]}},\"success\":false}";
}

// The second step of a login for an account with two-step verification: a
// one-time code (used up by this login), or a trusted-device token with the
// name of the device it was issued to (Auth version 6 and later). 0, or the
// error code of the refusal; `token` receives a token issued or accepted.
int second_step(SimState &st, const httplib::Request &req, const Account &acc, long long version,
                std::string &token) {
    const std::string code = version >= 3 ? param(req, "otp_code") : std::string();
    const bool devices = version >= 6;
    const std::string device_name = param(req, "device_name");
    if (!code.empty()) {
        if (!st.use_otp(acc.name, code)) {
            st.stats.otp_failed++;
            st.login_failed(req.remote_addr);
            return 404;
        }
        st.stats.otp_ok++;
        // Seen on DSM 7: a version 7 login asking for a token gets none.
        bool v7_quirk = st.cfg.layout == Layout::dsm7 && version >= 7;
        if (devices && !v7_quirk && param(req, "enable_device_token") == "yes") {
            token = st.issue_device_token(acc.name, device_name);
            st.stats.tokens_issued++;
        }
        return 0;
    }
    const std::string device_id = devices ? param(req, "device_id") : std::string();
    if (!device_id.empty() && st.device_trusted(acc.name, device_name, device_id)) {
        st.stats.device_logins++;
        token = device_id;
        return 0;
    }
    return 403;
}

std::string do_auth(SimState &st, const httplib::Request &req, httplib::Response &res,
                    long long version) {
    std::string method = param(req, "method");
    if (method == "logout") {
        std::string sid = sid_of(req);
        if (!sid.empty()) st.end_session(sid);
        st.stats.logouts++;
        return ok("");
    }
    if (method != "login") return err(103);
    const std::string &ip = req.remote_addr;
    if (st.ip_blocked(ip)) {
        st.stats.logins_failed++;
        return err(407);
    }
    const Account *acc = st.account(param(req, "account"));
    if (!acc || acc->password != param(req, "passwd")) {
        st.login_failed(ip);
        st.stats.logins_failed++;
        return err(400);
    }
    if (acc->refusal) {
        st.stats.logins_failed++;
        return err(acc->refusal);
    }
    std::string token;
    if (!acc->otp.empty()) {
        if (int rc = second_step(st, req, *acc, version, token)) {
            st.stats.logins_failed++;
            return rc == 403 ? err_code_required() : err(rc);
        }
    }
    // DSM 7.2.1 hands out a device token on every login that asks for one,
    // also to accounts without two-step verification (a version 7 login still
    // gets none, as above).
    if (token.empty() && st.cfg.layout == Layout::dsm7 && version >= 6 && version < 7 &&
        param(req, "enable_device_token") == "yes") {
        token = st.issue_device_token(acc->name, param(req, "device_name"));
        st.stats.tokens_issued++;
    }
    std::string sid = st.new_session(acc->name, param(req, "session"), ip);
    st.stats.logins_ok++;
    st.count_login(acc->name);
    std::string format = param(req, "format");
    if (format != "sid") res.set_header("Set-Cookie", "id=" + sid + "; path=/; HttpOnly");
    std::string d = "{";
    if (st.cfg.layout == Layout::dsm7) {
        d += "\"account\":";
        json_str(d, acc->name);
        d += ",\"device_id\":";
        json_str(d, token);
        d += ",\"ik_message\":\"\",\"is_portal_port\":false,";
    } else if (!token.empty()) {
        d += "\"did\":";
        json_str(d, token);
        d += ",";
    }
    d += "\"sid\":\"" + sid + "\"";
    if (st.cfg.layout == Layout::dsm7) d += ",\"synotoken\":\"--------\"";
    d += "}";
    return ok(d);
}

// ---------------------------------------------------------------------------
// SYNO.FileStation.List

std::string known_sort_key(const std::string &key) {
    static constexpr std::string_view kKeys[] = {"name",  "size",   "user",  "group", "mtime",
                                                  "atime", "ctime",  "crtime", "posix", "type"};
    return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys) ? key : "name";
}

bool churns(const SimState &st, const std::string &folder) {
    const auto &v = st.cfg.churn_folders;
    return std::find(v.begin(), v.end(), folder) != v.end();
}

// A folder that other users change while it is being read: after each page,
// three new files appear at the front of the name order and the last file
// of the listing goes away.
void churn(SimState &st, const FolderCache::View &view) {
    const auto &v = *view.entries;
    if (v.empty()) return;
    std::string dir = v.front().fs_path.substr(0, v.front().fs_path.rfind('/'));
    for (const char *tail : {" a.mkv", " b.mkv", " c.mkv"}) {
        char name[64];
        snprintf(name, sizeof name, "!new %06llu%s",
                 static_cast<unsigned long long>(st.churned++), tail);
        int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    for (auto it = view.order->rbegin(); it != view.order->rend(); ++it) {
        if (v[*it].isdir) continue;
        unlink(v[*it].fs_path.c_str());
        break;
    }
}

std::string do_list(SimState &st, const httplib::Request &req) {
    std::string method = param(req, "method");
    if (method != "list" && method != "list_share") return err(103);
    st.stats.list_requests++;
    long long offset = number(param(req, "offset"), 0);
    long long limit = number(param(req, "limit"), 0);
    if (offset < 0 || limit < 0) return err(400);
    std::string sort_by = known_sort_key(param(req, "sort_by"));
    bool desc = param(req, "sort_direction") == "desc";
    // List version 1 (the legacy CGI of DSM 5) reads `additional` as a comma
    // list and ignores a JSON array; version 2 takes only the array.
    Extra x = parse_additional(param(req, "additional"), st.cfg.layout == Layout::dsm5);

    std::string d;
    auto page = [&](const char *key, size_t total, auto &&entry_at) {
        size_t from = std::min(total, static_cast<size_t>(offset));
        size_t to = limit == 0 ? total : std::min(total, from + static_cast<size_t>(limit));
        d = "{\"";
        d += key;
        d += "\":[";
        for (size_t i = from; i < to; ++i) {
            if (i > from) d += ",";
            entry_json(d, entry_at(i), x);
        }
        d += "],\"offset\":" + std::to_string(offset) + ",\"total\":" + std::to_string(total) + "}";
    };
    if (method == "list_share") {
        std::vector<Entry> v;
        if (int rc = list_shares(st.root_real, v)) return err(rc);
        x.size = false;  // shares carry no size
        sort_entries(v, sort_by, desc);
        page("shares", v.size(), [&](size_t i) -> const Entry & { return v[i]; });
        return ok(d);
    }
    if (!req.has_param("folder_path")) return err(400);
    Entry dir;
    if (int rc = resolve(st.root_real, param(req, "folder_path"), dir)) return err(rc);
    if (!dir.isdir) return err(kErrNoSuchFile);
    FolderCache::View view;
    if (int rc = st.folders.get(st.root_real, dir, sort_by, desc, view)) return err(rc);
    const auto &v = *view.entries;
    const auto &order = *view.order;
    std::string ft = param(req, "filetype");
    NamePattern pat(param(req, "pattern"));
    if ((ft == "file" || ft == "dir") || !pat.empty()) {
        std::vector<uint32_t> keep;
        for (uint32_t i : order) {
            const Entry &e = v[i];
            if ((ft == "file" && e.isdir) || (ft == "dir" && !e.isdir)) continue;
            if (!pat.matches_folded(e.folded)) continue;
            keep.push_back(i);
        }
        page("files", keep.size(), [&](size_t i) -> const Entry & { return v[keep[i]]; });
    } else {
        page("files", order.size(), [&](size_t i) -> const Entry & { return v[order[i]]; });
    }
    if (churns(st, dir.dsm_path)) churn(st, view);
    return ok(d);
}

// ---------------------------------------------------------------------------
// SYNO.FileStation.Download

struct FileFd {
    int fd = -1;
    ~FileFd() {
        if (fd >= 0) close(fd);
    }
};

// Turns the parsed Range header into absolute, satisfiable byte ranges for a
// file of `size` bytes (RFC 7233: "a-b" is clamped to the end, "a-" runs to
// the end, "-n" is the last n bytes); unsatisfiable ones are dropped and
// several are coalesced into one. False when ranges were asked for and none
// is satisfiable. The server's own range writer then sends exactly these.
bool fit_ranges(const httplib::Request &req, size_t size) {
    auto &ranges = const_cast<httplib::Ranges &>(req.ranges);
    if (ranges.empty()) return true;
    httplib::Ranges keep;
    const auto n = static_cast<ssize_t>(size);
    for (auto [a, b] : ranges) {
        if (a < 0 && b < 0) continue;
        if (a < 0) {  // suffix
            if (b == 0) continue;
            a = b >= n ? 0 : n - b;
            b = n - 1;
        } else {
            if (b < 0 || b >= n) b = n - 1;
            if (a >= n || a > b) continue;
        }
        keep.emplace_back(a, b);
    }
    if (keep.size() > 1) {
        // Several ranges are coalesced into one that spans them all, which
        // is answered as a single part.
        ssize_t lo = keep[0].first, hi = keep[0].second;
        for (const auto &[a, b] : keep) {
            lo = std::min(lo, a);
            hi = std::max(hi, b);
        }
        keep.assign(1, {lo, hi});
    }
    ranges.swap(keep);
    return !ranges.empty();
}

// A comma list as the server reads it: `,` separates the items and `\`
// takes the next character as it stands (so `\,` is a comma inside an item
// and `\\` one backslash); a lone `\` at the end is dropped. Empty items are
// left out.
std::vector<std::string> escaped_list(const std::string &raw) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\') {
            if (++i < raw.size()) cur.push_back(raw[i]);
        } else if (c == ',') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// The paths of a download request: a JSON array of strings, or else the
// raw text read as a comma list, as the server reads it (so a raw path
// holding a comma names several paths, and a backslash escapes the
// character after it).
std::vector<std::string> download_paths(const std::string &raw) {
    std::vector<std::string> out;
    if (!raw.empty() && raw.front() == '[') {
        if (yyjson_doc *doc = yyjson_read(raw.data(), raw.size(), 0)) {
            yyjson_val *root = yyjson_doc_get_root(doc);
            size_t i, n;
            yyjson_val *v;
            bool all_strings = yyjson_is_arr(root);
            if (all_strings) {
                yyjson_arr_foreach(root, i, n, v) {
                    if (!yyjson_is_str(v)) all_strings = false;
                    else out.emplace_back(yyjson_get_str(v), yyjson_get_len(v));
                }
            }
            yyjson_doc_free(doc);
            if (!all_strings) out.clear();
            return out;
        }
    }
    return escaped_list(raw);
}

// The end record of a zip archive without members: what several paths are
// answered with here (the server packs them into one archive).
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

// A missing file: HTTP 404 with error 408 as the guide says, except on DSM 7
// (7.2.1 seen), whose web server answers 502 with its own HTML page.
void not_found(SimState &st, httplib::Response &res) {
    if (st.cfg.layout == Layout::dsm7) {
        res.status = 502;
        res.set_content("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                        "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n"
                        "</body>\r\n</html>\r\n",
                        "text/html");
        return;
    }
    res.status = 404;
    res.set_content(err(kErrNoSuchFile), json_type(st.cfg));
}

// Answers the file itself or an HTTP error in `res` (then `answered` is set),
// or returns a JSON body for the caller to send.
std::string do_download(SimState &st, const httplib::Request &req, httplib::Response &res,
                        httplib::Ranges &ranges, bool &answered) {
    answered = false;
    if (param(req, "method") != "download") return err(103);
    std::vector<std::string> paths = download_paths(param(req, "path"));
    if (paths.empty()) return err(400);
    st.stats.downloads++;
    answered = true;
    Entry e;
    for (const auto &p : paths) {
        if (resolve(st.root_real, p, e) != 0 || (paths.size() == 1 && e.isdir)) {
            not_found(st, res);
            return "";
        }
    }
    if (paths.size() > 1) {
        res.status = 200;
        res.set_header("Content-Disposition", "attachment; filename=\"download.zip\"");
        res.set_content(std::string(kEmptyZip, sizeof kEmptyZip), "application/zip");
        return "";
    }
    auto f = std::make_shared<FileFd>();
    f->fd = open(e.fs_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) {
        not_found(st, res);
        return "";
    }
    std::string type = "application/octet-stream";
    if (param(req, "mode") == "download") {
        std::string n;
        for (unsigned char c : e.name) {
            if (isalnum(c) || c == '.' || c == '-' || c == '_') {
                n.push_back(static_cast<char>(c));
            } else {
                char b[4];
                snprintf(b, sizeof b, "%%%02X", c);
                n += b;
            }
        }
        res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + n);
    } else {
        type = mime_type(e.name);
    }
    res.set_header("Accept-Ranges", "bytes");
    const_cast<httplib::Ranges &>(req.ranges).swap(ranges);  // the file itself honours them
    size_t size = static_cast<size_t>(e.st.st_size);
    if (!fit_ranges(req, size)) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("", "text/plain");
        return "";
    }
    // The status stays unset: the server answers 206 for a ranged request.
    const int trickle = st.cfg.trickle;
    res.set_content_provider(size, type,
                             [f, trickle](size_t offset, size_t length, httplib::DataSink &sink) {
                                 char buf[64 * 1024];
                                 size_t want = std::min(length, sizeof buf);
                                 if (trickle > 0) {
                                     // A quarter of a second's worth at a time.
                                     size_t chunk = std::max<size_t>(1, static_cast<size_t>(trickle) / 4);
                                     want = std::min(want, chunk);
                                     std::this_thread::sleep_for(std::chrono::milliseconds(
                                         1000 * static_cast<long>(chunk) / trickle));
                                 }
                                 ssize_t n = pread(f->fd, buf, want, static_cast<off_t>(offset));
                                 if (n <= 0) {
                                     // A file that shrank: pad with zero bytes so
                                     // the announced length still holds.
                                     memset(buf, 0, want);
                                     n = static_cast<ssize_t>(want);
                                 }
                                 return sink.write(buf, static_cast<size_t>(n));
                             });
    return "";
}

// ---------------------------------------------------------------------------
// SYNO.DownloadStation.Task

std::string task_json(const Task &t, bool detail, bool size_as_text) {
    std::string s = "{\"id\":";
    json_str(s, t.id);
    s += size_as_text ? ",\"size\":\"0\"" : ",\"size\":0";
    s += ",\"status\":\"waiting\",\"title\":";
    json_str(s, t.title);
    s += ",\"type\":\"http\",\"username\":";
    json_str(s, t.username);
    if (detail) {
        s += ",\"additional\":{\"detail\":{\"connected_leechers\":0,\"connected_seeders\":0,"
             "\"create_time\":" +
             std::to_string(t.create_time) + ",\"destination\":";
        json_str(s, t.destination);
        s += ",\"priority\":\"auto\",\"total_peers\":0,\"uri\":";
        json_str(s, t.uri);
        s += "}}";
    }
    s += "}";
    return s;
}

std::string title_of(const std::string &uri) {
    std::string u = uri.substr(0, uri.find_first_of("?#"));
    size_t slash = u.find_last_of('/');
    std::string t = slash == std::string::npos ? u : u.substr(slash + 1);
    return t.empty() ? uri : t;
}

// Whether a piece of `uri` is a link the server queues: a scheme
// (letters, digits, "+", "-", "." after a letter) and a colon, then more.
bool is_link(std::string_view u) {
    if (u.empty() || !isalpha(static_cast<unsigned char>(u[0]))) return false;
    for (size_t i = 1; i < u.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(u[i]);
        if (c == ':') return i + 1 < u.size();
        if (!isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

std::string do_task(SimState &st, const httplib::Request &req, const std::string &user) {
    std::string method = param(req, "method");
    if (method == "create") {
        st.stats.task_creates++;
        if (st.cfg.ds_error) return err(st.cfg.ds_error);
        std::string uri = param(req, "uri");
        if (uri.empty()) return err(101);
        std::string dest = req.has_param("destination") ? param(req, "destination")
                                                         : st.cfg.ds_default_dest;
        if (dest.empty()) return err(406);
        Entry d;
        if (dest[0] == '/' || resolve(st.root_real, "/" + dest, d) != 0 || !d.isdir)
            return err(403);
        // The decoded `uri` is split on every comma, as the server does: a
        // link holding a comma falls apart. Each piece that is a link is
        // queued; a piece that is none (the rest of a cut link) makes the
        // answer an error, as Download Station 3.8 did (it queued the part
        // before the comma and reported the rest). A comma the client sent as
        // %252C arrives as "%2C" and keeps the link whole.
        std::vector<std::string_view> uris;
        bool broken = false;
        for (std::string_view u : tools::split_list(uri)) {
            if (is_link(u)) uris.push_back(u);
            else broken = true;
        }
        if (st.cfg.max_tasks > 0 &&
            st.task_count() + uris.size() > static_cast<size_t>(st.cfg.max_tasks))
            return err(401);
        for (const auto &u : uris) {
            Task t;
            t.uri = std::string(u);
            t.destination = dest;
            t.title = title_of(t.uri);
            t.username = user;
            t.create_time = time(nullptr);
            st.add_task(t);
            st.stats.tasks_created++;
        }
        if (broken) return err(kErrInvalidParameter);
        return st.cfg.create_empty_data ? ok("{}") : ok("");
    }
    if (method == "list" || method == "getinfo") {
        std::string add = param(req, "additional");
        bool detail = add.find("detail") != std::string::npos;
        bool size_text = st.cfg.layout != Layout::dsm7;
        std::vector<Task> all = st.tasks();
        if (method == "getinfo") {
            std::string ids = "," + param(req, "id") + ",";
            std::vector<Task> pick;
            for (auto &t : all)
                if (ids.find("," + t.id + ",") != std::string::npos) pick.push_back(t);
            if (pick.empty()) return err(404);
            std::string d = "{\"tasks\":[";
            for (size_t k = 0; k < pick.size(); ++k) {
                if (k) d += ",";
                d += task_json(pick[k], detail, size_text);
            }
            return ok(d + "]}");
        }
        long long offset = number(param(req, "offset"), 0);
        long long limit = number(param(req, "limit"), 0);
        if (offset < 0 || limit < 0) return err(400);
        size_t from = std::min(all.size(), static_cast<size_t>(offset));
        size_t to = limit <= 0 ? all.size() : std::min(all.size(), from + static_cast<size_t>(limit));
        std::string d = "{\"offset\":" + std::to_string(offset) + ",\"tasks\":[";
        for (size_t k = from; k < to; ++k) {
            if (k > from) d += ",";
            d += task_json(all[k], detail, size_text);
        }
        d += "],\"total\":" + std::to_string(all.size()) + "}";
        return ok(d);
    }
    return err(103);
}

// ---------------------------------------------------------------------------
// Dispatch.

// The HTML page each injected fault answers with (a truncated answer is the
// real answer cut in half instead).
struct FaultPage {
    SimState::Fault fault;
    int status;
    const char *title;
};
constexpr FaultPage kFaultPages[] = {
    {SimState::Fault::http500, 500, "Internal Server Error"},
    {SimState::Fault::http502, 502, "Bad Gateway"},
    {SimState::Fault::http503, 503, "Service Unavailable"},
    {SimState::Fault::http504, 504, "Gateway Timeout"},
    {SimState::Fault::http429, 429, "Too Many Requests"},
    {SimState::Fault::non_json, 200, "Service Unavailable"},
};

void apply_fault(SimState::Fault f, int retry_after, httplib::Response &res) {
    if (f == SimState::Fault::http429) res.set_header("Retry-After", std::to_string(retry_after));
    for (const auto &p : kFaultPages)
        if (p.fault == f) send_html(res, p.status, p.title);
}

// Whether a request of `api` reaches into a folder no account may read.
bool denied(const SimState &st, const httplib::Request &req, const std::string &api) {
    std::string path = api == kList ? param(req, "folder_path") : api == kDownload ? param(req, "path") : "";
    if (path.empty()) return false;
    std::vector<std::string> paths = api == kDownload ? download_paths(path) : std::vector<std::string>{path};
    for (const auto &d : st.cfg.denied)
        for (const auto &p : paths)
            if (p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/'))
                return true;
    return false;
}

void webapi(SimState &st, const httplib::Request &req, httplib::Response &res) {
    // A Range header applies to file data only: JSON answers, error pages
    // and archives go out whole, as the server sends them.
    httplib::Ranges ranges;
    ranges.swap(const_cast<httplib::Ranges &>(req.ranges));
    std::string cgi = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
    const std::vector<ApiDesc> table = api_table(st.cfg);
    bool cgi_known = false;
    for (const auto &a : table)
        if (cgi == a.path) cgi_known = true;
    if (!cgi_known) {
        send_html(res, 404, "Page Not Found");
        return;
    }
    std::string api = param(req, "api"), method = param(req, "method"),
                version = param(req, "version");
    if (api.empty() || method.empty() || version.empty()) {
        send_json(st, res, err(101));
        return;
    }
    const ApiDesc *desc = nullptr;
    for (const auto &a : table)
        if (api == a.name && cgi == a.path) desc = &a;
    if (!desc) {
        send_json(st, res, err(102));
        return;
    }
    long long v = number(version, -1);
    if (v < desc->min || v > desc->max) {
        send_json(st, res, err(104));
        return;
    }

    if (int ms = st.latency_ms(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    SimState::Fault fault = st.draw_fault(api);
    if (fault != SimState::Fault::none) st.stats.faults_injected++;
    if (fault != SimState::Fault::none && fault != SimState::Fault::truncate) {
        apply_fault(fault, st.faults().retry_after, res);
        return;
    }

    std::string body;
    if (api == kInfo) {
        body = do_info(st, req);
    } else if (api == kAuth) {
        body = do_auth(st, req, res, v);
    } else if (api == kList || api == kDownload || api == kTask) {
        std::string sid = sid_of(req);
        std::string login_ip;
        std::string user = st.touch_session(sid, &login_ip);
        const Account *acc = user.empty() ? nullptr : st.account(user);
        if (user.empty()) {
            st.stats.dead_sid++;
            if (api == kDownload) res.set_header("x-request-error", "unauth");
            body = err(st.dead_session_code(api, sid));
        } else if (st.cfg.ip_check && login_ip != req.remote_addr) {
            st.stats.ip_mismatch++;
            body = err(150);
        } else if (api != kTask && acc && acc->no_filestation) {
            body = err(160);
        } else if (denied(st, req, api)) {
            body = err(105);
        } else if (api == kList) {
            body = do_list(st, req);
        } else if (api == kTask) {
            body = do_task(st, req, user);
        } else {
            bool answered = false;
            body = do_download(st, req, res, ranges, answered);
            if (answered) return;
        }
    } else {
        body = err(103);
    }
    if (fault == SimState::Fault::truncate) body = body.substr(0, body.size() / 2);
    send_json(st, res, body);
}

// ---------------------------------------------------------------------------
// Test control (/sim/...). The simulator listens on loopback only.

double rate(const std::string &s) {
    char *end = nullptr;
    double d = strtod(s.c_str(), &end);
    if (!end || *end || d < 0) return 0;
    return d > 1 ? 1 : d;
}

std::string faults_json(const Faults &f) {
    std::string s = "{\"http500\":" + std::to_string(f.http500) +
                    ",\"http502\":" + std::to_string(f.http502) +
                    ",\"http503\":" + std::to_string(f.http503) +
                    ",\"http504\":" + std::to_string(f.http504) +
                    ",\"http429\":" + std::to_string(f.http429) +
                    ",\"truncate\":" + std::to_string(f.truncate) +
                    ",\"non_json\":" + std::to_string(f.non_json) +
                    ",\"latency_ms\":" + std::to_string(f.latency_ms) +
                    ",\"count\":" + std::to_string(f.count) +
                    ",\"retry_after\":" + std::to_string(f.retry_after) + ",\"apis\":[";
    for (size_t i = 0; i < f.apis.size(); ++i) {
        if (i) s += ",";
        json_str(s, f.apis[i]);
    }
    return s + "]}";
}

void admin(SimState &st, const httplib::Request &req, httplib::Response &res) {
    std::string what = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
    std::string out;
    if (what == "expire" || what == "deadcode") {
        if (req.has_param("code")) {
            long long code = number(param(req, "code"), -1);
            if (code <= 0 || code > 9999) {
                res.status = 400;
                res.set_content("{\"error\":\"code must be a DSM error code\"}", "application/json");
                return;
            }
            st.set_dead_code(param(req, "api"), static_cast<int>(code));
        }
        size_t n = what == "expire" ? st.expire_sessions(param(req, "account")) : 0;
        out = "{\"expired\":" + std::to_string(n) + "}";
    } else if (what == "otp") {
        std::string code = st.current_otp(param(req, "account"));
        if (code.empty()) {
            res.status = 404;
            res.set_content("{\"error\":\"no two-step account of that name\"}", "application/json");
            return;
        }
        out = "{\"account\":";
        json_str(out, param(req, "account"));
        out += ",\"code\":";
        json_str(out, code);
        out += "}";
    } else if (what == "revoke") {
        out = "{\"revoked\":" + std::to_string(st.revoke_device_tokens()) + "}";
    } else if (what == "stats") {
        const Stats &s = st.stats;
        out = "{\"requests\":" + std::to_string(s.requests) +
              ",\"discoveries\":" + std::to_string(s.discoveries) +
              ",\"logins_ok\":" + std::to_string(s.logins_ok) +
              ",\"logins_failed\":" + std::to_string(s.logins_failed) +
              ",\"logouts\":" + std::to_string(s.logouts) +
              ",\"list_requests\":" + std::to_string(s.list_requests) +
              ",\"downloads\":" + std::to_string(s.downloads) +
              ",\"tasks_created\":" + std::to_string(s.tasks_created) +
              ",\"task_creates\":" + std::to_string(s.task_creates) +
              ",\"ip_mismatch\":" + std::to_string(s.ip_mismatch) +
              ",\"plain_to_https\":" + std::to_string(s.plain_to_https) +
              ",\"redirects\":" + std::to_string(s.redirects) +
              ",\"faults_injected\":" + std::to_string(s.faults_injected) +
              ",\"dead_sid\":" + std::to_string(s.dead_sid) +
              ",\"otp_ok\":" + std::to_string(s.otp_ok) +
              ",\"otp_failed\":" + std::to_string(s.otp_failed) +
              ",\"device_logins\":" + std::to_string(s.device_logins) +
              ",\"tokens_issued\":" + std::to_string(s.tokens_issued) +
              ",\"sessions\":" + std::to_string(st.session_count()) + ",\"logins_per_account\":{";
        bool first = true;
        for (const auto &[name, n] : st.logins_by_account()) {
            if (!first) out += ",";
            first = false;
            json_str(out, name);
            out += ":" + std::to_string(n);
        }
        out += "}}";
    } else if (what == "tasks") {
        out = "{\"tasks\":[";
        auto all = st.tasks();
        for (size_t i = 0; i < all.size(); ++i) {
            if (i) out += ",";
            out += task_json(all[i], true, false);
        }
        out += "]}";
    } else if (what == "faults") {
        Faults f = st.faults();
        if (req.has_param("http500")) f.http500 = rate(param(req, "http500"));
        if (req.has_param("http502")) f.http502 = rate(param(req, "http502"));
        if (req.has_param("http503")) f.http503 = rate(param(req, "http503"));
        if (req.has_param("http504")) f.http504 = rate(param(req, "http504"));
        if (req.has_param("count")) f.count = param(req, "count") == "-1" ? -1 : number(param(req, "count"), -1);
        if (req.has_param("retry_after")) f.retry_after = static_cast<int>(std::max(0LL, number(param(req, "retry_after"), 1)));
        if (req.has_param("http429")) f.http429 = rate(param(req, "http429"));
        if (req.has_param("truncate")) f.truncate = rate(param(req, "truncate"));
        if (req.has_param("non_json")) f.non_json = rate(param(req, "non_json"));
        if (req.has_param("latency_ms")) f.latency_ms = static_cast<int>(number(param(req, "latency_ms"), 0));
        if (f.latency_ms < 0) f.latency_ms = 0;
        if (req.has_param("apis")) {
            f.apis.clear();
            std::string a = param(req, "apis");
            for (std::string_view n : tools::split_list(a)) f.apis.emplace_back(n);
        }
        st.set_faults(f);
        out = faults_json(f);
    } else if (what == "unblock") {
        st.unblock();
        out = "{\"unblocked\":true}";
    } else {
        res.status = 404;
        res.set_content("{\"error\":\"unknown control\"}", "application/json");
        return;
    }
    res.status = 200;
    res.set_content(out, "application/json");
}

// Query parameters whose values never reach the request log.
bool secret_param(const std::string &k) {
    static constexpr std::string_view kSecrets[] = {"passwd", "pw", "password", "_sid", "sid",
                                                     "otp_code", "device_id"};
    return std::find(std::begin(kSecrets), std::end(kSecrets), k) != std::end(kSecrets);
}

// Masks the values of secret query parameters for the request log.
std::string masked_target(const httplib::Request &req) {
    std::string s = req.path;
    char sep = '?';
    for (const auto &[k, v] : req.params) {
        s += sep;
        sep = '&';
        s += k + "=";
        if (secret_param(k))
            s += "***";
        else
            s += httplib::detail::encode_query_param(v);
    }
    return s;
}

}  // namespace

void install_routes(httplib::Server &svr, SimState &st) {
    if (st.cfg.redirect_https > 0) {
        // A NAS that forces HTTPS: nginx answers every plain request with a
        // redirect to the HTTPS port of the host the client asked for. The
        // test-control routes stay reachable.
        svr.set_pre_routing_handler([&st](const httplib::Request &req, httplib::Response &res) {
            if (req.path.compare(0, 5, "/sim/") == 0) return httplib::Server::HandlerResponse::Unhandled;
            st.stats.requests++;
            st.stats.redirects++;
            std::string host = req.get_header_value("Host");
            if (!host.empty() && host[0] == '[') host = host.substr(0, host.find(']') + 1);
            else host = host.substr(0, host.find(':'));
            if (host.empty()) host = "127.0.0.1";
            res.status = 301;
            res.set_header("Location", "https://" + host + ":" + std::to_string(st.cfg.redirect_https) +
                                           (req.target.empty() ? "/" : req.target));
            res.set_content("<html>\r\n<head><title>301 Moved Permanently</title></head>\r\n<body>\r\n"
                            "<center><h1>301 Moved Permanently</h1></center>\r\n<hr><center>nginx</center>\r\n"
                            "</body>\r\n</html>\r\n",
                            "text/html");
            return httplib::Server::HandlerResponse::Handled;
        });
    }
    auto api = [&st](const httplib::Request &req, httplib::Response &res) {
        st.stats.requests++;
        webapi(st, req, res);
    };
    svr.Get("/webapi/(.+)", api);
    svr.Post("/webapi/(.+)", api);
    svr.Get("/sim/([a-z]+)", [&st](const httplib::Request &req, httplib::Response &res) {
        admin(st, req, res);
    });
    svr.Get("/", [](const httplib::Request &, httplib::Response &res) {
        send_html(res, 200, "DSM simulator");
    });
    if (st.cfg.log) {
        svr.set_logger([](const httplib::Request &req, const httplib::Response &res) {
            fprintf(stderr, "dsm-sim: %s %s -> %d\n", req.method.c_str(),
                    masked_target(req).c_str(), res.status);
        });
    }
}

}  // namespace sim
