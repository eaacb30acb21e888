// cli_keyring.h - the password in the system keyring through its command,
// `secret-tool` (libsecret): stored at `login`, read back by the profile's
// password_command, cleared at `logout`. No library is linked for it.
#ifndef DSMPL_CLI_KEYRING_H
#define DSMPL_CLI_KEYRING_H

#include <string>

namespace dsmpl_cli {

struct Context;
class Session;

// True when `secret-tool` is an executable on PATH.
bool keyring_available();
// The password_command that reads the password of `user` at `key` back.
std::string keyring_lookup_command(const std::string &key, const std::string &user);
// True for a password_command that keyring_lookup_command made.
bool is_keyring_command(const std::string &cmd);
// Stores `password` for `user` at `key` (given on the command's stdin).
bool keyring_store(const std::string &key, const std::string &user, const std::string &password,
                   std::string &err);
// Clears what the lookup command `cmd` reads.
bool keyring_clear(const std::string &cmd, std::string &err);

// After a successful login: where the keyring's command is installed, offers
// to keep the password there (and writes password_command into the
// profile); otherwise says what keeps later runs from asking.
void offer_keyring(Context &cx, Session &s, const std::string &key, const std::string &user);

}  // namespace dsmpl_cli

#endif
