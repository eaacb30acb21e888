// flood_bench.cpp - a folder whose paths were chosen to collide in a path
// set, against a folder of the same shape whose paths were not.
//
//   dsmpl_flood_bench [runs]      (default 5; each figure is the median)
//
// The colliding folder is the one a server could have sent against the path
// set's earlier, unkeyed hash (kept below as `unkeyed_hash`): 100,000 paths
// with one hash, so that they all fall on one probe chain of every set on the
// way to the 262,144 slots of a 100,000-entry listing, and every slot of the
// chain asks the sink to compare the paths. Each path is a 16-byte prefix that numbers it
// and an 8-byte tail solved for by running that hash backwards. The plain
// folder has the same prefixes and tails of the same bytes, chosen at random.
//
// Printed: one listing of each folder (200 pages of 500, a session-cache hit,
// through the handler table) and dsmpl_parse_items of each as one page, with
// the ratio of the colliding folder to the plain one.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "rtplg.h"

namespace {

constexpr int k_entries = 100000;
constexpr int k_page = 500;
constexpr uint64_t k_mul = 0x9E3779B97F4A7C15ull;
constexpr uint64_t k_mul2 = 0xBF58476D1CE4E5B9ull;

// The earlier hash of the path set: eight bytes a step, the last 0 to 7
// zero-padded, the length first, a final mix.
uint32_t unkeyed_hash(const char *p, size_t n) {
    uint64_t h = n * k_mul;
    uint64_t w;
    for (; n >= 8; p += 8, n -= 8) {
        memcpy(&w, p, 8);
        h = (h ^ w) * k_mul;
        h ^= h >> 29;
    }
    w = 0;
    memcpy(&w, p, n);
    h = (h ^ w) * k_mul;
    h ^= h >> 32;
    h *= k_mul2;
    h ^= h >> 29;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

uint64_t inverse(uint64_t a) { // of an odd number, modulo 2^64
    uint64_t x = a;
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
}

uint64_t unshift(uint64_t y, int s) { // inverse of x ^ (x >> s)
    uint64_t x = y;
    for (int i = 0; i < 64 / s + 1; ++i) x = y ^ (x >> s);
    return x;
}

uint64_t rng_state = 0x243F6A8885A308D3ull;
uint64_t rnd() {
    rng_state += 0x9E3779B97F4A7C15ull;
    uint64_t z = rng_state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool tail_ok(uint64_t w) {
    for (int i = 0; i < 8; ++i) {
        const unsigned c = (w >> (8 * i)) & 0xFF;
        if (c < 0x20 || c > 0x7E || c == '/' || c == '"' || c == '\\') return false;
    }
    return true;
}

// The 8-byte tail that gives "<prefix><tail>" (24 bytes) the hash `want`
// under the unkeyed hash.
uint64_t colliding_tail(const char *prefix, uint32_t want) {
    uint64_t h = 24 * k_mul, w;
    for (int b = 0; b < 2; ++b) {
        memcpy(&w, prefix + 8 * b, 8);
        h = (h ^ w) * k_mul;
        h ^= h >> 29;
    }
    static const uint64_t inv1 = inverse(k_mul), inv2 = inverse(k_mul2);
    for (;;) {
        // A final state whose fold is the wanted hash, run backwards.
        const uint32_t hi = static_cast<uint32_t>(rnd());
        const uint32_t lo = want ^ hi;
        uint64_t t = (uint64_t{hi} << 32) | lo;
        t = unshift(t, 29) * inv2;
        t ^= t >> 32;
        t *= inv1; // before the empty last word's multiply
        t = unshift(t, 29) * inv1;
        const uint64_t tail = t ^ h;
        if (tail_ok(tail)) return tail;
    }
}

std::string entry(const std::string &path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    return "{\"isdir\":false,\"name\":\"" + name + "\",\"path\":\"" + path +
           "\",\"additional\":{\"size\":123456789,\"time\":{\"mtime\":1700000000}}}";
}

std::vector<std::string> folder(bool colliding) {
    std::vector<std::string> paths;
    uint32_t want = 0;
    for (int i = 0; i < k_entries; ++i) {
        char prefix[17];
        snprintf(prefix, sizeof prefix, "/flood/%09d", i);
        uint64_t tail;
        if (colliding) {
            tail = colliding_tail(prefix, want);
        } else {
            do tail = rnd();
            while (!tail_ok(tail));
        }
        std::string p(prefix, 16);
        p.append(reinterpret_cast<const char *>(&tail), 8);
        if (i == 0 && colliding) want = unkeyed_hash(p.data(), p.size());
        if (colliding && unkeyed_hash(p.data(), p.size()) != want) {
            fprintf(stderr, "flood_bench: a tail does not collide\n");
            exit(2);
        }
        paths.push_back(p);
    }
    return paths;
}

std::string page(const std::vector<std::string> &paths, int first, int n) {
    std::string o = "{\"data\":{\"files\":[";
    for (int k = 0; k < n; ++k) o += (k ? "," : "") + entry(paths[static_cast<size_t>(first + k)]);
    return o + "],\"offset\":" + std::to_string(first) + ",\"total\":" +
           std::to_string(paths.size()) + "},\"success\":true}";
}

struct nas {
    std::vector<std::string> pages;
};

const char *k_info =
    "{\"data\":{\"SYNO.API.Auth\":{\"maxVersion\":7,\"minVersion\":1,\"path\":\"entry.cgi\"},"
    "\"SYNO.FileStation.List\":{\"maxVersion\":2,\"minVersion\":1,\"path\":\"entry.cgi\"}},"
    "\"success\":true}";

int get(void *ctx, const char *url, char **body, int64_t *code, char **) {
    const nas *n = static_cast<const nas *>(ctx);
    std::string b = "{\"success\":true}";
    if (strstr(url, "SYNO.API.Info")) {
        b = k_info;
    } else if (strstr(url, "method=login")) {
        b = "{\"data\":{\"sid\":\"flood-sid\"},\"success\":true}";
    } else if (const char *off = strstr(url, "offset=")) {
        const size_t i = static_cast<size_t>(atoi(off + 7) / k_page);
        b = i < n->pages.size() ? n->pages[i] : "{\"data\":{\"files\":[]},\"success\":true}";
    }
    *body = strdup(b.c_str());
    *code = 200;
    return *body ? 0 : -1;
}

int post(void *, const char *, const char *, const char *, char **, int64_t *, char **) {
    return -1;
}

void release(void *, void *p) { free(p); }

double seconds_of(auto fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const char *k_settings = "{\"Host\":\"nas.flood.lan\",\"UserName\":\"u\",\"Password\":\"p\"}";

} // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const rtplg_handler *h = rtplg_get();
    std::vector<char> out(64u << 20);
    const char *const kind[2] = {"plain", "colliding"};
    nas n[2];
    std::string whole[2];
    for (int c = 0; c < 2; ++c) {
        const std::vector<std::string> paths = folder(c != 0);
        for (int first = 0; first < k_entries; first += k_page)
            n[c].pages.push_back(page(paths, first, k_page));
        whole[c] = page(paths, 0, k_entries);
    }
    const quendrel_io io[2] = {{&n[0], get, post, release}, {&n[1], get, post, release}};
    // The login, outside the timing.
    if (h->list(&io[0], k_settings, "/flood", out.data(), static_cast<int>(out.size())) != RTPLG_OK) {
        fprintf(stderr, "flood_bench: %s\n", dsmpl_last_error());
        return 1;
    }
    // The two folders' runs interleaved, so that a change of the machine's
    // speed shifts both.
    std::vector<double> ls[2], ps[2];
    size_t doc_n[2] = {};
    for (int r = 0; r < runs; ++r)
        for (int c = 0; c < 2; ++c) {
            int rc = 0;
            ls[c].push_back(seconds_of([&] {
                rc = h->list(&io[c], k_settings, "/flood", out.data(), static_cast<int>(out.size()));
            }));
            doc_n[c] = strlen(out.data());
            ps[c].push_back(seconds_of([&] {
                rc |= dsmpl_parse_items(whole[c].c_str(), "/flood", out.data(),
                                        static_cast<int>(out.size()));
            }));
            if (rc != RTPLG_OK) {
                fprintf(stderr, "flood_bench: %s\n", dsmpl_last_error());
                return 1;
            }
        }
    for (int c = 0; c < 2; ++c)
        printf("%-9s folder, %d entries (document %zu bytes): listing %.4f s, "
               "dsmpl_parse_items %.4f s (medians of %d)\n",
               kind[c], k_entries, doc_n[c], median(ls[c]), median(ps[c]), runs);
    printf("colliding / plain: listing %.2fx, dsmpl_parse_items %.2fx\n",
           median(ls[1]) / median(ls[0]), median(ps[1]) / median(ps[0]));
    return 0;
}
