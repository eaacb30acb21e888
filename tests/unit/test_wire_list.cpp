// List pages into item records, the path set, and the items document the
// writing sink makes (checked against the independent reference).
#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/items_reference.h"
#include "dsmpl_internal.h"

namespace {

struct Rec {
    std::string path, name;
    long long size, mtime_ms;
    int is_dir;
};

// A listing whose records are kept, freed when the scope ends.
struct List {
    dsmpl_records rec{};
    dsmpl_listing set{&dsmpl_records_sink, &rec, 0, nullptr, 0};
    List() = default;
    List(const List &) = delete;
    ~List() {
        dsmpl_list_free(&set);
        dsmpl_records_free(&rec);
    }
};

struct Page {
    int rc;
    size_t page_n;
    long long total;
    std::string msg;
};

Page parse(List &l, const std::string &body, const char *key = "files") {
    Page p;
    p.page_n = 777; // poisoned: every call must write both counters
    p.total = 777;
    char msg[256] = "untouched";
    p.rc = dsmpl_parse_list_page(body.data(), body.size(), key, &l.set, &p.page_n, &p.total,
                                 msg, sizeof msg);
    p.msg = msg;
    return p;
}

std::string files_page(const std::string &entries, const std::string &total = "99") {
    return R"({"success":true,"data":{"total":)" + total + R"(,"files":[)" + entries + "]}}";
}

std::vector<Rec> records(const List &l) {
    std::vector<Rec> v;
    for (size_t i = 0; i < l.rec.n; ++i) {
        const dsmpl_item &e = l.rec.v[i];
        v.push_back({e.path, e.name, e.size, e.mtime_ms, e.is_dir});
    }
    return v;
}

void expect_records(const List &l, const std::vector<Rec> &want) {
    const std::vector<Rec> got = records(l);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].path, want[i].path);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(got[i].mtime_ms, want[i].mtime_ms);
        EXPECT_EQ(got[i].is_dir, want[i].is_dir);
    }
}

const std::string kDivSlash = "\xE2\x88\x95";

struct PageCase {
    const char *what;
    std::string body;
    int rc;
    const char *msg; // null: untouched
    size_t page_n;
    long long total;
    std::vector<Rec> recs;
};

