// cli_trust.h - a NAS's certificate: shown, pinned, and explained when this
// system does not trust it.
#ifndef DSMPL_CLI_TRUST_H
#define DSMPL_CLI_TRUST_H

#include <cstdio>
#include <string>

#include "cli_context.h"
#include "cli_dsm.h"
#include "curl_io.h"

namespace dsmpl_cli {

// The subject, issuer, validity and pin of a certificate, one indented line each.
void print_certificate(FILE *out, const CertInfo &ci);

// A certificate this system does not trust, or a pin it does not match
// (`seen` says which): what the certificate is, and the exact retry. The
// exit status.
int certificate_report(const Context &cx, const CurlOptions &o, const std::string &url, const Observed &seen,
                       const std::string &why);

// Before a login on a terminal: a certificate this system does not trust is
// shown, and its pin used (and kept with the profile) after a yes. False
// when the answer was no.
bool offer_trust(Context &cx, const std::string &url);

}  // namespace dsmpl_cli

#endif
