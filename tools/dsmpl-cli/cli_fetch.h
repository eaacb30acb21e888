// cli_fetch.h - the bytes behind a stream URL: a range fetched to show that
// it plays, or the whole file downloaded.
#ifndef DSMPL_CLI_FETCH_H
#define DSMPL_CLI_FETCH_H

#include <cstdint>
#include <string>
#include <string_view>

#include "cli_context.h"
#include "curl_io.h"

namespace dsmpl_cli {

// Fetches bytes [first, last] of the stream URL in `doc` (the stream
// document) with a Range request: a summary, then the bytes to --output or a
// hex dump of their start. The exit status.
int fetch_range(const Context &cx, const CurlOptions &o, std::string_view doc, int64_t first, int64_t last);

// A file on the NAS as a download needs it: its path, name, and the size
// and modification time a resume is checked against (-1 when unknown).
struct RemoteFile {
    std::string path, name;
    int64_t size = -1, mtime_ms = -1;
};

// Where a whole download of `name` goes, from --output or -O: "-" (stdout),
// FILE, or DIR/name for an --output that is a folder (an existing one, or
// any name ending in "/"). Checked before any transfer: the folder exists
// and may be written, and a partial download left there is only taken up
// with --continue. Usage errors are thrown; other failures are reported
// and leave `target` empty with the exit status returned.
int download_target(const Context &cx, const std::string &name, bool several, std::string &target);

// Downloads the whole file of the stream URL in `doc` to `target`: stdout
// ("-"), or TARGET.part (mode 0600; the remote size and time recorded in
// TARGET.part.meta), renamed to TARGET once complete. The partial file is
// kept after a network failure or a signal; --continue takes it up with a
// Range request when the remote file is unchanged, and starts over when it
// changed. The exit status.
int fetch_whole(const Context &cx, const CurlOptions &o, std::string_view doc, const std::string &target,
                const RemoteFile &remote);

}  // namespace dsmpl_cli

#endif
