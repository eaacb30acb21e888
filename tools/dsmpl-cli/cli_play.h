// cli_play.h - handing stream URLs to a media player that checks the NAS's
// certificate, and the certificate written out for such players.
#ifndef DSMPL_CLI_PLAY_H
#define DSMPL_CLI_PLAY_H

#include <string>

#include "curl_io.h"

namespace dsmpl_cli {

// Writes the certificate `ci` showed as PEM to `file` (written whole and
// renamed into place). False with errno set.
bool save_certificate(const std::string &file, const CertInfo &ci);
// save_certificate with its outcome said on stdout/stderr: 0 or the exit status.
int save_certificate_told(const std::string &file, const CertInfo &ci);
// True when `pins` ("sha256//A;B", the prefix optional) holds `pin`.
bool pin_matches(const std::string &pins, const std::string &pin);

}  // namespace dsmpl_cli

#endif
