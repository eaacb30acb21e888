// cli_format.cpp - tables and human units.
#include "cli_format.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <yyjson.h>

namespace dsmpl_cli {

namespace {

// Turns the library's JSON documents into what a user or a script reads: tables, tab-separated
// lines, JSON, key/value lines and hex dumps. print_items parses the text into a Doc, copies the
// fields it needs into Item records, sorts them and hands them to the printer of the chosen mode.
// Each Item keeps a pointer into the parsed tree, so the Doc must outlive the items. Table layout
// rests on display_width, which fit and pad use to count terminal columns instead of bytes.
// Nothing is kept between calls.
struct Doc {
    yyjson_doc *d = nullptr;
    explicit Doc(std::string_view s) : d(yyjson_read(s.data(), s.size(), 0)) {}
    ~Doc() { yyjson_doc_free(d); }
    // Null after a failed parse. The yyjson getters accept null, so callers need a single type
    // check to cover both bad JSON and a wrong shape.
    yyjson_val *root() const { return d ? yyjson_doc_get_root(d) : nullptr; }
};

// Columns a code point takes on a terminal (a rough East Asian width rule).
int cp_width(uint32_t c) {
    if (c == 0) return 0;
    // Combining marks, zero-width characters and the emoji variation selector add no column to the
    // character before them.
    if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || c == 0xFE0F) return 0;
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
        (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
        (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
        (c >= 0x20000 && c <= 0x3FFFD))
        return 2;
    return 1;
}

}  // namespace

// Decodes UTF-8 by hand and adds up cp_width of each code point. A byte that cannot start a
// sequence counts as one column, so malformed names still get a width.
int display_width(const std::string &s) {
    int w = 0;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t n;
        // The lead byte gives the length and the top bits. For "é" (C3 A9), C3 & 1F is 3, and the
        // next loop makes (3 << 6) | 29 hex = E9.
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
        else { cp = '?'; n = 1; }
        // The size check keeps a sequence cut off at the end of the string from reading past it.
        for (size_t k = 1; k < n && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        w += cp_width(cp);
        i += n;
    }
    return w;
}

namespace {

// The longest head of `s` that fits `width` columns, with "…" when cut.
std::string fit(const std::string &s, int width) {
    if (display_width(s) <= width) return s;
    std::string out;
    int w = 0;
    for (size_t i = 0; i < s.size();) {
        // The same length rule as in display_width, so a cut falls between characters and not
        // inside one.
        size_t n = 1;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c & 0xE0) == 0xC0) n = 2;
        else if ((c & 0xF0) == 0xE0) n = 3;
        else if ((c & 0xF8) == 0xF0) n = 4;
        std::string ch = s.substr(i, n);
        int cw = display_width(ch);
        // One column is held back for the ellipsis: "abcdefg" at width 5 becomes "abcd…". A
        // two-column character that does not fit may leave the result a column short, which pad
        // fills.
        if (w + cw > width - 1) break;
        out += ch;
        w += cw;
        i += n;
    }
    return out + "\u2026";
}

// Pads by columns because printf widths count bytes. Text wider than `width` is printed whole, so
// long names go through fit first.
void pad(FILE *out, const std::string &s, int width) {
    fputs(s.c_str(), out);
    for (int w = display_width(s); w < width; ++w) fputc(' ', out);
}

std::string str(yyjson_val *o, const char *k) {
    yyjson_val *v = yyjson_obj_get(o, k);
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "";
}

// A missing, fractional or non-numeric value becomes -1, the "unknown" that the size and date
// formatters show as "-".
int64_t num(yyjson_val *o, const char *k) {
    yyjson_val *v = yyjson_obj_get(o, k);
    return yyjson_is_int(v) ? yyjson_get_sint(v) : -1;
}

}  // namespace

std::string human_size(int64_t bytes) {
    if (bytes < 0) return "-";
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char *kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(bytes);
    // Starts below the first unit: sizes under 1024 have already returned, so the loop runs at
    // least once and the index is valid. 1536 is divided once and gives "1.5 KiB".
    int u = -1;
    while (v >= 1024 && u < 5) {
        v /= 1024;
        ++u;
    }
    char b[32];
    snprintf(b, sizeof b, "%.1f %s", v, kUnits[u]);
    return b;
}

