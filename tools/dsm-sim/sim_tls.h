// sim_tls.h - certificate files for the HTTPS listener.
#ifndef DSM_SIM_TLS_H
#define DSM_SIM_TLS_H

#include <string>

namespace sim {

struct TlsFiles {
    std::string cert, key;
    std::string pin;  // "sha256//" + base64 of the SHA-256 of the public key (DER)
};

// With `cert` and `key` given, uses them. Otherwise keeps cert.pem and
// key.pem in `dir`, generating a self-signed pair (127.0.0.1, localhost)
// when they are missing. Throws std::runtime_error on failure.
TlsFiles prepare_tls(const std::string &dir, const std::string &cert, const std::string &key);

}  // namespace sim

#endif
