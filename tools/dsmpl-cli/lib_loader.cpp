// lib_loader.cpp - dlopen and dlsym of the plug-in's exports.
#include "lib_loader.h"

#include <dlfcn.h>

namespace dsmpl_cli {

namespace {

template <typename F>
bool resolve(void *h, const char *name, F &fn, std::string &err) {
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
    path = p.empty() ? kLibName : p;
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *e = dlerror();
        err = "cannot load " + path + ": " + (e ? e : "unknown error");
        return false;
    }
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

const char *status_name(int rc) {
    switch (rc) {
    case RTPLG_OK: return "RTPLG_OK";
    case RTPLG_E_AUTH: return "RTPLG_E_AUTH";
    case RTPLG_E_NOTFOUND: return "RTPLG_E_NOTFOUND";
    case RTPLG_E_RATE: return "RTPLG_E_RATE";
    case RTPLG_E_NETWORK: return "RTPLG_E_NETWORK";
    case RTPLG_E_PROTOCOL: return "RTPLG_E_PROTOCOL";
    case RTPLG_E_NOTSUPPORTED: return "RTPLG_E_NOTSUPPORTED";
    case RTPLG_E_REFUSED_WRITE: return "RTPLG_E_REFUSED_WRITE";
    case RTPLG_E_CONFIG: return "RTPLG_E_CONFIG";
    case RTPLG_E_BUFFER: return "RTPLG_E_BUFFER";
    default: return "unknown status";
    }
}

const char *status_text(int rc) {
    switch (rc) {
    case RTPLG_OK: return "success";
    case RTPLG_E_AUTH: return "the NAS refused the account or the session";
    case RTPLG_E_NOTFOUND: return "a folder, file, entry or task does not exist";
    case RTPLG_E_RATE: return "the NAS is busy or a limit was reached";
    case RTPLG_E_NETWORK: return "no transport, the exchange failed, or the server failed";
    case RTPLG_E_PROTOCOL: return "an unusable answer, an internal limit, or no memory";
    case RTPLG_E_NOTSUPPORTED: return "a feature this library or this NAS does not offer";
    case RTPLG_E_REFUSED_WRITE: return "a write while writes are not allowed";
    case RTPLG_E_CONFIG: return "unusable settings or arguments";
    case RTPLG_E_BUFFER: return "the result did not fit the caller's buffer";
    default: return "unknown status";
    }
}

}  // namespace dsmpl_cli
