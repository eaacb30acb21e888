// The public headers as C++ (built as C++11 and as C++20): rtplg.h first, so
// that it must bring everything it needs, then both again.
#include "rtplg.h"
#include "quendrel-io.h"
#include "rtplg.h"

#include <cstddef>
#include <type_traits>

static_assert(std::is_standard_layout<quendrel_io>::value, "quendrel_io is a C struct");
static_assert(std::is_standard_layout<rtplg_handler>::value, "rtplg_handler is a C struct");
static_assert(offsetof(quendrel_io, ctx) == 0, "ctx comes first");
static_assert(std::is_same<decltype(&dsmpl_list),
                           int (*)(const char *, const char *, char *, int)>::value,
              "dsmpl_list keeps its prototype");

namespace {
int get(void *, const char *, char **, int64_t *, char **) { return -1; }
int post(void *, const char *, const char *, const char *, char **, int64_t *, char **) {
    return -1;
}

// Status codes work as case labels.
int category(int rc) {
    switch (rc) {
    case RTPLG_OK: return 0;
    case RTPLG_E_AUTH: case RTPLG_E_CONFIG: case RTPLG_E_REFUSED_WRITE: return 1;
    case RTPLG_E_NOTFOUND: case RTPLG_E_NOTSUPPORTED: return 2;
    case RTPLG_E_RATE: case RTPLG_E_NETWORK: return 3;
    case RTPLG_E_PROTOCOL: case RTPLG_E_BUFFER: return 4;
    default: return 5;
    }
}
}  // namespace

extern "C" int header_check_cxx(const rtplg_handler *h) {
    const quendrel_io io = {nullptr, get, post, nullptr};
    char out[8];
    return category(h->list(&io, "{}", nullptr, out, static_cast<int>(sizeof out)));
}
