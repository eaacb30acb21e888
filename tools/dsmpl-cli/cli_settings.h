// cli_settings.h - the settings document the command-line host passes to the
// library, built from a settings file and flags, with the password taken from
// the environment or a prompt.
#ifndef DSMPL_CLI_SETTINGS_H
#define DSMPL_CLI_SETTINGS_H

#include <optional>
#include <string>

namespace dsmpl_cli {

struct SettingsInput {
    std::string file;                 // --settings FILE
    std::optional<std::string> url;   // --url
    std::optional<std::string> host;  // --host
    std::optional<std::string> port;  // --port
    bool https = false;               // --https
    std::optional<std::string> user;  // --user
};

// Builds the settings JSON. `need_password` asks for a password (from
// DSMPL_PASSWORD, a "Password" in a settings file only its owner can read,
// or a prompt on the terminal). False with a message in `err` on failure.
bool build_settings(const SettingsInput &in, bool need_password, std::string &json,
                    std::string &err);

// Overwrites a text that held a secret.
void wipe(std::string &s);

}  // namespace dsmpl_cli

#endif
