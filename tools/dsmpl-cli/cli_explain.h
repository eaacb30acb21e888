// cli_explain.h - a failed operation in words a NAS owner understands, from
// the library's status and message and what the transport saw.
#ifndef DSMPL_CLI_EXPLAIN_H
#define DSMPL_CLI_EXPLAIN_H

#include <string>

#include "cli_dsm.h"

namespace dsmpl_cli {

struct Failure {
    std::string command;
    int status = 0;
    std::string message;  // the library's (secrets masked)
    std::string url;      // normalised base URL
    std::string user;
    std::string subject;  // the folder or file asked for
    double timeout_s = 60;
    double connect_timeout_s = 10;
    Observed seen;
    bool token_sent = false;
};

// One line, without the status name.
std::string explain(const Failure &f);

// True for the CURLcodes of an untrusted certificate or a pin mismatch.
bool is_certificate_failure(int curl_code);

}  // namespace dsmpl_cli

#endif