std::vector<PageCase> page_cases() {
    const std::string n1024(1024, 'n');
    const std::string n1025(1025, 'n');
    return {
        {"empty array", files_page("", "3"), 0, nullptr, 0, 3, {}},
        {"duplicate on one page: first wins, both counted",
         files_page(R"({"path":"/v/a","name":"first"},{"path":"/v/a","name":"second"})"), 0,
         nullptr, 2, 99, {{"/v/a", "first", -1, -1, 0}}},
        {"non-objects are not counted; objects without a path are",
         files_page(R"("x",5,null,[],{},{"path":""},{"path":5},{"name":"n"},{"path":"/ok"})"), 0,
         nullptr, 5, 99, {{"/ok", "ok", -1, -1, 0}}},
        // Entries whose path is not an absolute FileStation path are left
        // out and counted; the entries around them stay.
        {"relative path is left out",
         files_page(R"({"path":"/v/a"},{"path":"video/a.mkv"},{"path":"/v/b"})"), 0, nullptr, 3,
         99, {{"/v/a", "a", -1, -1, 0}, {"/v/b", "b", -1, -1, 0}}},
        {"path with a trailing slash is left out", files_page(R"({"path":"/v/"})"), 0, nullptr,
         1, 99, {}},
        {"a macOS folder icon, a tab and a relative path are left out",
         files_page(R"({"path":"/v/Icon\r","name":"Icon\r"},{"path":"/v/a"},)"
                    R"({"path":"/v/a\tb"},{"path":"a/b"},{"path":"/v/\u0001"},{"path":"/v/b"})"),
         0, nullptr, 6, 99, {{"/v/a", "a", -1, -1, 0}, {"/v/b", "b", -1, -1, 0}}},
        {"sizes",
         files_page(R"({"path":"/a"},{"path":"/b","additional":{"size":-5}},)"
                    R"({"path":"/c","additional":{"size":12.9}},{"path":"/d","additional":{"size":"12"}},)"
                    R"({"path":"/e","additional":{"size":0}},{"path":"/f","additional":{"size":1e19}},)"
                    R"({"path":"/g","additional":{"size":18446744073709551615}},)"
                    R"({"path":"/h","additional":{"size":9007199254740993}},)"
                    R"({"path":"/i","additional":[{"size":5}]})"),
         0, nullptr, 9, 99,
         {{"/a", "a", -1, -1, 0},
          {"/b", "b", -1, -1, 0},
          {"/c", "c", 12, -1, 0},
          {"/d", "d", -1, -1, 0},
          {"/e", "e", 0, -1, 0},
          {"/f", "f", -1, -1, 0},
          {"/g", "g", -1, -1, 0},
          {"/h", "h", 9007199254740993LL, -1, 0},
          {"/i", "i", -1, -1, 0}}},
        {"modification times",
         files_page(R"({"path":"/a","additional":{"time":{"mtime":0}}},)"
                    R"({"path":"/b","additional":{"time":{"mtime":4100000000}}},)"
                    R"({"path":"/c","additional":{"time":{"mtime":4099999999}}},)"
                    R"({"path":"/d","additional":{"time":{"mtime":1.5}}},)"
                    R"({"path":"/e","additional":{"time":{"mtime":"1700000000"}}},)"
                    R"({"path":"/f","additional":{"time":{}}},)"
                    R"({"path":"/g","additional":{"time":{"mtime":-5}}},)"
                    R"({"path":"/h","additional":{"time":{"mtime":1e300}}},)"
                    R"({"path":"/i","additional":{"mtime":1700000000}},)"
                    R"({"path":"/j","additional":{"size":7,"time":{"atime":1,"mtime":1700000000,"mtime":5}}},)"
                    R"({"path":"/k","time":{"mtime":1700000000}})"),
         0, nullptr, 11, 99,
         {{"/a", "a", -1, -1, 0},
          {"/b", "b", -1, -1, 0},
          {"/c", "c", -1, 4099999999000LL, 0},
          {"/d", "d", -1, 1500, 0},
          {"/e", "e", -1, -1, 0},
          {"/f", "f", -1, -1, 0},
          {"/g", "g", -1, -1, 0},
          {"/h", "h", -1, -1, 0},
          {"/i", "i", -1, -1, 0},
          {"/j", "j", 7, 1700000000000LL, 0},
          {"/k", "k", -1, -1, 0}}},
        {"folder flag is the literal true only",
         files_page(R"({"path":"/a","isdir":true},{"path":"/b","isdir":1},)"
                    R"({"path":"/c","isdir":"true"},{"path":"/d","isdir":false})"),
         0, nullptr, 4, 99,
         {{"/a", "a", -1, -1, 1}, {"/b", "b", -1, -1, 0}, {"/c", "c", -1, -1, 0},
          {"/d", "d", -1, -1, 0}}},
        {"names",
         files_page(R"({"path":"/v/x1"},{"path":"/"},{"path":"/v/x3","name":""},)"
                    R"({"path":"/v/x4","name":"a/b"},{"path":"/v/x5","name":"a\u0001b\u007f"},)"
                    R"({"path":"/v/x6","name":")" + n1024 + R"("},)"
                    R"({"path":"/v/x7","name":")" + n1025 + R"("},)"
                    R"({"path":"/v/x8","name":".."},{"path":"/v/x9","name":5},)"
                    R"({"path":"/v/x10","name":"Caf\u00e9 \"q\""})"),
         0, nullptr, 10, 99,
         {{"/v/x1", "x1", -1, -1, 0},
          {"/", "item", -1, -1, 0},
          {"/v/x3", "x3", -1, -1, 0},
          {"/v/x4", "a" + kDivSlash + "b", -1, -1, 0},
          {"/v/x5", "a_b_", -1, -1, 0},
          {"/v/x6", n1024, -1, -1, 0},
          {"/v/x7", "x7", -1, -1, 0},
          {"/v/x8", "x8", -1, -1, 0},
          {"/v/x9", "x9", -1, -1, 0},
          {"/v/x10", "Caf\xC3\xA9 \"q\"", -1, -1, 0}}},
        {"a path holding a NUL is left out",
         files_page(R"({"path":"/v/a"},{"path":"/v/b\u0000.mkv"},{"path":"/v/c"})"), 0, nullptr,
         3, 99, {{"/v/a", "a", -1, -1, 0}, {"/v/c", "c", -1, -1, 0}}},
        // Names written in a legacy code page: the page still reads.
        {"bytes that are not UTF-8: a path is left out, a name gets U+FFFD for each",
         files_page(R"({"path":"/v/a"},{"path":"/v/caf)" "\xE9" R"(","name":"caf)" "\xE9" R"("},)"
                    R"({"path":"/v/b","name":"b)" "\xE9\xE8" R"("},)"
                    R"({"path":"/v/\u00e9","name":")" "\x81" "\xE3\x82\xA2" R"("},)"
                    R"({"path":"/v/c","name":"c","owner":")" "\xFF" R"(",)"
                    R"("additional":{"size":3,"real_path":"/x/)" "\xC0\xAF" R"("}},)"
                    R"({"path":"/v/d)" "\xED\xA0\x80" R"("},{"path":"/v/e)" "\xC3" R"("})"),
         0, nullptr, 7, 99,
         {{"/v/a", "a", -1, -1, 0},
          {"/v/b", "b\xEF\xBF\xBD\xEF\xBF\xBD", -1, -1, 0},
          {"/v/\xC3\xA9", "\xEF\xBF\xBD\xE3\x82\xA2", -1, -1, 0},
          {"/v/c", "c", 3, -1, 0}}},
        {"an escaped lone surrogate still fails the page",
         files_page(R"({"path":"/v/a"},{"path":"/v/\ud800"})"), RTPLG_E_PROTOCOL,
         "the list answer is not a JSON object", 0, -1, {}},
        {"totals: a real is truncated", files_page("", "12.0"), 0, nullptr, 0, 12, {}},
        {"totals: a negative real", files_page("", "-5.7"), 0, nullptr, 0, -5, {}},
        {"totals: a string", files_page("", "\"12\""), 0, nullptr, 0, -1, {}},
        {"totals: out of range", files_page("", "1e19"), 0, nullptr, 0, -1, {}},
        {"totals: missing", R"({"success":true,"data":{"files":[]}})", 0, nullptr, 0, -1, {}},
        {"not an object", "[1]", RTPLG_E_PROTOCOL, "the list answer is not a JSON object", 0, -1,
         {}},
        {"not JSON", "{\"success\":true", RTPLG_E_PROTOCOL, "the list answer is not a JSON object",
         0, -1, {}},
        {"failure envelope", R"({"success":false,"error":{"code":408}})", RTPLG_E_PROTOCOL,
         "the list answer is not a success envelope", 0, -1, {}},
        {"empty root", "{}", RTPLG_E_PROTOCOL, "the list answer is not a success envelope", 0, -1,
         {}},
        {"files is an object", R"({"success":true,"data":{"total":1,"files":{}}})",
         RTPLG_E_PROTOCOL, "the list answer has no files array", 0, -1, {}},
        {"data is an array", R"({"success":true,"data":[]})", RTPLG_E_PROTOCOL,
         "the list answer has no files array", 0, -1, {}},
        {"no data", R"({"success":true})", RTPLG_E_PROTOCOL, "the list answer has no files array",
         0, -1, {}},
    };
}

