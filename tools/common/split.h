// split.h - the comma-separated lists of query parameters, shared by the tools.
#ifndef DSMPL_TOOLS_SPLIT_H
#define DSMPL_TOOLS_SPLIT_H

#include <string_view>
#include <vector>

namespace tools {

// The pieces of `text` between the separators, empty pieces left out:
// "a,,b," gives "a" and "b". The views point into `text`.
inline std::vector<std::string_view> split_list(std::string_view text, char sep = ',') {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find(sep, i);
        if (j == std::string_view::npos) j = text.size();
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace tools

#endif
