// cli_text.h - texts from outside (config values, server texts, certificate
// names) made safe to print: a control byte could move the cursor, clear
// the screen or retitle the terminal.
#ifndef DSMPL_CLI_TEXT_H
#define DSMPL_CLI_TEXT_H

#include <string>

namespace dsmpl_cli {

// `s` with each C0 control byte, DEL and UTF-8 encoded C1 control (U+0080
// to U+009F) replaced by '?'.
inline std::string printable(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            out += '?';
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace dsmpl_cli

#endif