TEST(WireListPage, CasesTable) {
    for (const PageCase &c : page_cases()) {
        SCOPED_TRACE(c.what);
        List l;
        const Page p = parse(l, c.body);
        EXPECT_EQ(p.rc, c.rc);
        EXPECT_EQ(p.msg, c.msg ? c.msg : "untouched");
        EXPECT_EQ(p.page_n, c.page_n);
        EXPECT_EQ(p.total, c.total);
        expect_records(l, c.recs);
    }
}

TEST(WireListPage, KeyNamesTheArray) {
    List l;
    const std::string shares = R"({"success":true,"data":{"total":1,"shares":[{"path":"/video","isdir":true}]}})";
    Page p = parse(l, files_page(R"({"path":"/a"})"), "shares");
    EXPECT_EQ(p.rc, RTPLG_E_PROTOCOL);
    EXPECT_EQ(p.msg, "the list answer has no shares array");
    p = parse(l, shares, "shares");
    EXPECT_EQ(p.rc, 0);
    expect_records(l, {{"/video", "video", -1, -1, 1}});
    p = parse(l, shares, nullptr);
    EXPECT_EQ(p.rc, RTPLG_E_PROTOCOL);
}

TEST(WireListPage, NullBodyIsNotAnObject) {
    List l;
    size_t n = 5;
    long long t = 5;
    char msg[64];
    EXPECT_EQ(dsmpl_parse_list_page(nullptr, 3, "files", &l.set, &n, &t, msg, sizeof msg),
              RTPLG_E_PROTOCOL);
    EXPECT_STREQ(msg, "the list answer is not a JSON object");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(t, -1);
}

TEST(WireListPage, DuplicatesAcrossPagesKeepTheFirst) {
    List l;
    EXPECT_EQ(parse(l, files_page(R"({"path":"/v/a","name":"one"},{"path":"/v/b"})")).rc, 0);
    const Page p = parse(l, files_page(R"({"path":"/v/b","name":"two"},{"path":"/v/c"})"));
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.page_n, 2u);
    expect_records(l, {{"/v/a", "one", -1, -1, 0}, {"/v/b", "b", -1, -1, 0}, {"/v/c", "c", -1, -1, 0}});
}

// The path set must stay consistent across its doublings: every listed path is
// found again and the table stays at most half full.
TEST(WireListPage, PathSetSurvivesGrowth) {
    std::string first, again;
    for (int i = 0; i < 1000; ++i) {
        const std::string e = R"({"path":"/v/f)" + std::to_string(i) + R"("})";
        first += (i ? "," : "") + e;
        again += e + ",";
    }
    again += R"({"path":"/v/new"})";
    List l;
    ASSERT_EQ(parse(l, files_page(first)).rc, 0);
    const Page p = parse(l, files_page(again));
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.page_n, 1001u);
    ASSERT_EQ(l.rec.n, 1001u);
    EXPECT_STREQ(l.rec.v[1000].path, "/v/new");
    EXPECT_EQ(l.rec.cap, 1024u);
    EXPECT_EQ(l.set.hcap, 2048u);
    EXPECT_GE(l.set.hcap, 2 * l.rec.n);
    size_t used = 0;
    for (size_t i = 0; i < l.set.hcap; ++i) used += l.set.h[i].ref != 0;
    EXPECT_EQ(used, l.rec.n);
}

// The hash the set keeps for each record, by record index.
std::vector<uint32_t> slot_hashes(const List &l) {
    std::vector<uint32_t> h(l.rec.n);
    for (size_t k = 0; k < l.set.hcap; ++k)
        if (l.set.h[k].ref != 0) h[l.set.h[k].ref - 1] = l.set.h[k].hash;
    return h;
}

