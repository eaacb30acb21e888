// cli_fetch.h - the bytes behind a stream URL: a range fetched to show that
// it plays, or the whole file downloaded.
#ifndef DSMPL_CLI_FETCH_H
#define DSMPL_CLI_FETCH_H

#include <cstdint>
#include <string_view>

#include "cli_context.h"
#include "curl_io.h"

namespace dsmpl_cli {

// Fetches bytes [first, last] of the stream URL in `doc` (the stream
// document) with a Range request: a summary, then the bytes to --output or a
// hex dump of their start. The exit status.
int fetch_range(const Context &cx, const CurlOptions &o, std::string_view doc, int64_t first, int64_t last);

// Downloads the whole file of the stream URL in `doc` to --output: stdout
// ("-"), or a temporary name beside FILE that is renamed to FILE once
// complete (and removed on failure, SIGINT or SIGTERM). The exit status.
int fetch_whole(const Context &cx, const CurlOptions &o, std::string_view doc);

}  // namespace dsmpl_cli

#endif
