// items_reference.h - an independent reference of the items document, for
// the tests and fuzz targets, written from its documented format (docs/API.md,
// "Items document") without the library's code: the records in order, each
// with its members in the documented order.
#ifndef DSMPL_TEST_ITEMS_REFERENCE_H
#define DSMPL_TEST_ITEMS_REFERENCE_H

#include <string>
#include <vector>

#include "reference.h"

namespace ref {

struct item {
    std::string path;
    std::string name;
    long long size;
    long long mtime_ms;
    bool is_dir;
};

// The items document of `items` listed under `parent` (null or empty: a
// null parent id).
inline std::string items_doc(const std::vector<item> &items, const char *parent) {
    const std::string parent_id = parent && *parent ? json_str(parent) : "null";
    std::string o = "{\"items\":[";
    for (size_t i = 0; i < items.size(); ++i) {
        const item &e = items[i];
        if (i) o += ",";
        o += "{\"name\":" + json_str(e.name);
        o += ",\"path\":" + json_str(e.path);
        o += std::string(",\"folder\":") + (e.is_dir ? "true" : "false");
        o += std::string(",\"kind\":") + (e.is_dir ? "\"dir\"" : "\"file\"");
        o += ",\"size\":" + std::to_string(e.size);
        o += ",\"mtime_ms\":" + std::to_string(e.mtime_ms);
        o += ",\"id\":" + json_str(e.path);
        o += ",\"parent_id\":" + parent_id;
        for (const char *k : {"title", "year", "type", "media_type", "container", "imdb", "tmdb"})
            o += std::string(",\"") + k + "\":null";
        o += ",\"available\":false}";
    }
    return o + "]}";
}

} // namespace ref

#endif // DSMPL_TEST_ITEMS_REFERENCE_H
