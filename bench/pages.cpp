// pages.cpp - the benchmark's listing and its transports.
#include "pages.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace bench {
namespace {

// splitmix64: a small, fixed generator, so every run serves the same bytes.
uint64_t mix(uint64_t x) {
    // Unsigned arithmetic wraps and each step here can be undone, so two different inputs never
    // give the same output and neighbouring seeds start different sequences.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The output of a draw is also the next state, so the seed alone fixes the sequence. Adding,
// dropping or reordering a draw changes the draws after it.
struct rng {
    uint64_t s;
    uint64_t next() { return s = mix(s); }
    uint64_t below(uint64_t n) { return next() % n; }
};

constexpr const char *kWords[] = {
    "The",     "Last",    "Night",   "Train",    "Ocean",   "Winter",  "Garden",  "Story",
    "Return",  "Shadow",  "River",   "Empire",   "Silent",  "Dream",   "City",    "Lights",
    "Golden",  "Road",    "Home",    "Island",   "Secret",  "Summer",  "Wild",    "Blue",
    "Journey", "Planet",  "Hidden",  "Kingdom",  "Storm",   "Echoes",  "Paper",   "Moon",
    "Distant", "Harbour", "Morning", "Mountain", "Fire",    "Glass",   "Stone",   "Forest",
};
// Words as real libraries carry them: accents, other scripts, punctuation.
constexpr const char *kRareWords[] = {
    "Am\xC3\xA9lie",      "Caf\xC3\xA9",           "Ma\xC3\xB1" "ana",
    "\xC3\x9C" "ber",     "\xE6\x97\xA5\xE6\x9C\xAC\xE3\x81\xAE\xE5\xA4\x8F",
    "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1",
    "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
    "Director's Cut",     "\"Live\"",              "Tom & Jerry",
    "C:\\Backup",         "100%",                  "[Remux]",
    "Part #2",            "A+B",                   "na\xC3\xAFve",
};
constexpr const char *kQuality[] = {"1080p", "720p", "2160p", "WEB-DL", "BluRay", "DVDRip"};
constexpr const char *kExt[] = {"mkv", "mp4", "avi", "m4v", "srt", "nfo", "jpg", "ts"};
// Indexed by the same draw as kExt, so both arrays need the same length and order: index 2 gives
// "avi" in the name and "AVI" as the type.
constexpr const char *kType[] = {"MKV", "MP4", "AVI", "M4V", "SRT", "NFO", "JPG", "TS"};

// Appends `s` as the body of a JSON string (the names hold no control bytes).
void add_json(std::string &o, const std::string &s) {
    for (char c : s) {
        // Bytes of multi-byte UTF-8 characters are 0x80 or above, so they never match these two
        // and pass through unchanged.
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
}

// The seed comes from the index alone, not from the folder or the page. Entry 7 is therefore the
// same whichever page or transport builds it, and entries 7 of two folders differ only in their
// paths.
void add_entry(std::string &o, const char *folder, int i) {
    rng r{0x5EED0000ull + static_cast<uint64_t>(i)};
    const bool dir = r.below(100) < 8;
    std::string name;
    const int words = 1 + static_cast<int>(r.below(4));
    for (int w = 0; w < words; ++w) {
        if (w) name += ' ';
        // The condition is evaluated before the chosen branch, so the two draws have a fixed
        // order: first the 4 in 100 chance of a rare word, then the index into that list.
        name += r.below(100) < 4 ? kRareWords[r.below(sizeof kRareWords / sizeof *kRareWords)]
                                 : kWords[r.below(sizeof kWords / sizeof *kWords)];
    }
    char tail[96];
    // Drawn for directories too, which leave it unused. They do skip the quality and size draws
    // below, so their later draws come from earlier points in the sequence.
    const int ext = static_cast<int>(r.below(sizeof kExt / sizeof *kExt));
    // One draw per statement: the order in which arguments are evaluated is
    // the compiler's choice, and the listing must not depend on it.
    const int year = 1950 + static_cast<int>(r.below(75));
    if (dir) {
        snprintf(tail, sizeof tail, " (%d) - %06d", year, i);
    } else {
        const char *quality = kQuality[r.below(sizeof kQuality / sizeof *kQuality)];
        // The index at the end keeps names unique within a folder even when words, year and
        // quality repeat.
        snprintf(tail, sizeof tail, " (%d) %s - %06d.%s", year, quality, i, kExt[ext]);
    }
    name += tail;
    const std::string path = std::string(folder) + "/" + name;
    // File sizes run from 4096 to 20000004095, past the range of 32 bits, hence long long and
    // %lld.
    const long long size = dir ? 0 : 4096 + static_cast<long long>(r.below(20000000000ull));
    const long long mtime = 1262304000 + static_cast<long long>(r.below(440000000));
    // Creation falls less than 30 days before mtime; atime and ctime are never earlier than mtime.
    const long long crtime = mtime - static_cast<long long>(r.below(86400 * 30));
    const long long atime = mtime + static_cast<long long>(r.below(86400 * 300));
    const long long ctime = mtime + static_cast<long long>(r.below(3600));

    o += "{\"isdir\":";
    o += dir ? "true" : "false";
    o += ",\"name\":\"";
    add_json(o, name);
    o += "\",\"path\":\"";
    add_json(o, path);
    o += "\",\"additional\":{\"real_path\":\"/volume1";
    add_json(o, path);
    char num[320];
    // The leading quote closes the real_path string opened above, and the two final braces close
    // "additional" and the entry.
    snprintf(num, sizeof num,
             "\",\"size\":%lld,\"owner\":{\"user\":\"admin\",\"group\":\"users\",\"uid\":1024,"
             "\"gid\":100},\"time\":{\"atime\":%lld,\"mtime\":%lld,\"ctime\":%lld,"
             "\"crtime\":%lld},\"type\":\"%s\"}}",
             size, atime, mtime, ctime, crtime, dir ? "" : kType[ext]);
    o += num;
}

// Returns a pointer into the URL, just past the '='. The value is neither decoded nor cut off: it
// runs on to the next '&' or the end. Requiring '=' right after the key keeps "offset" from
// matching a longer name that starts the same way.
const char *find_param(const char *url, const char *key) {
    const size_t kl = strlen(key);
    for (const char *q = strchr(url, '?'); q; q = strchr(q + 1, '&')) {
        if (strncmp(q + 1, key, kl) == 0 && q[1 + kl] == '=') return q + 2 + kl;
    }
    return nullptr;
}

// Which answer a request gets. Returns the body, or null for an unknown URL.
const char *route(served *s, const char *url) {
    if (s->counting) s->requests.fetch_add(1, std::memory_order_relaxed);
    if (strstr(url, "/query.cgi?")) return kApiInfoBody;
    if (strstr(url, "method=login")) return kLoginBody;
    if (strstr(url, "method=logout")) return kLogoutBody;
    if (!strstr(url, "api=SYNO.FileStation.List")) return nullptr;
    // Tested before the counter below, so list_requests leaves out share lists.
    if (strstr(url, "method=list_share")) return kSharesBody;
    if (s->counting) s->list_requests.fetch_add(1, std::memory_order_relaxed);
    const char *folder = find_param(url, "folder_path");
    if (!folder) return nullptr;
    // The value is compared still percent-encoded, and the closing '&' makes it match as a whole,
    // so another parameter has to follow folder_path.
    if (strncmp(folder, "%2Fvideo%2FSmall&", 17) == 0) return s->small.c_str();
    if (strncmp(folder, "%2Fvideo%2FEmpty&", 17) == 0) return s->empty.c_str();
    if (strncmp(folder, "%2Fvideo%2FMedium&", 18) == 0) {
        const char *off = find_param(url, "offset");
        // Division rounds down to a whole page: offsets 1000 and 1250 both give page 2, whose body
        // reports offset 1000.
        const long page = off ? strtol(off, nullptr, 10) / kPageSize : 0;
        // The sign is checked before the cast, since a negative page would become a huge index.
        // With 20 pages stored, offset 10000 gives page 20 and so the empty page.
        if (page < 0 || static_cast<size_t>(page) >= s->medium.size())
            return s->empty_medium.c_str();
        return s->medium[static_cast<size_t>(page)].c_str();
    }
    if (strncmp(folder, "%2Fvideo%2FLibrary&", 19) != 0) return nullptr;
    const char *off = find_param(url, "offset");
    const long page = off ? strtol(off, nullptr, 10) / kPageSize : 0;
    if (page < 0 || static_cast<size_t>(page) >= s->large.size()) return s->empty_large.c_str();
    return s->large[static_cast<size_t>(page)].c_str();
}

int prebuilt_get(void *ctx, const char *url, char **body, int64_t *code, char **) {
    const char *b = route(static_cast<served *>(ctx), url);
    *body = const_cast<char *>(b ? b : "not found");
    *code = b ? 200 : 404;
    // An unknown URL is still a completed exchange: the 404 travels in the code, while -1 is kept
    // for a failed transport.
    return 0;
}

int prebuilt_post(void *, const char *, const char *, const char *, char **, int64_t *,
                  char **err) {
    *err = const_cast<char *>("no POST here");
    return -1;
}

// Bodies point into the served object or at string literals, so there is nothing to release.
void prebuilt_free(void *, void *) {}

// Uses malloc because the receiver releases the block with free. The copy includes the terminating
// zero; null means out of memory, which demand_get reports as -1.
char *dup(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

int demand_get(void *, const char *url, char **body, int64_t *code, char **) {
    std::string b;
    const char *folder = find_param(url, "folder_path");
    if (strstr(url, "/query.cgi?")) {
        b = kApiInfoBody;
    } else if (strstr(url, "method=login")) {
        b = kLoginBody;
    } else if (strstr(url, "api=SYNO.FileStation.List") && folder &&
               strncmp(folder, "%2Fvideo%2FSmall&", 17) == 0) {
        b = make_page(kSmallFolder, 0, kSmallEntries, kSmallEntries);
    } else if (strstr(url, "api=SYNO.FileStation.List") && folder) {
        const char *off = find_param(url, "offset");
        const int first = off ? atoi(off) : 0;
        // Offset 99900 leaves 100 entries; an offset at or past the end gives an empty page that
        // still reports the full total. Unlike route, this starts at the exact offset.
        int n = kLargeEntries - first;
        if (n > kPageSize) n = kPageSize;
        if (n < 0) n = 0;
        b = make_page(kLargeFolder, first, n, kLargeEntries);
    } else {
        // This text is also the marker from which the status below becomes 404.
        b = "not found";
    }
    *code = b == "not found" ? 404 : 200;
    *body = dup(b);
    return *body ? 0 : -1;
}

int demand_post(void *, const char *, const char *, const char *, char **, int64_t *, char **) {
    return -1;
}

} // namespace

// The extern declarations in pages.h give these constants external linkage; a const object at
// namespace scope would otherwise be local to this file.
const char *const kApiInfoBody =
    "{\"data\":{\"SYNO.API.Auth\":{\"maxVersion\":7,\"minVersion\":1,\"path\":\"entry.cgi\"},"
    "\"SYNO.API.Info\":{\"maxVersion\":1,\"minVersion\":1,\"path\":\"query.cgi\"},"
    "\"SYNO.FileStation.List\":{\"maxVersion\":2,\"minVersion\":1,\"path\":\"entry.cgi\","
    "\"requestFormat\":\"JSON\"},"
    "\"SYNO.FileStation.Download\":{\"maxVersion\":2,\"minVersion\":1,\"path\":\"entry.cgi\"},"
    "\"SYNO.DownloadStation.Task\":{\"maxVersion\":3,\"minVersion\":1,"
    "\"path\":\"DownloadStation/task.cgi\"}},\"success\":true}";

const char *const kLoginBody =
    "{\"data\":{\"account\":\"bench\",\"device_id\":\"\",\"ik_message\":\"\","
    "\"is_portal_port\":false,\"sid\":\"b3nchS1d-Q2xQ8gKpM0vZr7Tn4Yw9Lc6Hj1Fd5Xs2Ua8Ne3Ri0Ok7Pl4"
    "Vm9Bq6Gt2Cz5Ew1Ay8Dx3\",\"synotoken\":\"--------\"},\"success\":true}";

const char *const kSharesBody =
    "{\"data\":{\"offset\":0,\"shares\":[{\"isdir\":true,\"name\":\"music\",\"path\":\"/music\"},"
    "{\"isdir\":true,\"name\":\"photo\",\"path\":\"/photo\"},"
    "{\"isdir\":true,\"name\":\"video\",\"path\":\"/video\"}],\"total\":3},\"success\":true}";

const char *const kLogoutBody = "{\"success\":true}";

std::string make_page(const char *folder, int offset, int count, int total) {
    std::string o;
    // An estimate to limit regrowth; longer pages still fit. The count must not be negative, as
    // the cast would make it huge.
    o.reserve(static_cast<size_t>(count) * 400 + 128);
    o += "{\"data\":{\"files\":[";
    for (int k = 0; k < count; ++k) {
        if (k) o += ',';
        add_entry(o, folder, offset + k);
    }
    char tail[96];
    snprintf(tail, sizeof tail, "],\"offset\":%d,\"total\":%d},\"success\":true}", offset, total);
    o += tail;
    return o;
}

std::vector<std::string> make_pages(const char *folder, int total) {
    std::vector<std::string> v;
    for (int first = 0; first < total; first += kPageSize) {
        // A total of 1250 gives pages of 500, 500 and 250. A total of 0 gives no pages at all, so
        // an empty folder's answer has to come from make_page with a count of 0.
        const int n = total - first < kPageSize ? total - first : kPageSize;
        v.push_back(make_page(folder, first, n, total));
    }
    return v;
}

// The pointer becomes the context of each call, so the served object must outlive the table and
// its bodies.
quendrel_io prebuilt_io(served *s) {
    return quendrel_io{s, prebuilt_get, prebuilt_post, prebuilt_free};
}

quendrel_io on_demand_io() {
    return quendrel_io{nullptr, demand_get, demand_post, nullptr};
}

} // namespace bench