// Paths that land in the same slot of a fresh 128-slot set but differ in
// bytes: equality is decided by the bytes, not by the slot. The candidates'
// slots are read from the hashes the set keeps.
TEST(WireListPage, PathsSharingASlotAreAllKept) {
    std::vector<std::string> candidates;
    std::string entries;
    for (int i = 0; i < 200; ++i) {
        candidates.push_back("/c/" + std::to_string(i));
        entries += (i ? "," : "") + std::string(R"({"path":")") + candidates.back() + R"("})";
    }
    std::vector<std::string> same;
    {
        List probe;
        ASSERT_EQ(parse(probe, files_page(entries)).rc, 0);
        ASSERT_EQ(probe.rec.n, candidates.size());
        const std::vector<uint32_t> h = slot_hashes(probe);
        // 200 paths over 128 slots: dozens of slots are hit three times.
        for (size_t slot = 0; slot < 128 && same.size() < 3; ++slot) {
            same.clear();
            for (size_t i = 0; i < probe.rec.n; ++i)
                if ((h[i] & 127) == slot) same.push_back(probe.rec.v[i].path);
        }
    }
    ASSERT_GE(same.size(), 3u);
    same.resize(3);
    entries.clear();
    for (const std::string &p : same) entries += R"({"path":")" + p + R"("},)";
    // Repeats of the later ones are found past the first in the probe chain.
    entries += R"({"path":")" + same[2] + R"("},{"path":")" + same[1] + R"("})";
    List l;
    const Page p = parse(l, files_page(entries));
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.page_n, 5u);
    ASSERT_EQ(l.rec.n, 3u);
    ASSERT_EQ(l.set.hcap, 128u);
    const std::vector<uint32_t> h = slot_hashes(l);
    const size_t slot = h[0] & 127;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(l.rec.v[i].path, same[i]);
        // They really share the slot: one probe chain from it.
        EXPECT_EQ(h[i] & 127, slot);
        EXPECT_EQ(l.set.h[(slot + i) & 127].ref, i + 1);
    }
}

// Sets the process seed, which keys the path set, for the scope.
struct seed_scope {
    const uint64_t was = dsmpl_process_seed();
    explicit seed_scope(uint64_t seed) { dsmpl_process_seed_set(seed); }
    seed_scope(const seed_scope &) = delete;
    ~seed_scope() { dsmpl_process_seed_set(was); }
};

// "/<dir>/<number>" for number = 0, 1, ...
struct numbered {
    std::string dir;
    unsigned i = 0;
    std::string next() { return "/" + dir + "/" + std::to_string(i++); }
};

// `n` paths whose hashes under the current seed share their low `bits` bits:
// every path lands on one probe chain of a set of up to 2^bits slots (and of
// every smaller one), as a server that knew the key could send them.
std::vector<std::string> colliding_paths(size_t n, unsigned bits) {
    const uint32_t mask = (1u << bits) - 1;
    numbered gen{"flood"};
    std::vector<std::string> v{gen.next()};
    const uint32_t want = dsmpl_path_hash(v[0].data(), v[0].size()) & mask;
    while (v.size() < n) {
        std::string p = gen.next();
        if ((dsmpl_path_hash(p.data(), p.size()) & mask) == want) v.push_back(std::move(p));
    }
    return v;
}

std::string entries_of(const std::vector<std::string> &paths) {
    std::string e;
    for (const std::string &p : paths) e += (e.empty() ? "" : ",") + (R"({"path":")" + p + R"("})");
    return e;
}

// The slots the path set looks at while two pages of these paths are read
// (the second page repeats the first: every lookup of it finds its path).
size_t probes_for(const std::vector<std::string> &paths) {
    List l;
    const std::string page = files_page(entries_of(paths));
    EXPECT_EQ(parse(l, page).rc, 0);
    EXPECT_EQ(parse(l, page).rc, 0);
    EXPECT_EQ(l.rec.n, paths.size());
    return l.set.probes;
}

// A folder whose paths were chosen to share one probe chain under the key of
// one seed lists like any folder under another: the hash is keyed, so the
// server cannot choose paths that collide without knowing the seed.
TEST(WireListPage, PathSetIsKeyedWithTheProcessSeed) {
    constexpr uint64_t made_for = 0x5EED0000C0FFEEull;
    constexpr size_t n = 1000; // 2048 slots: 11 bits
    std::vector<std::string> flood, plain;
    {
        const seed_scope s(made_for);
        flood = colliding_paths(n, 11);
    }
    numbered gen{"plain"};
    for (size_t i = 0; i < n; ++i) plain.push_back(gen.next());
    {
        // Under its own seed the folder is a flood: each insertion walks the
        // chain of the ones before (n * n / 2 slots a page).
        const seed_scope s(made_for);
        const size_t normal = probes_for(plain);
        EXPECT_LT(normal, 4 * n);
        EXPECT_GT(probes_for(flood), 100 * normal);
    }
    for (const uint64_t seed : {uint64_t{made_for + 1}, uint64_t{0x0123456789ABCDEFull}, uint64_t{~made_for}, uint64_t{0}}) {
        SCOPED_TRACE(seed);
        const seed_scope s(seed);
        const size_t normal = probes_for(plain);
        const size_t flooded = probes_for(flood);
        EXPECT_LT(normal, 4 * n);
        EXPECT_LE(flooded, 2 * normal);
    }
}

