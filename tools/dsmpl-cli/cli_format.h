// cli_format.h - readable output of the library's documents.
#ifndef DSMPL_CLI_FORMAT_H
#define DSMPL_CLI_FORMAT_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace dsmpl_cli {

// "512 B", "1.5 KiB", "700.0 MiB"; "-" for a negative (unknown) size.
std::string human_size(int64_t bytes);
// Local time "YYYY-MM-DD HH:MM" of milliseconds since the epoch; "-" when unknown.
std::string local_time(int64_t ms);
// A text safe to print on a terminal: control bytes become '?'.
std::string printable(const std::string &s);

// The items document as a table (name, kind, size, date) with a summary
// line. False when `doc` is not an items document.
bool print_items(FILE *out, const std::string &doc);
// A flat JSON object as "key  value" lines, in document order.
bool print_object(FILE *out, const std::string &doc);

// The first bytes of `data` as a hex and text dump, 16 bytes per line.
void hex_dump(FILE *out, const std::string &data, size_t max);

}  // namespace dsmpl_cli

#endif
