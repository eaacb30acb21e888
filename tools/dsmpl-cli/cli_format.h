// cli_format.h - readable output of the library's documents.
#ifndef DSMPL_CLI_FORMAT_H
#define DSMPL_CLI_FORMAT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace dsmpl_cli {

// "512 B", "1.5 KiB", "700.0 MiB"; "-" for a negative (unknown) size.
std::string human_size(int64_t bytes);
// Local time "YYYY-MM-DD HH:MM" of milliseconds since the epoch; "-" when unknown.
std::string local_time(int64_t ms);
// A text safe to print on a terminal: control bytes become '?'.
std::string printable(const std::string &s);

// How a listing is shown.
struct ItemsView {
    enum Mode { table, tsv, json, ndjson } mode = table;
    std::string sort;      // "", "name", "size" or "mtime"
    bool reverse = false;
    bool bytes = false;    // table: exact sizes
    bool utc = false;      // table: dates in UTC
    int width = 80;        // table: terminal columns
};

// The items document in `view`'s form:
//  table   name (cut with an ellipsis to fit `width`), kind, size, date and
//          a summary line;
//  tsv     one line per item: kind, size in bytes ("-" when unknown), mtime
//          as ISO 8601 UTC ("-" when unknown), path; tab, newline, carriage
//          return and backslash in a path are written \t, \n, \r, \\;
//  json    the document as it is, read only when sorted or reversed (then
//          the items reordered);
//  ndjson  one item object per line.
// False when `doc` is not an items document (plain json prints any document).
bool print_items(FILE *out, std::string_view doc, const ItemsView &view);
// `text` and a newline.
void print_line(FILE *out, std::string_view text);

// Milliseconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ"; "-" when unknown.
std::string iso_utc(int64_t ms);
// Display columns a UTF-8 text takes on a terminal.
int display_width(const std::string &s);
// A flat JSON object as "key  value" lines, in document order.
bool print_object(FILE *out, std::string_view doc);

// The first bytes of `data` as a hex and text dump, 16 bytes per line.
void hex_dump(FILE *out, const std::string &data, size_t max);

}  // namespace dsmpl_cli

#endif
