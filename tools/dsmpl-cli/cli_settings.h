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
    std::string password_file;        // --password-file (mode 0600 required)
    std::string password_command;     // a profile's password_command
    std::string otp;                  // --otp or the prompt: "OtpCode"
    std::string device_id;            // a kept device token: "DeviceId"
    std::string device_name;          // "DeviceName"
    // When set: the password found by an earlier call is taken from here,
    // and a password found now is left here (the caller wipes it).
    std::string *known_password = nullptr;
};

// Reads DSMPL_PASSWORD once and removes it from the environment, so that no
// child process inherits it. Call first thing in main.
void take_password_from_environment();
// Forgets the password taken above.
void wipe_environment_password();

// Builds the settings JSON. `need_password` asks for a password, from the
// first of: --password-file, DSMPL_PASSWORD, a "Password" in a settings file
// only its owner can read, password_command, a prompt on the terminal.
// False with a message in `err` on failure.
bool build_settings(const SettingsInput &in, bool need_password, std::string &json,
                    std::string &err);

// True when DSMPL_PASSWORD gave a password.
bool have_environment_password();
// True when build_settings would ask for the password on the terminal.
bool password_from_prompt(const SettingsInput &in);

// Asks `question` on the terminal and reads an answer without echo. False
// when there is no terminal.
bool prompt_secret(const std::string &question, std::string &out);
// Asks `question` on the terminal with echo; false without a terminal.
bool prompt_line(const std::string &question, std::string &out);
// True when the process has a controlling terminal to ask on.
bool have_terminal();

// Overwrites a text that held a secret.
void wipe(std::string &s);

}  // namespace dsmpl_cli

#endif