// The hash for one seed, as fuzz/seeds.py computes it to write the corpus's
// colliding folder (regenerate the corpus when the hash changes), and as the
// 32-bit targets compute it without a 128-bit product. Lengths on each side
// of the 4-, 8- and 16-byte steps.
TEST(WireListPage, PathHashKnownValues) {
    const seed_scope s(0x5EED0F0F1157ull);
    const struct {
        const char *path;
        uint32_t h;
    } cases[] = {
        {"", 0x159706EDu},
        {"/", 0x7352DB94u},
        {"/ab", 0x056FBE4Fu},
        {"/abc", 0x3BF063F9u},
        {"/abcdef", 0x1B42CFB4u},
        {"/abcdefg", 0x8BB830C0u},
        {"/video/Films/abc", 0x7E1E09DEu},
        {"/video/Films/abcd", 0xC6F50E7Fu},
        {"/video/Library/Some Folder/file_000123.mkv", 0xFAF6F6B0u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(dsmpl_path_hash(c.path, strlen(c.path)), c.h);
    }
}

// Two different paths whose 32-bit hashes are equal (found among many for a
// fixed seed) are two records: the bytes decide, in both sinks.
TEST(WireListPage, PathsWithTheSameHashAreBothKept) {
    const seed_scope s(0x5EED0000C0FFEEull);
    numbered gen{"pair"};
    std::vector<uint64_t> h;
    for (unsigned i = 0; i < 300000; ++i) {
        const std::string p = gen.next();
        h.push_back(uint64_t{dsmpl_path_hash(p.data(), p.size())} << 32 | i);
    }
    std::sort(h.begin(), h.end());
    size_t k = 1;
    while (k < h.size() && (h[k] >> 32) != (h[k - 1] >> 32)) ++k;
    ASSERT_LT(k, h.size()) << "no pair among the candidates";
    const std::string a = "/pair/" + std::to_string(static_cast<uint32_t>(h[k - 1]));
    const std::string b = "/pair/" + std::to_string(static_cast<uint32_t>(h[k]));
    ASSERT_NE(a, b);
    ASSERT_EQ(dsmpl_path_hash(a.data(), a.size()), dsmpl_path_hash(b.data(), b.size()));

    const std::string page = files_page(entries_of({a, b, b, a}));
    List l;
    EXPECT_EQ(parse(l, page).rc, 0);
    EXPECT_EQ(parse(l, page).rc, 0);
    expect_records(l, {{a, a.substr(6), -1, -1, 0}, {b, b.substr(6), -1, -1, 0}});

    ASSERT_EQ(dsmpl_parse_items(page.c_str(), "/pair", nullptr, 0), RTPLG_OK);
    std::vector<ref::item> want{{a, a.substr(6), -1, -1, false}, {b, b.substr(6), -1, -1, false}};
    EXPECT_EQ(dsmpl_result_json(), ref::items_doc(want, "/pair"));
}

// Every path is found again wherever it sits on a later page, whatever the
// lengths around it (empty paths included).
TEST(WireListPage, DuplicatesFoundAtAnyPositionAndLength) {
    std::vector<std::string> paths;
    for (int i = 0; i < 300; ++i)
        paths.push_back("/m/" + std::string(static_cast<size_t>(i * 7 % 61), 'a' + i % 26) + "/" +
                        std::to_string(i));
    std::string first, second;
    for (size_t i = 0; i < paths.size(); ++i) {
        first += R"({"path":")" + paths[i] + R"("},)";
        if (i % 5 == 0) first += R"({"path":""},)";
    }
    first += R"({"path":"/end"})";
    for (size_t i = paths.size(); i-- > 0;) {
        second += R"({"path":")" + paths[i] + R"("},)";
        if (i % 3 == 0) second += R"({"path":""},)";
    }
    second += R"({"path":"/end"})";
    List l;
    ASSERT_EQ(parse(l, files_page(first)).rc, 0);
    ASSERT_EQ(l.rec.n, 301u);
    const Page p = parse(l, files_page(second));
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(l.rec.n, 301u);
}

TEST(WireListPage, LimitOfOneHundredThousandRecords) {
    std::vector<std::string> pages;
    for (int page = 0; page < 200; ++page) {
        std::string entries;
        for (int i = 0; i < 500; ++i)
            entries += (i ? "," : "") + std::string(R"({"path":"/big/)") +
                       std::to_string(page * 500 + i) + R"("})";
        pages.push_back(files_page(entries));
    }
    List l;
    for (const std::string &page : pages) ASSERT_EQ(parse(l, page).rc, 0);
    ASSERT_EQ(l.rec.n, 100000u);
    // Every path is still found after all the rebuilds of the set: listing
    // the same pages again adds nothing (a lost path would hit the limit).
    for (const std::string &page : pages) ASSERT_EQ(parse(l, page).rc, 0);
    ASSERT_EQ(l.rec.n, 100000u);
    // A duplicate at the limit is skipped without error, and so is an entry
    // that is left out: the limit counts what is delivered.
    Page p = parse(l, files_page(R"({"path":"/big/17"},{"path":"/big/Icon\r"},{"path":"x"})"));
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.page_n, 3u);
    p = parse(l, files_page(R"({"path":"/big/99999"},{"path":"/big/new"},{"path":"/big/later"})"));
    EXPECT_EQ(p.rc, RTPLG_E_PROTOCOL);
    EXPECT_EQ(p.msg, "folder has more than 100000 items");
    EXPECT_EQ(p.page_n, 2u);
    EXPECT_EQ(l.rec.n, 100000u);
}

// ---------------------------------------------------------------------------
// The items document.

constexpr char kTail[] =
    R"("title":null,"year":null,"type":null,"media_type":null,"container":null,"imdb":null,"tmdb":null,"available":false})";

