// lib_loader.h - loads the plug-in's shared object with dlopen and resolves
// its exports by name, the way a host does.
#ifndef DSMPL_LIB_LOADER_H
#define DSMPL_LIB_LOADER_H

#include <string>

#include "rtplg.h"

namespace dsmpl_cli {

constexpr const char *kLibName = "libquendrel-marlovane-synology-dsm-client.so";

struct DsmplLib {
    const rtplg_handler *(*rtplg_get)(void) = nullptr;
    int (*list)(const char *, const char *, char *, int) = nullptr;
    int (*validate)(const char *, char *, int) = nullptr;
    int (*stream_url)(const char *, const char *, char *, int) = nullptr;
    int (*download)(const char *, const char *, char *, int) = nullptr;
    int (*allow_writes)(int) = nullptr;
    const char *(*result_json)(void) = nullptr;
    const char *(*last_error)(void) = nullptr;
    const char *(*version)(void) = nullptr;
    const char *(*runtime_type)(void) = nullptr;
    int (*caps)(void) = nullptr;
    const char *(*full_url)(const char *) = nullptr;
    int (*parse_items)(const char *, const char *, char *, int) = nullptr;
    const char *(*redact)(const char *) = nullptr;
    void (*forget_tokens)(void) = nullptr;
    int (*set_io)(const quendrel_io *) = nullptr;
    int (*use_curl)(void) = nullptr;
    int (*use_fake)(void) = nullptr;

    void *handle = nullptr;
    std::string path;  // what was asked for

    // Loads `path`, or the library by name through the normal search path
    // when `path` is empty. On failure returns false with the reason in `err`.
    // The library stays loaded until the process ends: per-thread texts it
    // handed out may still be in use.
    bool load(const std::string &path, std::string &err);
};

// Names for the status codes, e.g. "RTPLG_E_AUTH".
const char *status_name(int rc);
// A plain-words description of a status, used when the library gives no message.
const char *status_text(int rc);

}  // namespace dsmpl_cli

#endif
