// replay_main.cpp - runs a fuzz target over files instead of under libFuzzer,
// so that its corpus and the inputs of past failures are replayed by the
// ordinary test run. Arguments are files or directories (read one level deep,
// in name order). Prints how many inputs ran.

// 64-bit file offsets and inode numbers on 32-bit targets too: without them
// readdir and stat fail with EOVERFLOW on file systems with large values.
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool run_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> buf;
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) buf.insert(buf.end(), chunk, chunk + got);
    fclose(f);
    // An exact-size heap copy, so reads past the end are caught under ASan.
    uint8_t *data = (uint8_t *)malloc(buf.empty() ? 1 : buf.size());
    if (!data) return false;
    std::copy(buf.begin(), buf.end(), data);
    LLVMFuzzerTestOneInput(data, buf.size());
    free(data);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    size_t n = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!run_file(argv[i])) return 2;
            n++;
            continue;
        }
        std::vector<std::string> names;
        DIR *d = opendir(argv[i]);
        if (!d) {
            fprintf(stderr, "cannot open directory %s\n", argv[i]);
            return 2;
        }
        int err = 0;
        for (;;) {
            errno = 0;
            const struct dirent *e = readdir(d);
            if (!e) {
                err = errno;
                break;
            }
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(d);
        if (err != 0) {
            fprintf(stderr, "cannot read directory %s: errno %d\n", argv[i], err);
            return 2;
        }
        std::sort(names.begin(), names.end());
        for (const auto &nm : names) {
            if (!run_file(std::string(argv[i]) + "/" + nm)) return 2;
            n++;
        }
    }
    printf("replayed %zu inputs\n", n);
    return n ? 0 : 1;
}
