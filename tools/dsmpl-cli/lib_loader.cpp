// lib_loader.cpp - dlopen and dlsym of the plug-in's exports.
#include "lib_loader.h"

#include <dlfcn.h>

namespace dsmpl_cli {

namespace {

// Looks up one export and stores it in `fn`. F is deduced from the DsmplLib field passed in, so
// the field's declaration alone decides the signature; a mismatch with the library still loads and
// only goes wrong when the pointer is called. On failure `fn` keeps its old value.
template <typename F>
bool resolve(void *h, const char *name, F &fn, std::string &err) {
    // Drops any error left by an earlier dl call, so that the text read after a failed dlsym
    // belongs to this lookup.
    dlerror();
    void *p = dlsym(h, name);
    if (!p) {
        const char *e = dlerror();
        err = std::string("the library has no export ") + name + (e ? std::string(" (") + e + ")" : "");
        return false;
    }
    fn = reinterpret_cast<F>(p);
    return true;
}

}  // namespace

bool DsmplLib::load(const std::string &p, std::string &err) {
    // The default has no slash, which makes dlopen search the loader's path; a name with a slash
    // is opened as a file path.
    path = p.empty() ? kLibName : p;
    // RTLD_NOW makes unresolved functions fail here instead of at a first call later; RTLD_LOCAL
    // keeps the library's symbols from serving libraries loaded afterwards.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *e = dlerror();
        err = "cannot load " + path + ": " + (e ? e : "unknown error") +
              "; name the shared object with --lib PATH or DSMPL_LIB=PATH, or add its folder to the "
              "loader's search path (a file in /etc/ld.so.conf.d/, then ldconfig)";
        return false;
    }
    // The chain stops at the first missing export, which `err` then names. Fields before it are
    // already set and `handle` stays open, so only a true result means that the whole table can be
    // used.
    return resolve(handle, "rtplg_get", rtplg_get, err) &&
           resolve(handle, "dsmpl_list", list, err) &&
           resolve(handle, "dsmpl_validate", validate, err) &&
           resolve(handle, "dsmpl_stream_url", stream_url, err) &&
           resolve(handle, "dsmpl_download", download, err) &&
           resolve(handle, "dsmpl_allow_writes", allow_writes, err) &&
           resolve(handle, "dsmpl_result_json", result_json, err) &&
           resolve(handle, "dsmpl_last_error", last_error, err) &&
           resolve(handle, "dsmpl_version", version, err) &&
           resolve(handle, "dsmpl_runtime_type", runtime_type, err) &&
           resolve(handle, "dsmpl_caps", caps, err) &&
           resolve(handle, "dsmpl_full_url", full_url, err) &&
           resolve(handle, "dsmpl_parse_items", parse_items, err) &&
           resolve(handle, "dsmpl_redact", redact, err) &&
           resolve(handle, "dsmpl_forget_tokens", forget_tokens, err) &&
           resolve(handle, "dsmpl_set_io", set_io, err) &&
           resolve(handle, "dsmpl_use_curl", use_curl, err) &&
           resolve(handle, "dsmpl_use_fake", use_fake, err);
}

namespace {

// One row per status: its name and a plain-words description, used when the
// library gives no message.
struct StatusRow {
    int code;
    const char *name;
    const char *text;
};
// A code without a row here is reported as "unknown status" by both lookups below.
constexpr StatusRow kStatus[] = {
    {RTPLG_OK, "RTPLG_OK", "success"},
    {RTPLG_E_AUTH, "RTPLG_E_AUTH", "the NAS refused the account or the session"},
    {RTPLG_E_NOTFOUND, "RTPLG_E_NOTFOUND", "a folder, file, entry or task does not exist"},
    {RTPLG_E_RATE, "RTPLG_E_RATE", "the NAS is busy or a limit was reached"},
    {RTPLG_E_NETWORK, "RTPLG_E_NETWORK", "no transport, the exchange failed, or the server failed"},
    {RTPLG_E_PROTOCOL, "RTPLG_E_PROTOCOL", "an unusable answer, an internal limit, or no memory"},
    {RTPLG_E_NOTSUPPORTED, "RTPLG_E_NOTSUPPORTED", "a feature this library or this NAS does not offer"},
    {RTPLG_E_REFUSED_WRITE, "RTPLG_E_REFUSED_WRITE", "a write while writes are not allowed"},
    {RTPLG_E_CONFIG, "RTPLG_E_CONFIG", "unusable settings or arguments"},
    {RTPLG_E_BUFFER, "RTPLG_E_BUFFER", "the result did not fit the caller's buffer"},
};

// Null when no row has the code; callers must check before reading the row.
const StatusRow *status_row(int rc) {
    for (const auto &r : kStatus)
        if (r.code == rc) return &r;
    return nullptr;
}

}  // namespace

const char *status_name(int rc) {
    const StatusRow *r = status_row(rc);
    return r ? r->name : "unknown status";
}

const char *status_text(int rc) {
    const StatusRow *r = status_row(rc);
    return r ? r->text : "unknown status";
}

}  // namespace dsmpl_cli