std::string local_time(int64_t ms) {
    if (ms < 0) return "-";
    time_t t = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return "-";
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M", &tm);
    return b;
}

std::string printable(const std::string &s) {
    std::string o = s;
    for (auto &c : o)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return o;
}

std::string iso_utc(int64_t ms) {
    if (ms < 0) return "-";
    time_t t = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return "-";
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}

namespace {

// The trailing Z makes this one column wider than local_time's 16, which print_table allows for by
// measuring the dates.
std::string utc_minutes(int64_t ms) {
    if (ms < 0) return "-";
    time_t t = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return "-";
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d %H:%MZ", &tm);
    return b;
}

std::string tsv_field(const std::string &s) {
    std::string o;
    for (char c : s) {
        switch (c) {
        case '\t': o += "\\t"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        // Escaping the backslash too keeps the field reversible: a real tab becomes \t, while a
        // typed backslash and t become \\t.
        case '\\': o += "\\\\"; break;
        default: o += c;
        }
    }
    return o;
}

struct Item {
    // Borrowed from the Doc in print_items; the JSON modes write the entry from here with its full
    // set of fields.
    yyjson_val *v;
    std::string name, path;
    bool dir;
    int64_t size, mtime;
};

// An unlisted sort key leaves document order, and the stable sorts keep it among equals. Unknown
// sizes and times are -1, so they come first.
void sort_items(std::vector<Item> &items, const ItemsView &view) {
    if (view.sort == "name") {
        // Letter case aside first, as people read names; then byte order.
        auto folded = [](const std::string &n) {
            std::string f = n;
            for (auto &c : f) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            return f;
        };
        std::stable_sort(items.begin(), items.end(), [&](const Item &a, const Item &b) {
            std::string fa = folded(a.name), fb = folded(b.name);
            return fa != fb ? fa < fb : a.name < b.name;
        });
    } else if (view.sort == "size") {
        std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.size < b.size; });
    } else if (view.sort == "mtime") {
        std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.mtime < b.mtime; });
    }
    // Runs after the sort and also without one, when it simply turns the document order round.
    if (view.reverse) std::reverse(items.begin(), items.end());
}

void print_table(FILE *out, const std::vector<Item> &items, const ItemsView &view) {
    struct Row {
        std::string name, kind, size, date;
    };
    std::vector<Row> rows;
    size_t files = 0, dirs = 0;
    int64_t total = 0;
    for (const auto &it : items) {
        Row r;
        r.name = printable(it.name);
        r.kind = it.dir ? "dir" : "file";
        r.size = it.dir ? "-" : view.bytes ? (it.size < 0 ? "-" : std::to_string(it.size)) : human_size(it.size);
        r.date = view.utc ? utc_minutes(it.mtime) : local_time(it.mtime);
        if (it.dir) {
            ++dirs;
        } else {
            ++files;
            // Unknown sizes are left out, as adding -1 would falsify the total.
            if (it.size > 0) total += it.size;
        }
        rows.push_back(std::move(r));
    }
    // The least widths are those of the headings SIZE and MODIFIED.
    int ws = 4, wd = 8;
    for (const auto &r : rows) {
        ws = std::max(ws, display_width(r.size));
        wd = std::max(wd, display_width(r.date));
    }
    // The name column takes what the others leave of the terminal.
    int room = std::max(12, view.width - (6 + ws + 2 + wd) - 2);
    int wn = 4;
    for (const auto &r : rows) wn = std::max(wn, std::min(room, display_width(r.name)));
    pad(out, "NAME", wn + 2);
    pad(out, "KIND", 6);
    for (int w = 4; w < ws; ++w) fputc(' ', out);
    fputs("SIZE  MODIFIED\n", out);
    for (const auto &r : rows) {
        pad(out, fit(r.name, wn), wn + 2);
        pad(out, r.kind, 6);
        for (int w = display_width(r.size); w < ws; ++w) fputc(' ', out);
        fputs(r.size.c_str(), out);
        fputs("  ", out);
        fputs(r.date.c_str(), out);
        fputc('\n', out);
    }
    fprintf(out, "%zu item%s: %zu file%s (%s), %zu folder%s\n", rows.size(),
            rows.size() == 1 ? "" : "s", files, files == 1 ? "" : "s",
            view.bytes ? (std::to_string(total) + " bytes").c_str() : human_size(total).c_str(), dirs,
            dirs == 1 ? "" : "s");
}

