// cli_pins.cpp - pins per URL.
#include "cli_pins.h"

#include <cctype>
#include <fstream>
#include <vector>

#include "cli_filelock.h"
#include "cli_profile.h"
#include "cli_util.h"

namespace dsmpl_cli {

namespace {

// Keeps a text file of URL and pin lines, and turns a URL into the key its pin is stored under.
// Lookups and updates share one reader, which returns the raw lines beside the parsed ones, so an
// update carries over comments and lines it cannot parse. An update checks its input, takes the
// lock, reads, leaves out the old line of the key, appends the new one and rewrites the whole
// file. The read must stay inside the lock, or a pin written by another run in between would be
// lost. A lookup takes no lock.
struct PinLine {
    std::string key, pin;
};

// Every line as it is; `parsed` holds the pin lines among them.
std::vector<std::string> read_pin_file(std::vector<PinLine> &parsed) {
    std::vector<std::string> lines;
    std::ifstream in(pins_path());
    std::string l;
    while (std::getline(in, l)) {
        lines.push_back(l);
        if (l.empty() || l[0] == '#') continue;
        size_t tab = l.find('\t');
        if (tab == std::string::npos) continue;
        parsed.push_back({l.substr(0, tab), l.substr(tab + 1)});
    }
    return lines;
}

bool is_b64(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

}  // namespace

std::string nas_key(const DsmplLib &lib, const std::string &url) {
    if (!lib.full_url) return "";
    const char *u = lib.full_url(("{\"FullUrl\":" + json_quote(url) + "}").c_str());
    std::string k = u ? u : "";
    size_t s = k.find("://");
    if (s == std::string::npos) return k;
    size_t end = k.find('/', s + 3);
    if (end == std::string::npos) end = k.size();
    for (size_t i = 0; i < end; ++i) k[i] = static_cast<char>(tolower(static_cast<unsigned char>(k[i])));
    return k;
}

bool valid_pin(const std::string &pins) {
    size_t i = 0;
    bool any = false;
    // An empty piece, as after a trailing ';', is skipped, but one malformed piece fails the whole
    // list. An empty string leaves `any` false.
    while (i <= pins.size()) {
        size_t j = pins.find(';', i);
        if (j == std::string::npos) j = pins.size();
        std::string one = pins.substr(i, j - i);
        i = j + 1;
        if (one.empty()) continue;
        if (one.compare(0, 8, "sha256//") == 0) one.erase(0, 8);
        // 32 bytes in base64: 43 characters and one '='.
        if (one.size() != 44 || one[43] != '=') return false;
        for (size_t k = 0; k < 43; ++k)
            if (!is_b64(one[k])) return false;
        any = true;
    }
    return any;
}

std::string pins_path() { return config_dir() + "/pins"; }

bool pin_get(const std::string &key, std::string &pin) {
    std::vector<PinLine> parsed;
    read_pin_file(parsed);
    for (const auto &p : parsed)
        if (p.key == key) {
            pin = p.pin;
            return true;
        }
    return false;
}

bool pin_put(const std::string &key, const std::string &pin, std::string &err) {
    // A tab or line break inside the key would split the stored line, and the reader could no
    // longer find it.
    if (key.empty() || key.find_first_of("\t\r\n") != std::string::npos || !valid_pin(pin)) {
        err = "the pin cannot be kept for this URL";
        return false;
    }
    FileLock lock(pins_path());
    if (!lock.held()) {
        err = lock.error();
        return false;
    }
    std::vector<PinLine> parsed;
    std::vector<std::string> lines = read_pin_file(parsed);
    if (lines.empty())
        lines = {"# dsmpl: the key pins of the NAS's you said to trust (dsmpl trust), one per URL:",
                 "# URL<TAB>pin. A run to URL accepts only a server whose key has this pin."};
    std::string text;
    for (const auto &l : lines) {
        size_t tab = l.find('\t');
        // Each line of this key is left out, duplicates included, so one line remains for it after
        // the append below.
        if (!l.empty() && l[0] != '#' && tab != std::string::npos && l.compare(0, tab, key) == 0 && tab == key.size())
            continue;
        text += l + "\n";
    }
    text += key + "\t" + pin + "\n";
    return write_private_file(pins_path(), text, err);
}

}  // namespace dsmpl_cli
