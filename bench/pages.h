// pages.h - the listing the benchmarks serve: FileStation list answers for one
// large folder, built deterministically, and host transports that hand them
// to the library.
#ifndef DSMPL_BENCH_PAGES_H
#define DSMPL_BENCH_PAGES_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "quendrel-io.h"

namespace bench {

constexpr int kPageSize = 500;
constexpr int kLargeEntries = 100000; // 200 pages of 500
constexpr int kMediumEntries = 10000; // 20 pages of 500
constexpr int kSmallEntries = 24;     // one short page
constexpr const char *kLargeFolder = "/video/Library";
constexpr const char *kMediumFolder = "/video/Medium";
constexpr const char *kSmallFolder = "/video/Small";
constexpr const char *kEmptyFolder = "/video/Empty";
constexpr const char *kSettings =
    "{\"FullUrl\":\"http://nas.bench.lan:5000\",\"UserName\":\"bench\","
    "\"Password\":\"bench-secret\"}";

// One page of a FileStation "list" answer for `folder`, entries
// [offset, offset + count) of a folder of `total` entries, as a DSM 7 server
// writes it: data first, then success.
std::string make_page(const char *folder, int offset, int count, int total);

// All pages of a folder of `total` entries, kPageSize each.
std::vector<std::string> make_pages(const char *folder, int total);

// The answers a server gives to the API-info query, to a login, to the
// share list of the connection check and to a logout.
extern const char *const kApiInfoBody;
extern const char *const kLoginBody;
extern const char *const kSharesBody;
extern const char *const kLogoutBody;

// A host transport over prebuilt bodies. It takes no lock and copies
// nothing: every body is handed out as it is and free_buf does nothing.
struct served {
    std::vector<std::string> large; // pages of kLargeFolder
    std::vector<std::string> medium; // pages of kMediumFolder
    std::string small;              // the one page of kSmallFolder
    std::string empty;              // the one page of kEmptyFolder (no entries)
    std::string empty_large;        // the page after the last one
    std::string empty_medium;       // ... of kMediumFolder
    // When set, every exchange is counted (only while checking, never while
    // timing: the shared counter would serialise the threads).
    bool counting = false;
    std::atomic<long> requests{0};
    std::atomic<long> list_requests{0};
};

quendrel_io prebuilt_io(served *s);

// A transport that builds each page when it is asked for and hands it out in
// a malloc block (released with free), so that nothing but the page in
// flight is held on the host side. Used by the memory measurement.
quendrel_io on_demand_io();

} // namespace bench

#endif