std::vector<ref::item> ref_items(const std::vector<Rec> &recs) {
    std::vector<ref::item> v;
    for (const Rec &r : recs) v.push_back({r.path, r.name, r.size, r.mtime_ms, r.is_dir != 0});
    return v;
}

// The writing sink fed records the way the reader feeds it (probe, then
// take), into `b` after what it holds. False when a step failed. The reader
// tells the sink which texts need no escape; `told` false tells it of none,
// and the sink escapes each text itself.
bool write_into(dsmpl_buf *b, const std::vector<Rec> &recs, const char *parent,
                bool told = true) {
    dsmpl_items w{};
    bool ok = dsmpl_items_open(&w, b, parent) == 0;
    for (size_t i = 0; ok && i < recs.size(); ++i) {
        const Rec &r = recs[i];
        const auto plain = [&](const std::string &t) {
            return told && dsmpl_json_plain_len(t.data(), t.size()) == t.size();
        };
        const dsmpl_entry e{r.path.data(), r.path.size(), r.name.data(), r.name.size(),
                            r.size,        r.mtime_ms,    r.is_dir,      plain(r.path),
                            plain(r.name)};
        ok = dsmpl_items_sink.probe(&w, e.path, e.path_n, e.path_plain) == 0 &&
             dsmpl_items_sink.take(&w, i, &e) == 0;
    }
    ok = ok && dsmpl_items_close(&w) == 0;
    dsmpl_items_free(&w);
    return ok;
}

std::string write_doc(const std::vector<Rec> &recs, const char *parent) {
    dsmpl_buf b{};
    EXPECT_TRUE(write_into(&b, recs, parent));
    std::string s(b.p ? b.p : "", b.n);
    dsmpl_buf_free(&b);
    return s;
}

// The items document of one record, without the array around it.
std::string record_json(const Rec &e, const char *parent) {
    const std::string d = write_doc({e}, parent);
    EXPECT_EQ(d.substr(0, 10), R"({"items":[)");
    EXPECT_EQ(d.substr(d.size() - 2), "]}");
    return d.substr(10, d.size() - 12);
}

// A written listing over pages into `doc` after what it holds; false when a
// page failed.
bool written_into(dsmpl_buf *doc, const std::vector<std::string> &pages, const char *parent) {
    dsmpl_items it{};
    dsmpl_listing l{&dsmpl_items_sink, &it, 0, nullptr, 0};
    bool ok = dsmpl_items_open(&it, doc, parent) == 0;
    for (const std::string &b : pages) {
        char msg[256];
        size_t n = 0;
        long long t = 0;
        ok = ok && dsmpl_parse_list_page(b.data(), b.size(), "files", &l, &n, &t, msg,
                                         sizeof msg) == 0;
    }
    ok = ok && dsmpl_items_close(&it) == 0;
    dsmpl_list_free(&l);
    dsmpl_items_free(&it);
    return ok;
}

// A written list over pages: the document its records make (empty on a
// failed page).
std::string written(const std::vector<std::string> &pages, const char *parent) {
    dsmpl_buf doc{};
    const bool ok = written_into(&doc, pages, parent);
    std::string s = ok && doc.p ? std::string(doc.p, doc.n) : "";
    dsmpl_buf_free(&doc);
    return s;
}

TEST(WireItemsJson, EmptyList) {
    EXPECT_EQ(write_doc({}, "/video"), R"({"items":[]})");
    EXPECT_EQ(write_doc({}, nullptr), R"({"items":[]})");
    EXPECT_EQ(ref::items_doc({}, "/video"), R"({"items":[]})");
}

TEST(WireItemsJson, ExactRecordsAndParentIds) {
    const std::string page = files_page(R"({"path":"/video/Movies","name":"Movies","isdir":true,)"
                                        R"("additional":{"size":0,"time":{"mtime":1700000000}}},)"
                                        R"({"path":"/video/a\"b\\c.mkv","name":"Say \"hi\"\t"})");
    List l;
    ASSERT_EQ(parse(l, page).rc, 0);
    const std::vector<Rec> recs = records(l);
    const std::string folder =
        R"({"name":"Movies","path":"/video/Movies","folder":true,"kind":"dir","size":0,)"
        R"("mtime_ms":1700000000000,"id":"/video/Movies","parent_id":)";
    const std::string file =
        R"({"name":"Say \"hi\"_","path":"/video/a\"b\\c.mkv","folder":false,"kind":"file",)"
        R"("size":-1,"mtime_ms":-1,"id":"/video/a\"b\\c.mkv","parent_id":)";
    const std::string with_parent = std::string(R"("/video\"x",)") + kTail;
    const std::string no_parent = std::string("null,") + kTail;

    const std::string want = R"({"items":[)" + folder + with_parent + "," + file + with_parent + "]}";
    EXPECT_EQ(written({page}, "/video\"x"), want);
    // A sink told of no plain text escapes each itself, to the same bytes.
    dsmpl_buf untold{};
    ASSERT_TRUE(write_into(&untold, recs, "/video\"x", false));
    EXPECT_EQ(std::string(untold.p, untold.n), want);
    dsmpl_buf_free(&untold);
    EXPECT_EQ(ref::items_doc(ref_items(recs), "/video\"x"), want);
    for (const char *parent : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(parent ? "empty parent" : "null parent");
        const std::string none = R"({"items":[)" + folder + no_parent + "," + file + no_parent + "]}";
        EXPECT_EQ(written({page}, parent), none);
        EXPECT_EQ(ref::items_doc(ref_items(recs), parent), none);
        EXPECT_EQ(record_json(recs[1], parent), file + no_parent);
    }
    EXPECT_EQ(record_json(recs[0], "/video\"x"), folder + with_parent);
}

