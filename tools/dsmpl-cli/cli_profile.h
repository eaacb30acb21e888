// cli_profile.h - the per-user files of the command-line host: profiles in
// `config` and trusted-device tokens in `devices`, both under
// $XDG_CONFIG_HOME/dsmpl/ (or ~/.config/dsmpl/).
//
// The config file is plain text, one profile a section:
//
//   # comments start with '#'
//   [default]
//   url = https://nas.local:5001
//   user = alice
//
// It never holds a password. Both files are written whole to a temporary
// name and renamed, with mode 0600; the devices file under a lock
// (cli_filelock.h), as several runs may keep tokens at the same time.
#ifndef DSMPL_CLI_PROFILE_H
#define DSMPL_CLI_PROFILE_H

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dsmpl_cli {

// The keys a profile may hold, in the order `dsmpl login` writes them.
extern const char *const kProfileKeys[];
extern const size_t kProfileKeyCount;

// "$XDG_CONFIG_HOME/dsmpl" or "$HOME/.config/dsmpl".
std::string config_dir();
std::string config_path();

struct Profile {
    std::string name;
    std::map<std::string, std::string> values;
    bool found = false;
};

// Reads profile `name` from `path`. A missing file or section is no error
// (found stays false); an unknown key or a malformed line is.
bool load_profile(const std::string &path, const std::string &name, Profile &p, std::string &err);
// The section names of `path`, in file order.
std::vector<std::string> profile_names(const std::string &path);
// Sets `values` in section `name` (made when missing), keeping every other
// line, comment and section as it was.
bool save_profile(const std::string &path, const std::string &name,
                  const std::vector<std::pair<std::string, std::string>> &values, std::string &err);

// Removes `keys` from section `name`, keeping every other line.
bool remove_profile_keys(const std::string &path, const std::string &name, const std::vector<std::string> &keys,
                         std::string &err);

// Writes `content` to `path` through a temporary file in the same folder
// (made with mode 0700 when missing), with mode 0600.
bool write_private_file(const std::string &path, const std::string &content, std::string &err);

// Device tokens, keyed by normalised base URL and account.
struct DeviceToken {
    std::string token, name;
};
bool device_token_get(const std::string &url, const std::string &account, DeviceToken &out);
bool device_token_put(const std::string &url, const std::string &account, const DeviceToken &t,
                      std::string &err);
// True when a token was removed.
bool device_token_forget(const std::string &url, const std::string &account, std::string &err);

}  // namespace dsmpl_cli

#endif
