// Fuzz target: the list-page reader with the sink that keeps its records and
// with the one that writes the items document as it reads, against the
// independent reference of the document, and the export that uses it.
//
// Input: one flag byte (bit 0: key "shares" instead of "files", bit 1: read
// the second page into the same list, bits 2-4: output capacity class), then
// fields separated by NUL bytes: page one, page two, parent id.
//
// The path set is keyed with a fixed seed, so that a run repeats and the
// corpus's colliding folder (fuzz/seeds.py) collides.
#include <set>
#include <string>

#include "fuzz_common.h"

#include "../tests/support/items_reference.h"
#include "dsmpl_internal.h"

namespace {

// A listing whose records are kept.
struct items_guard {
    dsmpl_records it{};
    dsmpl_listing l{&dsmpl_records_sink, &it, 0, nullptr, 0};
    items_guard() = default;
    items_guard(const items_guard &) = delete;
    ~items_guard() {
        dsmpl_list_free(&l);
        dsmpl_records_free(&it);
    }
};

// The reference items document of kept records.
std::string ref_doc(const dsmpl_records &it, const char *parent) {
    std::vector<ref::item> v;
    for (size_t i = 0; i < it.n; i++)
        v.push_back({it.v[i].path, it.v[i].name, it.v[i].size, it.v[i].mtime_ms, it.v[i].is_dir != 0});
    return ref::items_doc(v, parent);
}

void check_items(const items_guard &g) {
    const dsmpl_records &it = g.it;
    FZ_CHECK(it.n <= 100000 && it.n <= it.cap && it.n == g.l.n, "n %zu cap %zu", it.n, it.cap);
    FZ_CHECK(it.n == 0 || g.l.hcap >= 2 * it.n, "path set more than half full");
    std::set<std::string> seen;
    for (size_t i = 0; i < it.n; i++) {
        const dsmpl_item &e = it.v[i];
        FZ_CHECK(e.path && dsmpl_path_ok(e.path), "record %zu has a bad path", i);
        FZ_CHECK(seen.insert(e.path).second, "duplicate path %s", e.path);
        FZ_CHECK(e.name && *e.name, "record %zu has no name", i);
        std::string_view nm(e.name);
        FZ_CHECK(fz::utf8_valid(nm), "name is not UTF-8: %s", e.name);
        for (unsigned char c : nm) FZ_CHECK(c >= 0x20 && c != 0x7F && c != '/', "name byte 0x%02x", c);
        FZ_CHECK(e.size >= -1 && e.mtime_ms >= -1, "size %lld mtime %lld", e.size, e.mtime_ms);
        FZ_CHECK(e.mtime_ms == -1 || e.mtime_ms < 4100000000000LL, "mtime %lld", e.mtime_ms);
        FZ_CHECK(e.is_dir == 0 || e.is_dir == 1, "is_dir %d", e.is_dir);
    }
}

// The items document reads back as JSON and mirrors the records.
void check_doc(const std::string &text, const dsmpl_records &it, const char *parent) {
    // A parent id that is not UTF-8 (the host's own text) cannot make JSON.
    if (parent && !fz::utf8_valid(parent)) return;
    fz::doc d(text);
    yyjson_val *r = d.root();
    FZ_CHECK(r && yyjson_is_obj(r) && yyjson_obj_size(r) == 1, "items document: %.200s",
             text.c_str());
    yyjson_val *a = yyjson_obj_get(r, "items");
    FZ_CHECK(a && yyjson_is_arr(a) && yyjson_arr_size(a) == it.n, "items array");
    bool has_parent = parent && *parent;
    size_t i, max;
    yyjson_val *v;
    yyjson_arr_foreach(a, i, max, v) {
        const dsmpl_item &e = it.v[i];
        FZ_CHECK(yyjson_obj_size(v) == 16, "record has %zu members", yyjson_obj_size(v));
        FZ_CHECK(strcmp(yyjson_get_str(yyjson_obj_get(v, "name")), e.name) == 0, "name");
        FZ_CHECK(strcmp(yyjson_get_str(yyjson_obj_get(v, "path")), e.path) == 0, "path");
        FZ_CHECK(strcmp(yyjson_get_str(yyjson_obj_get(v, "id")), e.path) == 0, "id");
        FZ_CHECK(yyjson_get_bool(yyjson_obj_get(v, "folder")) == (e.is_dir != 0), "folder");
        FZ_CHECK(yyjson_get_sint(yyjson_obj_get(v, "size")) == e.size, "size");
        FZ_CHECK(yyjson_get_sint(yyjson_obj_get(v, "mtime_ms")) == e.mtime_ms, "mtime");
        yyjson_val *p = yyjson_obj_get(v, "parent_id");
        if (has_parent)
            FZ_CHECK(yyjson_is_str(p) && strcmp(yyjson_get_str(p), parent) == 0, "parent_id");
        else
            FZ_CHECK(yyjson_is_null(p), "parent_id not null");
    }
}

const char *const k_page_msgs[] = {
    "the list answer is not a JSON object", "the list answer is not a success envelope",
    "the list answer has no files array",   "the list answer has no shares array",
    "folder has more than 100000 items",    "out of memory"};

void check_page_msg(const char *msg) {
    for (const char *m : k_page_msgs)
        if (strcmp(msg, m) == 0) return;
    FZ_CHECK(false, "page message: %s", msg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool seeded = (dsmpl_process_seed_set(0x5EED0F0F1157ull), true);
    (void)seeded;
    if (size < 1) return 0;
    const char *key = (data[0] & 1) ? "shares" : "files";
    bool second = data[0] & 2;
    static const int k_caps[8] = {0, 1, 12, 13, 64, 512, 4096, 1 << 20};
    int cap = k_caps[(data[0] >> 2) & 7];
    fz::fields f(data + 1, size - 1, std::string_view("\0", 1), 3);
    std::string p1 = f.get(0), p2 = f.get(1), parent = f.get(2);

    items_guard g;
    char msg[256];
    size_t page_n = 777;
    long long total = 777;
    char *b1 = (char *)malloc(p1.size() + 1);
    FZ_CHECK(b1, "no memory");
    memcpy(b1, p1.data(), p1.size());
    b1[p1.size()] = 0;
    int rc = dsmpl_parse_list_page(b1, p1.size(), key, &g.l, &page_n, &total, msg,
                                   sizeof msg);
    free(b1);
    FZ_CHECK(rc == 0 || rc == RTPLG_E_PROTOCOL, "page status %d", rc);
    if (rc) check_page_msg(msg);
    FZ_CHECK(page_n >= g.it.n, "page_n %zu below %zu records", page_n, g.it.n);
    check_items(g);
    size_t n1 = g.it.n;
    if (second) {
        // Exactly the page's bytes, without a terminator.
        char *b2 = (char *)malloc(p2.size() ? p2.size() : 1);
        FZ_CHECK(b2, "no memory");
        if (!p2.empty()) memcpy(b2, p2.data(), p2.size());
        rc = dsmpl_parse_list_page(b2, p2.size(), key, &g.l, &page_n, &total, msg,
                                   sizeof msg);
        free(b2);
        FZ_CHECK(rc == 0 || rc == RTPLG_E_PROTOCOL, "page status %d", rc);
        if (rc) check_page_msg(msg);
        FZ_CHECK(g.it.n >= n1, "records lost");
        check_items(g);
    }

    const std::string text = ref_doc(g.it, parent.c_str());
    check_doc(text, g.it, parent.c_str());
    check_doc(ref_doc(g.it, nullptr), g.it, nullptr);

    // A written list over the same pages gives the reference document of the
    // kept records: a failed page writes no record, so the two read the same
    // sequence.
    {
        dsmpl_items w{};
        dsmpl_listing wl{&dsmpl_items_sink, &w, 0, nullptr, 0};
        dsmpl_buf wd{};
        FZ_CHECK(dsmpl_items_open(&w, &wd, parent.c_str()) == 0, "written list not opened");
        size_t wn = 0;
        long long wt = 0;
        (void)dsmpl_parse_list_page(p1.c_str(), p1.size(), key, &wl, &wn, &wt, msg, sizeof msg);
        if (second)
            (void)dsmpl_parse_list_page(p2.data(), p2.size(), key, &wl, &wn, &wt, msg,
                                        sizeof msg);
        FZ_CHECK(wl.n == g.it.n, "written list: %zu records, kept %zu", wl.n, g.it.n);
        FZ_CHECK(dsmpl_items_close(&w) == 0, "written list not closed");
        FZ_CHECK(std::string(wd.p, wd.n) == text, "written document differs");
        dsmpl_list_free(&wl);
        dsmpl_items_free(&w);
        dsmpl_buf_free(&wd);
    }

    // The export on page one: the same document, or the page's message.
    items_guard g1;
    rc = dsmpl_parse_list_page(p1.c_str(), p1.size(), "files", &g1.l, &page_n, &total,
                               msg, sizeof msg);
    std::string want;
    if (rc == 0) want = ref_doc(g1.it, parent.c_str());
    char *out = cap ? (char *)malloc((size_t)cap) : nullptr;
    if (out) memset(out, 'Q', (size_t)cap);
    int er = dsmpl_parse_items(p1.c_str(), parent.c_str(), out, cap);
    if (rc != 0) {
        FZ_CHECK(er == rc && strcmp(dsmpl_last_error(), msg) == 0 && !*dsmpl_result_json(),
                 "dsmpl_parse_items failure %d: %s", er, dsmpl_last_error());
        FZ_CHECK(!out || out[0] == 'Q' || out[0] == 0, "failure wrote a document");
    } else {
        FZ_CHECK(want == dsmpl_result_json(), "dsmpl_parse_items document differs");
        if (out && want.size() + 1 > (size_t)cap) {
            FZ_CHECK(er == RTPLG_E_BUFFER && out[0] == 0 &&
                         strcmp(dsmpl_last_error(), "output buffer too small") == 0,
                     "too small buffer: %d", er);
        } else {
            FZ_CHECK(er == RTPLG_OK && !*dsmpl_last_error(), "dsmpl_parse_items status %d", er);
            if (out) FZ_CHECK(want == out, "caller buffer differs");
        }
    }
    free(out);
    return 0;
}
