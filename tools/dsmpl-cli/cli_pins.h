// cli_pins.h - the key pins of the NAS's dsmpl has been told to trust, one
// per URL, in $XDG_CONFIG_HOME/dsmpl/pins (as ssh keeps known_hosts), and the
// rule by which two URLs name the same NAS.
//
// The file is plain text, one "URL<TAB>PIN" a line, '#' for comments; mode
// 0600, rewritten whole to a temporary name and renamed, under a lock.
#ifndef DSMPL_CLI_PINS_H
#define DSMPL_CLI_PINS_H

#include <string>

#include "lib_loader.h"

namespace dsmpl_cli {

// The URL as the library normalises it (dsmpl_full_url), with the host in
// lower case: two URLs name the same NAS when their keys are equal. "" when
// the library does not take the URL.
std::string nas_key(const DsmplLib &lib, const std::string &url);

// True for "sha256//BASE64" (or the bare BASE64) of a SHA-256 digest, several
// separated by ';'.
bool valid_pin(const std::string &pins);

std::string pins_path();
// The pin kept for `key`; false when none is.
bool pin_get(const std::string &key, std::string &pin);
// Keeps `pin` for `key`, replacing the one kept before; every other line stays.
bool pin_put(const std::string &key, const std::string &pin, std::string &err);

}  // namespace dsmpl_cli

#endif