TEST(WireItemsJson, ExtremeNumbersInDecimal) {
    const Rec e{"/n", "n", LLONG_MIN, LLONG_MAX, 0};
    EXPECT_NE(record_json(e, nullptr)
                  .find(R"("size":-9223372036854775808,"mtime_ms":9223372036854775807,"id":"/n")"),
              std::string::npos);
    EXPECT_EQ(write_doc({e}, nullptr), ref::items_doc(ref_items({e}), nullptr));
}

// The document goes after what the buffer holds, and its block follows the
// buffer's growth rule: the smallest 256 * 2^k that holds it, even where
// escapes make it longer than the raw names and paths.
TEST(WireItemsJson, AppendsAndKeepsTheGrowthRule) {
    std::string entries;
    for (int i = 0; i < 3000; ++i)
        entries += (i ? "," : "") + std::string(R"({"path":"/v/q\"\\)") + std::to_string(i) +
                   R"(","name":"\u0001\u0002\u0003\u0004)" + std::to_string(i) + R"("})";
    List l;
    ASSERT_EQ(parse(l, files_page(entries)).rc, 0);
    ASSERT_EQ(l.rec.n, 3000u);
    dsmpl_buf b{};
    ASSERT_EQ(dsmpl_buf_add(&b, "prefix:", 7), 0);
    ASSERT_TRUE(written_into(&b, {files_page(entries)}, "/v"));
    size_t want = 256;
    while (want < b.n + 1) want *= 2;
    EXPECT_EQ(b.cap, want);
    EXPECT_EQ(strlen(b.p), b.n);
    EXPECT_EQ(std::string(b.p, 18), R"(prefix:{"items":[{)");
    EXPECT_EQ(std::string(b.p + b.n - 3), "}]}");

    // The same document, record by record, and by the reference.
    const std::vector<Rec> recs = records(l);
    std::string r = R"(prefix:{"items":[)";
    for (const Rec &e : recs) r += (r.size() > 17 ? "," : "") + record_json(e, "/v");
    r += "]}";
    EXPECT_EQ(std::string(b.p, b.n), r);
    EXPECT_EQ(std::string(b.p + 7, b.n - 7), ref::items_doc(ref_items(recs), "/v"));
    dsmpl_buf_free(&b);
}

// Sized once for an announced total, a list takes that many records without
// growing; a total beyond the largest list is taken as that list.
TEST(WireItems, ExpectSizesForTheAnnouncedTotal) {
    List l;
    dsmpl_list_expect(&l.set, -1);
    EXPECT_EQ(l.rec.cap + l.set.hcap, 0u);
    dsmpl_list_expect(&l.set, 1000);
    EXPECT_EQ(l.rec.cap, 1024u);
    EXPECT_EQ(l.set.hcap, 2048u);
    const dsmpl_item *v = l.rec.v;
    const dsmpl_path_slot *h = l.set.h;
    std::string entries;
    for (int i = 0; i < 1000; ++i)
        entries += (i ? "," : "") + std::string(R"({"path":"/v/f)") + std::to_string(i) + R"("})";
    ASSERT_EQ(parse(l, files_page(entries)).rc, 0);
    EXPECT_EQ(l.rec.n, 1000u);
    EXPECT_EQ(l.set.n, 1000u);
    EXPECT_TRUE(l.rec.v == v && l.set.h == h) << "no growth";
    dsmpl_list_expect(&l.set, 500); // below what it holds: nothing changes
    EXPECT_EQ(l.rec.cap, 1024u);
    dsmpl_list_expect(&l.set, 1000000000000);
    EXPECT_EQ(l.rec.cap, 131072u);
    EXPECT_EQ(l.set.hcap, 262144u);
    expect_records(l, records(l)); // still readable after the move
    EXPECT_STREQ(l.rec.v[999].path, "/v/f999");
}

TEST(WireItems, FreeLeavesTheListZeroed) {
    List l;
    ASSERT_EQ(parse(l, files_page(R"({"path":"/a"},{"path":"/b"})")).rc, 0);
    dsmpl_records_free(&l.rec);
    dsmpl_list_free(&l.set);
    EXPECT_EQ(l.rec.v, nullptr);
    EXPECT_EQ(l.set.h, nullptr);
    EXPECT_EQ(l.rec.text, nullptr);
    EXPECT_EQ(l.rec.n + l.rec.cap + l.set.n + l.set.hcap + l.rec.text_size + l.rec.text_left, 0u);
    EXPECT_TRUE(l.set.sink == nullptr && l.set.to == nullptr);
    dsmpl_records_free(&l.rec); // again, on the zeroed list
    dsmpl_list_free(&l.set);
}

// The records kept are found by their path.
TEST(WireItems, RecordsFindByPath) {
    List l;
    ASSERT_EQ(parse(l, files_page(R"({"path":"/v/a","name":"A"},{"path":"/v/b","isdir":true})")).rc,
              0);
    const dsmpl_item *b = dsmpl_records_find(&l.rec, "/v/b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->is_dir, 1);
    EXPECT_STREQ(dsmpl_records_find(&l.rec, "/v/a")->name, "A");
    EXPECT_EQ(dsmpl_records_find(&l.rec, "/v/c"), nullptr);
    EXPECT_EQ(dsmpl_records_find(&l.rec, "/v/"), nullptr);
}

} // namespace

namespace {

// The id repeats the path literal; the record must come out the same wherever
// the buffer's block ends, including when the block must grow inside it.
TEST(WireItemsJson, RecordBytesDoNotDependOnWhereTheBlockEnds) {
    const Rec e{"/v/a\"b\\c\x01.mkv", "n", 5, 6, 0};
    const std::string want =
        std::string(R"({"items":[{"name":"n","path":"/v/a\"b\\c\u0001.mkv","folder":false,)") +
        R"("kind":"file","size":5,"mtime_ms":6,"id":"/v/a\"b\\c\u0001.mkv","parent_id":null,)" +
        kTail + "]}";
    EXPECT_EQ(ref::items_doc(ref_items({e}), nullptr), want);
    for (size_t pre = 0; pre < 600; ++pre) {
        SCOPED_TRACE(pre);
        dsmpl_buf b{};
        const std::string fill(pre, 'x');
        ASSERT_EQ(dsmpl_buf_add(&b, fill.data(), fill.size()), 0);
        ASSERT_TRUE(write_into(&b, {e}, nullptr));
        EXPECT_EQ(std::string(b.p + pre, b.n - pre), want);
        size_t cap = 256;
        while (cap < b.n + 1) cap *= 2;
        EXPECT_EQ(b.cap, cap);
        dsmpl_buf_free(&b);
    }
}

} // namespace