void print_json(FILE *out, std::string_view doc, const std::vector<Item> &items) {
    yyjson_mut_doc *m = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(m);
    yyjson_mut_doc_set_root(m, root);
    yyjson_mut_val *arr = yyjson_mut_arr(m);
    yyjson_mut_obj_add_val(m, root, "items", arr);
    for (const auto &it : items) yyjson_mut_arr_append(arr, yyjson_val_mut_copy(m, it.v));
    char *t = yyjson_mut_write(m, 0, nullptr);
    // If the reordered document cannot be written, the text as received is printed instead.
    print_line(out, t ? std::string_view(t) : doc);
    free(t);
    yyjson_mut_doc_free(m);
}

}  // namespace

void print_line(FILE *out, std::string_view text) {
    fwrite(text.data(), 1, text.size(), out);
    fputc('\n', out);
}

bool print_items(FILE *out, std::string_view doc, const ItemsView &view) {
    // This path returns true without parsing, so any text passes through it.
    if (view.mode == ItemsView::json && view.sort.empty() && !view.reverse) {
        // The library's document as it came: nothing to read.
        print_line(out, doc);
        return true;
    }
    Doc d(doc);
    yyjson_val *arr = yyjson_obj_get(d.root(), "items");
    if (!yyjson_is_arr(arr)) return false;
    std::vector<Item> items;
    size_t i, n;
    yyjson_val *it;
    yyjson_arr_foreach(arr, i, n, it) {
        items.push_back({it, str(it, "name"), str(it, "path"), yyjson_is_true(yyjson_obj_get(it, "folder")),
                         num(it, "size"), num(it, "mtime_ms")});
    }
    sort_items(items, view);
    switch (view.mode) {
    case ItemsView::table:
        print_table(out, items, view);
        break;
    case ItemsView::json:
        print_json(out, doc, items);
        break;
    case ItemsView::ndjson:
        for (const auto &x : items) {
            char *t = yyjson_val_write(x.v, 0, nullptr);
            if (t) fprintf(out, "%s\n", t);
            free(t);
        }
        break;
    case ItemsView::tsv:
        for (const auto &x : items) {
            // Unlike the table, this prints a folder's size when the document has one.
            fprintf(out, "%s\t%s\t%s\t%s\n", x.dir ? "dir" : "file",
                    x.size < 0 ? "-" : std::to_string(x.size).c_str(), iso_utc(x.mtime).c_str(),
                    tsv_field(x.path).c_str());
        }
        break;
    }
    return true;
}

bool print_object(FILE *out, std::string_view doc) {
    Doc d(doc);
    yyjson_val *root = d.root();
    if (!yyjson_is_obj(root)) return false;
    size_t w = 0, i, n;
    yyjson_val *k, *v;
    // A first pass finds the longest key so that the values line up in the second.
    yyjson_obj_foreach(root, i, n, k, v) w = std::max(w, yyjson_get_len(k));
    yyjson_obj_foreach(root, i, n, k, v) {
        std::string key = yyjson_get_str(k);
        std::string val;
        if (yyjson_is_str(v)) {
            val = printable(std::string(yyjson_get_str(v), yyjson_get_len(v)));
        } else {
            char *t = yyjson_val_write(v, 0, nullptr);
            val = t ? t : "";
            free(t);
        }
        fprintf(out, "%-*s  %s\n", static_cast<int>(w), key.c_str(), val.c_str());
    }
    return true;
}

void hex_dump(FILE *out, const std::string &data, size_t max) {
    size_t n = std::min(max, data.size());
    for (size_t off = 0; off < n; off += 16) {
        fprintf(out, "  %08zx ", off);
        for (size_t k = 0; k < 16; ++k) {
            // Blanks stand in for absent bytes, so the text column of a short last line stays
            // aligned: 20 bytes give a second line with 4 values and 12 gaps.
            if (off + k < n)
                fprintf(out, " %02x", static_cast<unsigned char>(data[off + k]));
            else
                fputs("   ", out);
        }
        fputs("  ", out);
        for (size_t k = 0; k < 16 && off + k < n; ++k) {
            unsigned char c = static_cast<unsigned char>(data[off + k]);
            fputc(c >= 0x20 && c < 0x7F ? c : '.', out);
        }
        fputc('\n', out);
    }
}

}  // namespace dsmpl_cli