namespace {

// The reference document of the records the same pages give when kept
// (empty on a failed page).
std::string kept(const std::vector<std::string> &pages, const char *parent) {
    List l;
    for (const std::string &b : pages)
        if (parse(l, b).rc != 0) return "";
    return ref::items_doc(ref_items(records(l)), parent);
}

// Written as they are read, the records give the reference document of the
// same records kept: every page case, and listings over pages that repeat
// paths (escaped ones too, which the written list finds by their literal in
// the document).
TEST(WrittenList, SameBytesAsTheKeptRecords) {
    std::vector<std::pair<std::string, std::vector<std::string>>> listings;
    for (const PageCase &c : page_cases()) listings.push_back({c.what, {c.body}});
    std::string many, again;
    for (int i = 0; i < 1000; ++i) {
        const std::string e = R"({"path":"/v/f)" + std::to_string(i) + R"(","name":"n)" +
                              std::to_string(i % 7) + R"("})";
        many += (i ? "," : "") + e;
        again += e + ",";
    }
    again += R"({"path":"/v/new"})";
    listings.push_back({"a set that grows, then repeats", {files_page(many), files_page(again)}});
    listings.push_back(
        {"escaped paths repeated",
         {files_page(R"({"path":"/v/a\"b","name":"one"},{"path":"/v/c\\d"},{"path":"/v/\u00e9"})"),
          files_page(R"({"path":"/v/c\\d","name":"two"},{"path":"/v/a\"b"},{"path":"/v/a\"b2"},)"
                     R"({"path":"/v/\u00e9","isdir":true},{"path":"/v/a\"b\\"})")}});
    listings.push_back({"announced total far above the limit",
                        {files_page(R"({"path":"/v/a"})", "1000000000000")}});
    listings.push_back({"no pages", {}});
    for (const auto &[what, pages] : listings) {
        SCOPED_TRACE(what);
        for (const char *parent : {"/v", static_cast<const char *>(nullptr)}) {
            const std::string want = kept(pages, parent);
            EXPECT_EQ(written(pages, parent), want);
        }
    }
    EXPECT_EQ(written({}, "/v"), R"({"items":[]})");
    const std::string two = written({files_page(R"({"path":"/v/c\\d"},{"path":"/v/c\\d"})")}, "/v");
    EXPECT_EQ(two.find(R"("kind")"), two.rfind(R"("kind")")) << "one record: " << two;
}

TEST(WrittenList, FreeLeavesTheListZeroed) {
    dsmpl_items it{};
    dsmpl_listing l{&dsmpl_items_sink, &it, 0, nullptr, 0};
    dsmpl_buf doc{};
    ASSERT_EQ(dsmpl_items_open(&it, &doc, "/v"), 0);
    const std::string b = files_page(R"({"path":"/a"},{"path":"/b"})");
    char msg[64];
    ASSERT_EQ(dsmpl_parse_list_page(b.data(), b.size(), "files", &l, nullptr, nullptr, msg,
                                    sizeof msg),
              0);
    EXPECT_EQ(l.n, 2u);
    dsmpl_list_free(&l);
    dsmpl_items_free(&it);
    EXPECT_TRUE(it.at == nullptr && l.h == nullptr && it.doc == nullptr && it.tail.p == nullptr &&
                it.lit.p == nullptr);
    EXPECT_EQ(l.n + it.cap + l.hcap, 0u);
    EXPECT_NE(doc.p, nullptr) << "the document is the caller's";
    dsmpl_buf_free(&doc);
}

} // namespace
