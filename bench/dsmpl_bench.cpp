// dsmpl_bench.cpp - what the library itself costs, next to the physical limit
// of the same work, measured in one run.
//
//   dsmpl_bench --profile list|warm|empty|yyjson N   N runs alone, for a profiler
//   dsmpl_bench [--python=python3] [--python-ref=reference_list.py] [--no-python]
//               [--no-callgrind] [--table-only]
//               [google benchmark flags]
//
// --table-only leaves out the per-repetition lines of Google Benchmark
// (progress goes to stderr) and prints the checks and the final table alone.
//
// Cases (each figure is printed with its reference from the same run):
//   list_large      dsmpl_list of a 100000-entry folder (200 pages of 500) on a
//                   session-cache hit, against yyjson reading the 200 bodies;
//                   beside them the floor: the data movement any listing of
//                   these pages must do (copy and parse the bodies in place,
//                   write the document into the previous one's block and copy
//                   it out); the headline figure is the listing over its floor
//   list_medium     the same pair for a 10000-entry folder (20 pages): the
//                   listing's cost over yyjson's at 100000 entries against
//                   the same ratio at 10000
//   page_parse      dsmpl_parse_list_page of one 500-entry page into kept
//                   records, against yyjson reading that page
//   items_write     the sink that writes the items document, fed the 100000
//                   records the way the list reader feeds it during a listing,
//                   into a buffer that has its size, and into a fresh buffer
//                   (as a thread's first listing writes it), against a memcpy
//                   of the same number of bytes
//   warm_call       dsmpl_list of an empty and of a 24-entry folder on a cache
//                   hit (one request), from 1, 2, 4 and 8 threads
//   check           dsmpl_validate (discovery, login, share list, logout, a
//                   new configuration id) from 1, 2, 4 and 8 threads
//   share_nothing   the scaling reference of the warm calls and of the check:
//                   threads doing independent work of a call's size (JSON
//                   reads into their own stack memory), nothing shared, 1 to
//                   8 threads
//   memory          peak resident memory of a fresh child process that lists
//                   the large folder, against the items document it returns
//   instructions    callgrind's instruction count of one large listing against
//                   one yyjson read of its 200 pages (when valgrind is found)
//   python          the same listing work in plain Python (reference_list.py
//                   --serve, one child process): one run per repetition,
//                   interleaved with the other cases; its document checked
//                   byte for byte
// Every timed case runs as interleaved repetitions; the table gives the median
// and the minimum of each, and ratios of medians and of minima. The documents
// of the large, the 24-entry and the empty listing are compared with the ones
// recorded below; a difference is reported and makes the exit status 1.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <yyjson.h>

#include "dsmpl_internal.h"
#include "pages.h"
#include "rtplg.h"

#ifndef DSMPL_BENCH_REFERENCE_PY
#define DSMPL_BENCH_REFERENCE_PY "reference_list.py"
#endif

namespace {

using bench::kEmptyFolder;
using bench::kLargeEntries;
using bench::kLargeFolder;
using bench::kMediumEntries;
using bench::kMediumFolder;
using bench::kSettings;
using bench::kSmallFolder;

constexpr size_t kOutCap = 64u << 20; // the host's buffer for the large listing
constexpr size_t kSmallCap = 64u << 10;
constexpr int kThreads[] = {1, 2, 4, 8};

// The documents the listings gave when these figures were first recorded:
// length and FNV-1a 64 of the bytes. Speed work must leave them unchanged;
// a deliberate change of the document (or of pages.cpp) records new ones.
struct doc_print {
    const char *what;
    size_t len;
    uint64_t hash;
};
// (The 10000-entry one was added at the library sources of 2ebcc63.)
constexpr doc_print kDocLarge = {"large listing", 39682816, 0x86a5f3e77ab4ce4cull};
constexpr doc_print kDocMedium = {"10000-entry listing", 3937071, 0xe36aa8115866be30ull};
constexpr doc_print kDocSmall = {"24-entry listing", 9265, 0x020cf28a3d1fe91full};
constexpr doc_print kDocEmpty = {"empty listing", 12, 0xc40d336857f1b39bull};

uint64_t fnv1a64(const std::string &s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

struct world {
    bench::served srv;
    quendrel_io io{};
    std::vector<char> out;   // host buffer of the large listing
    std::string doc;         // the items document of the large listing
    std::string medium_doc;  // ... of the 10000-entry folder
    std::string small_doc;   // ... of the 24-entry folder
    std::string empty_doc;   // ... of the empty folder
    dsmpl_records records{}; // the 100000 records, for the document writer
    std::vector<dsmpl_entry> entries; // the same as the reader hands them on
    std::string copy_src;    // doc-sized source and target of the copy reference
    std::vector<char> copy_dst;
    size_t bodies_bytes = 0, medium_bytes = 0;
    // Share-nothing units per iteration, sized to each warm call and to the
    // connection check.
    int units_empty = 1, units_small = 1, units_check = 1;
    double cal_empty_s = 0, cal_small_s = 0, cal_check_s = 0, cal_unit_s = 0;
};
world *g_w;

// ---------------------------------------------------------------------------
// Cases.

void list_large_library(benchmark::State &st) {
    for (auto _ : st) {
        const int rc = dsmpl_list(kSettings, kLargeFolder, g_w->out.data(),
                                  static_cast<int>(g_w->out.size()));
        if (rc != RTPLG_OK) {
            st.SkipWithError(dsmpl_last_error());
            break;
        }
        benchmark::DoNotOptimize(g_w->out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(g_w->doc.size()));
}

bool read_all_pages(const std::vector<std::string> &pages) {
    for (const std::string &b : pages) {
        yyjson_doc *d =
            yyjson_read_opts(const_cast<char *>(b.data()), b.size(), 0, nullptr, nullptr);
        if (!d) return false;
        benchmark::DoNotOptimize(d);
        yyjson_doc_free(d);
    }
    return true;
}

void list_large_yyjson(benchmark::State &st) {
    for (auto _ : st) {
        if (!read_all_pages(g_w->srv.large)) {
            st.SkipWithError("yyjson refused a page");
            return;
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(g_w->bodies_bytes));
}

// The same pair for the 10000-entry folder (20 pages): how the cost grows
// with the folder's size.
void list_medium_library(benchmark::State &st) {
    for (auto _ : st) {
        const int rc = dsmpl_list(kSettings, kMediumFolder, g_w->out.data(),
                                  static_cast<int>(g_w->out.size()));
        if (rc != RTPLG_OK) {
            st.SkipWithError(dsmpl_last_error());
            break;
        }
        benchmark::DoNotOptimize(g_w->out.data());
    }
}

void list_medium_yyjson(benchmark::State &st) {
    for (auto _ : st) {
        if (!read_all_pages(g_w->srv.medium)) {
            st.SkipWithError("yyjson refused a page");
            return;
        }
    }
}

// The data movement any listing of these pages must do, whatever its code:
// measure and copy each body (the transport contract) with the padding of a
// parse in place, parse it in place, write a document of the same size piece
// by piece into the block of the previous one (as a thread's next listing
// does), and copy it into the host's buffer. No records, no path set, no
// escaping: a floor, not a competitor.
void list_large_floor(benchmark::State &st) {
    dsmpl_buf out{};
    const size_t n = g_w->doc.size();
    for (auto _ : st) {
        for (const std::string &b : g_w->srv.large) {
            const size_t len = strlen(b.c_str());
            char *copy = static_cast<char *>(malloc(len + 1 + YYJSON_PADDING_SIZE));
            if (!copy) {
                st.SkipWithError("out of memory");
                return;
            }
            memcpy(copy, b.c_str(), len);
            memset(copy + len, 0, 1 + YYJSON_PADDING_SIZE);
            yyjson_doc *d = yyjson_read_opts(copy, len, YYJSON_READ_INSITU, nullptr, nullptr);
            benchmark::DoNotOptimize(d);
            yyjson_doc_free(d);
            free(copy);
        }
        out.n = 0;
        constexpr size_t piece = 397; // about one record
        for (size_t off = 0; off < n; off += piece) {
            if (dsmpl_buf_add(&out, g_w->doc.data() + off, std::min(piece, n - off)) != 0) {
                st.SkipWithError("out of memory");
                return;
            }
        }
        memcpy(g_w->out.data(), out.p, n + 1);
        benchmark::DoNotOptimize(g_w->out.data());
    }
    dsmpl_buf_free(&out);
}

void page_parse_library(benchmark::State &st) {
    const std::string &b = g_w->srv.large[0];
    char msg[256];
    for (auto _ : st) {
        dsmpl_records it{};
        dsmpl_listing l{&dsmpl_records_sink, &it, 0, nullptr, 0};
        size_t page_n = 0;
        long long total = 0;
        const int rc = dsmpl_parse_list_page(b.data(), b.size(), "files", &l, &page_n,
                                             &total, msg, sizeof msg);
        benchmark::DoNotOptimize(it.v);
        dsmpl_list_free(&l);
        dsmpl_records_free(&it);
        if (rc != 0) {
            st.SkipWithError(msg);
            break;
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(b.size()));
}

void page_parse_yyjson(benchmark::State &st) {
    const std::string &b = g_w->srv.large[0];
    for (auto _ : st) {
        yyjson_doc *d =
            yyjson_read_opts(const_cast<char *>(b.data()), b.size(), 0, nullptr, nullptr);
        benchmark::DoNotOptimize(d);
        yyjson_doc_free(d);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(b.size()));
}

// The records as the reader hands them to its sink: lengths measured, and
// whether path and name need an escape found (the reader learns both in its
// checks of the entry).
std::vector<dsmpl_entry> entries_of(const dsmpl_records &r) {
    std::vector<dsmpl_entry> v;
    v.reserve(r.n);
    for (size_t i = 0; i < r.n; ++i) {
        const dsmpl_item &e = r.v[i];
        const size_t pn = strlen(e.path), nn = strlen(e.name);
        v.push_back({e.path, pn, e.name, nn, e.size, e.mtime_ms, e.is_dir,
                     dsmpl_json_plain_len(e.path, pn) == pn,
                     dsmpl_json_plain_len(e.name, nn) == nn});
    }
    return v;
}

// The writing sink fed the records as the list reader feeds it during a
// listing (each path's literal, then the record), into `b`: 0, or -1 when
// memory ran out.
int write_records(dsmpl_buf *b, const std::vector<dsmpl_entry> &r, const char *parent) {
    dsmpl_items w{};
    int rc = dsmpl_items_open(&w, b, parent);
    for (size_t i = 0; rc == 0 && i < r.size(); ++i) {
        const dsmpl_entry &rec = r[i];
        rc = dsmpl_items_sink.probe(&w, rec.path, rec.path_n, rec.path_plain) != 0 ||
                     dsmpl_items_sink.take(&w, i, &rec) != 0
                 ? -1
                 : 0;
    }
    if (rc == 0) rc = dsmpl_items_close(&w);
    dsmpl_items_free(&w);
    return rc;
}

// The writer into a buffer that already has its size (the formatting alone).
void items_write_library(benchmark::State &st) {
    dsmpl_buf b{};
    for (auto _ : st) {
        b.n = 0;
        if (write_records(&b, g_w->entries, kLargeFolder) != 0) {
            st.SkipWithError("out of memory");
            break;
        }
        benchmark::DoNotOptimize(b.p);
    }
    dsmpl_buf_free(&b);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(g_w->doc.size()));
}

// The writer into a fresh buffer grown from empty, as a thread's first
// listing writes its document (later ones write into the previous result's
// block), kept until the next document is written, then released. Growth,
// page faults and the release are in the figure.
void items_write_library_fresh(benchmark::State &st) {
    char *kept = nullptr;
    for (auto _ : st) {
        dsmpl_buf b{};
        if (write_records(&b, g_w->entries, kLargeFolder) != 0) {
            dsmpl_buf_free(&b);
            st.SkipWithError("out of memory");
            break;
        }
        free(kept);
        kept = b.p;
        benchmark::DoNotOptimize(kept);
    }
    free(kept);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(g_w->doc.size()));
}

void items_write_memcpy(benchmark::State &st) {
    const size_t n = g_w->copy_src.size();
    for (auto _ : st) {
        memcpy(g_w->copy_dst.data(), g_w->copy_src.data(), n);
        benchmark::DoNotOptimize(g_w->copy_dst.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(n));
}

void warm_call(benchmark::State &st, const char *folder) {
    std::vector<char> out(kSmallCap);
    for (auto _ : st) {
        const int rc = dsmpl_list(kSettings, folder, out.data(), static_cast<int>(out.size()));
        if (rc != RTPLG_OK) {
            st.SkipWithError("warm call failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// The connection check (dsmpl_validate): its own discovery, login, share
// list and logout every call, and a new configuration id (the settings carry
// none), through the lock-free transport.
void check_call(benchmark::State &st) {
    char out[4096];
    for (auto _ : st) {
        const int rc = dsmpl_validate(kSettings, out, static_cast<int>(sizeof out));
        if (rc != RTPLG_OK) {
            st.SkipWithError("connection check failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

// One unit of the share-nothing reference: read a short JSON answer (the
// API-info body, in the thread's own copy) with an allocator over the
// thread's own stack memory, and copy every key and string of its top
// object's members into the thread's own output. No lock, no heap, no
// shared line is written.
size_t share_nothing_unit(char *body, size_t len, void *pool, size_t pool_n, char *out,
                          size_t out_n) {
    yyjson_alc alc;
    if (!yyjson_alc_pool_init(&alc, pool, pool_n)) return 0;
    yyjson_doc *d = yyjson_read_opts(body, len, 0, &alc, nullptr);
    if (!d) return 0;
    size_t n = 0;
    yyjson_val *data = yyjson_obj_get(yyjson_doc_get_root(d), "data");
    yyjson_obj_iter it = yyjson_obj_iter_with(data);
    for (yyjson_val *k; (k = yyjson_obj_iter_next(&it)) != nullptr;) {
        const size_t kl = yyjson_get_len(k);
        if (n + kl < out_n) {
            memcpy(out + n, yyjson_get_str(k), kl);
            n += kl;
        }
        yyjson_val *path = yyjson_obj_get(yyjson_obj_iter_get_val(k), "path");
        const size_t pl = yyjson_get_len(path);
        if (path && n + pl < out_n) {
            memcpy(out + n, yyjson_get_str(path), pl);
            n += pl;
        }
    }
    yyjson_doc_free(d);
    return n;
}

struct share_nothing_state {
    alignas(64) char pool[32 << 10];
    alignas(64) char out[4 << 10];
    alignas(64) char body[2 << 10];
    size_t len = 0;
    share_nothing_state() {
        len = strlen(bench::kApiInfoBody);
        if (len >= sizeof body) len = 0;
        memcpy(body, bench::kApiInfoBody, len);
    }
    size_t run(int units) {
        size_t n = 0;
        for (int u = 0; u < units; ++u)
            n += share_nothing_unit(body, len, pool, sizeof pool, out, sizeof out);
        return n;
    }
};

void share_nothing(benchmark::State &st, const int *units) {
    share_nothing_state s; // on this thread's stack
    for (auto _ : st) {
        const size_t n = s.run(*units);
        if (n == 0) {
            st.SkipWithError("the share-nothing unit did no work");
            break;
        }
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(s.out);
    }
}

// ---------------------------------------------------------------------------
// Results: the reporter keeps every repetition's time per iteration.
//
// With threads, Google Benchmark counts the iterations of all threads and
// averages their wall times, so the time per iteration is the reciprocal of
// the throughput of all threads together.

struct figure {
    std::vector<double> reps; // real time per iteration of each repetition, s
    std::string error;
};
std::map<std::string, figure> g_fig; // key: "name" or "name@threads"

std::string key_of(const std::string &name, int64_t threads) {
    return threads > 1 ? name + "@" + std::to_string(threads) : name;
}

struct stat2 {
    double med = 0, min = 0;
};

stat2 stats_of(std::vector<double> v) {
    stat2 s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.min = v.front();
    s.med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return s;
}

bool stat_of(const std::string &k, stat2 &s) {
    auto it = g_fig.find(k);
    if (it == g_fig.end() || it->second.reps.empty()) return false;
    s = stats_of(it->second.reps);
    return s.med > 0 && s.min > 0;
}

class collecting_reporter : public benchmark::ConsoleReporter {
public:
    bool quiet = false;
    bool ReportContext(const Context &c) override {
        return quiet ? true : ConsoleReporter::ReportContext(c);
    }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration) continue; // medians are taken here
            figure &f = g_fig[key_of(r.run_name.function_name, r.threads)];
            if (r.error_occurred) {
                f.error = r.error_message;
                continue;
            }
            f.reps.push_back(r.GetAdjustedRealTime() /
                             benchmark::GetTimeUnitMultiplier(r.time_unit));
        }
        if (quiet) {
            if (!runs.empty())
                fprintf(stderr, "  done: %s\n", runs.front().run_name.str().c_str());
        } else {
            ConsoleReporter::ReportRuns(runs);
        }
    }
};

// ---------------------------------------------------------------------------
// Memory: a fresh child lists the large folder once.

long status_kb(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    const size_t fl = strlen(field);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, field, fl) == 0 && line[fl] == ':') {
            v = strtol(line + fl + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return v;
}

// Runs in the child: prints "hwm_kb base_kb doc_bytes".
int mem_child(const char *mode) {
    const quendrel_io io = bench::on_demand_io();
    if (dsmpl_set_io(&io) != RTPLG_OK) return 2;
    static char small[64 << 10];
    if (dsmpl_list(kSettings, kSmallFolder, small, sizeof small) != RTPLG_OK) return 3;
    const bool slot = strcmp(mode, "slot") == 0;
    // The host's buffer: reserved large, resident only where it is written.
    char *out = slot ? nullptr : static_cast<char *>(malloc(kOutCap));
    if (!slot && !out) return 4;
    const long base = status_kb("VmRSS");
    // Forget the peak of the set-up so that VmHWM is the peak of the call.
    const int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        if (write(fd, "5", 1) != 1) { /* the peak then includes the set-up */
        }
        close(fd);
    }
    const int rc = dsmpl_list(kSettings, kLargeFolder, out, slot ? 0 : static_cast<int>(kOutCap));
    if (rc != RTPLG_OK) {
        fprintf(stderr, "mem child: %d %s\n", rc, dsmpl_last_error());
        return 5;
    }
    const size_t doc = slot ? strlen(dsmpl_result_json()) : strlen(out);
    // VmHWM, not getrusage: ru_maxrss keeps the peak of the process image
    // before exec, that is of the benchmark that forked this child.
    printf("%ld %ld %zu\n", status_kb("VmHWM"), base, doc);
    free(out);
    return 0;
}

struct mem_result {
    bool ok = false;
    long hwm_kb = 0, base_kb = 0;
    size_t doc = 0;
};

mem_result run_mem_child(const char *mode) {
    mem_result m;
    int fds[2];
    if (pipe(fds) != 0) return m;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return m;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl("/proc/self/exe", "dsmpl_bench", "--mem-child", mode, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t k;
    while ((k = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(k));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        sscanf(text.c_str(), "%ld %ld %zu", &m.hwm_kb, &m.base_kb, &m.doc) == 3)
        m.ok = true;
    return m;
}

// ---------------------------------------------------------------------------
// Python reference.

// The Python reference runs as one of the interleaved cases: a child
// process (reference_list.py --serve) reads the pages once and makes one
// timed run for each "run" line it is sent; a repetition of the case
// "python/reference" is one such run, timed inside Python (start-up and page
// reading left out), so its repetitions fall among the library's.

struct py_result {
    bool ran = false;
    bool identical = false;
    std::string note;
};

std::string shell_quote(const std::string &s) {
    std::string o = "'";
    for (char c : s) {
        if (c == '\'')
            o += "'\\''";
        else
            o += c;
    }
    return o + "'";
}

bool write_file(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

bool read_file(const std::string &path, std::string &data) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    data.clear();
    char buf[1 << 16];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, k);
    fclose(f);
    return true;
}

struct py_server {
    pid_t pid = -1;
    FILE *to = nullptr;   // its standard input
    FILE *from = nullptr; // its standard output
    std::string dir, out;
    std::vector<std::string> files;
    std::string note;
};
py_server g_py;

// One run in the Python child: its time in seconds, or a negative value.
double py_run_once() {
    if (!g_py.to || !g_py.from) return -1;
    if (fputs("run\n", g_py.to) == EOF || fflush(g_py.to) != 0) return -1;
    char line[256];
    if (!fgets(line, sizeof line, g_py.from)) return -1;
    const char *v = strstr(line, "\"s\":");
    return v ? strtod(v + 4, nullptr) : -1;
}

// Writes the pages to a temporary folder and starts the child; one untimed
// run warms it. False (with g_py.note) when Python cannot run the reference.
bool py_start(const std::string &python, const std::string &script) {
    char tmpl[] = "/tmp/dsmpl-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        g_py.note = "no temporary directory";
        return false;
    }
    g_py.dir = tmpl;
    for (size_t i = 0; i < g_w->srv.large.size(); ++i) {
        char name[32];
        snprintf(name, sizeof name, "/page_%03zu.json", i);
        g_py.files.push_back(g_py.dir + name);
        if (!write_file(g_py.files.back(), g_w->srv.large[i])) {
            g_py.note = "cannot write the pages";
            return false;
        }
    }
    g_py.out = g_py.dir + "/items.json";
    int in[2], outp[2];
    if (pipe(in) != 0) return false;
    if (pipe(outp) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {in[0], in[1], outp[0], outp[1]}) close(fd);
        g_py.note = "cannot start Python";
        return false;
    }
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(outp[1], 1);
        for (int fd : {in[0], in[1], outp[0], outp[1]}) close(fd);
        execlp(python.c_str(), python.c_str(), script.c_str(), "--pages", g_py.dir.c_str(),
               "--parent", kLargeFolder, "--out", g_py.out.c_str(), "--serve",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(outp[1]);
    g_py.pid = pid;
    g_py.to = fdopen(in[1], "w");
    g_py.from = fdopen(outp[0], "r");
    if (!g_py.to || !g_py.from || py_run_once() < 0) {
        g_py.note = "the Python reference failed (" + shell_quote(python) + " " +
                    shell_quote(script) + ")";
        return false;
    }
    return true;
}

// Ends the child and compares its last document with the library's.
py_result py_finish() {
    py_result p;
    p.note = g_py.note;
    if (g_py.to) fclose(g_py.to);
    int status = 1;
    if (g_py.from) {
        char line[256];
        while (fgets(line, sizeof line, g_py.from)) {
        }
        fclose(g_py.from);
    }
    if (g_py.pid > 0) waitpid(g_py.pid, &status, 0);
    if (p.note.empty()) {
        std::string doc;
        p.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        p.identical = p.ran && read_file(g_py.out, doc) && doc == g_w->doc;
        if (!p.ran)
            p.note = "the Python reference failed";
        else if (!p.identical)
            p.note = "the Python document differs from the library's";
    }
    for (const std::string &f : g_py.files) unlink(f.c_str());
    if (!g_py.out.empty()) unlink(g_py.out.c_str());
    if (!g_py.dir.empty()) rmdir(g_py.dir.c_str());
    return p;
}

void python_reference(benchmark::State &st) {
    for (auto _ : st) {
        const double s = py_run_once();
        if (s <= 0) {
            st.SkipWithError("the Python reference failed");
            break;
        }
        st.SetIterationTime(s);
    }
}

// ---------------------------------------------------------------------------
// Set-up and checks before anything is timed.

template <class F> double seconds_per(int n, F f) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return d.count() / n;
}

// The best of a few short timings (a busy machine only ever adds time).
template <class F> double best_seconds_per(int n, F f) {
    double best = 0;
    for (int k = 0; k < 5; ++k) {
        const double s = seconds_per(n, f);
        if (k == 0 || s < best) best = s;
    }
    return best;
}

// Sizes the share-nothing reference to each warm call: as many units per
// iteration as make one iteration take as long as the call, on one thread.
bool calibrate(world &w, std::string &why) {
    std::vector<char> out(kSmallCap);
    bool ok = true;
    auto call = [&](const char *folder) {
        ok = dsmpl_list(kSettings, folder, out.data(), static_cast<int>(out.size())) ==
                 RTPLG_OK &&
             ok;
    };
    w.cal_empty_s = best_seconds_per(500, [&] { call(kEmptyFolder); });
    w.cal_small_s = best_seconds_per(500, [&] { call(kSmallFolder); });
    if (!ok) {
        why = std::string("warm call failed: ") + dsmpl_last_error();
        return false;
    }
    w.cal_check_s = best_seconds_per(200, [&] {
        ok = dsmpl_validate(kSettings, out.data(), static_cast<int>(out.size())) == RTPLG_OK &&
             ok;
    });
    if (!ok) {
        why = std::string("connection check failed: ") + dsmpl_last_error();
        return false;
    }
    share_nothing_state s;
    size_t sink = 0;
    w.cal_unit_s = best_seconds_per(4000, [&] { sink += s.run(1); });
    benchmark::DoNotOptimize(sink);
    if (sink == 0 || w.cal_unit_s <= 0) {
        why = "the share-nothing unit did no work";
        return false;
    }
    auto units = [&](double call_s) {
        const double u = call_s / w.cal_unit_s + 0.5;
        return u < 1 ? 1 : u > 1e6 ? 1000000 : static_cast<int>(u);
    };
    w.units_empty = units(w.cal_empty_s);
    w.units_small = units(w.cal_small_s);
    w.units_check = units(w.cal_check_s);
    return true;
}

bool setup(std::string &why) {
    g_w = new world;
    world &w = *g_w;
    w.srv.large = bench::make_pages(kLargeFolder, kLargeEntries);
    w.srv.small = bench::make_page(kSmallFolder, 0, bench::kSmallEntries, bench::kSmallEntries);
    w.srv.empty = bench::make_page(kEmptyFolder, 0, 0, 0);
    w.srv.empty_large = bench::make_page(kLargeFolder, kLargeEntries, 0, kLargeEntries);
    w.srv.medium = bench::make_pages(kMediumFolder, kMediumEntries);
    w.srv.empty_medium = bench::make_page(kMediumFolder, kMediumEntries, 0, kMediumEntries);
    for (const std::string &b : w.srv.large) w.bodies_bytes += b.size();
    for (const std::string &b : w.srv.medium) w.medium_bytes += b.size();
    w.io = bench::prebuilt_io(&w.srv);
    if (dsmpl_set_io(&w.io) != RTPLG_OK) {
        why = "dsmpl_set_io refused the transport";
        return false;
    }
    w.out.assign(kOutCap, 0);
    std::vector<char> small(kSmallCap);

    // First call: discovery, login and one page.
    w.srv.counting = true;
    dsmpl_forget_tokens();
    if (dsmpl_list(kSettings, kSmallFolder, small.data(), static_cast<int>(small.size())) != 0) {
        why = std::string("warm-up call failed: ") + dsmpl_last_error();
        return false;
    }
    const long first = w.srv.requests.exchange(0);
    // A warm call is exactly one request, for a full folder and an empty one.
    if (dsmpl_list(kSettings, kSmallFolder, small.data(), static_cast<int>(small.size())) != 0) {
        why = std::string("warm call failed: ") + dsmpl_last_error();
        return false;
    }
    w.small_doc.assign(small.data());
    const long warm = w.srv.requests.exchange(0);
    if (dsmpl_list(kSettings, kEmptyFolder, small.data(), static_cast<int>(small.size())) != 0) {
        why = std::string("warm call on the empty folder failed: ") + dsmpl_last_error();
        return false;
    }
    w.empty_doc.assign(small.data());
    const long warm_empty = w.srv.requests.exchange(0);
    w.srv.list_requests = 0;
    if (dsmpl_list(kSettings, kLargeFolder, w.out.data(), static_cast<int>(w.out.size())) != 0) {
        why = std::string("large listing failed: ") + dsmpl_last_error();
        return false;
    }
    const long large = w.srv.requests.exchange(0);
    w.doc.assign(w.out.data());
    if (dsmpl_list(kSettings, kMediumFolder, w.out.data(), static_cast<int>(w.out.size())) != 0) {
        why = std::string("10000-entry listing failed: ") + dsmpl_last_error();
        return false;
    }
    const long medium = w.srv.requests.exchange(0);
    w.medium_doc.assign(w.out.data());
    char check[4096];
    if (dsmpl_validate(kSettings, check, static_cast<int>(sizeof check)) != 0) {
        why = std::string("connection check failed: ") + dsmpl_last_error();
        return false;
    }
    const long checks = w.srv.requests.exchange(0);
    w.srv.counting = false;
    printf("requests: first call %ld (discovery, login, list), warm call %ld (empty folder %ld), "
           "large listing %ld, 10000-entry listing %ld, connection check %ld (discovery, login, "
           "share list, logout)\n",
           first, warm, warm_empty, large, medium, checks);
    if (warm != 1 || warm_empty != 1 || large != static_cast<long>(w.srv.large.size()) ||
        medium != static_cast<long>(w.srv.medium.size())) {
        why = "the session cache was not hit: more requests than pages";
        return false;
    }
    if (checks != 4) {
        why = "the connection check did not send discovery, login, share list and logout";
        return false;
    }

    // The records for the writer, read the way the listing reads them.
    char msg[256];
    dsmpl_listing l{&dsmpl_records_sink, &w.records, 0, nullptr, 0};
    for (const std::string &b : w.srv.large) {
        size_t page_n = 0;
        long long total = 0;
        if (dsmpl_parse_list_page(b.data(), b.size(), "files", &l, &page_n, &total, msg,
                                  sizeof msg) != 0) {
            dsmpl_list_free(&l);
            why = std::string("page reader failed: ") + msg;
            return false;
        }
    }
    dsmpl_list_free(&l);
    w.entries = entries_of(w.records);
    dsmpl_buf b{};
    if (write_records(&b, w.entries, kLargeFolder) != 0 || !b.p || w.doc != b.p) {
        dsmpl_buf_free(&b);
        why = "the writer's document differs from the listing's";
        return false;
    }
    dsmpl_buf_free(&b);
    printf("listing: %d entries in %zu pages, %.1f MB of answers, items document %.1f MB\n",
           kLargeEntries, w.srv.large.size(), w.bodies_bytes / 1e6, w.doc.size() / 1e6);
    w.copy_src = w.doc;
    w.copy_dst.assign(w.doc.size(), 1);
    if (!calibrate(w, why)) return false;
    printf("share-nothing reference: one unit %.2f us; %d units per iteration beside the empty "
           "folder's warm call (%.2f us), %d beside the 24-entry one (%.2f us), %d beside the "
           "connection check (%.2f us)\n",
           w.cal_unit_s * 1e6, w.units_empty, w.cal_empty_s * 1e6, w.units_small,
           w.cal_small_s * 1e6, w.units_check, w.cal_check_s * 1e6);
    return true;
}

// Compares a document with its recorded length and hash; returns a line.
bool same_doc(const doc_print &want, const std::string &got, std::string &line) {
    const uint64_t h = fnv1a64(got);
    char b[256];
    const bool same = got.size() == want.len && h == want.hash;
    if (same)
        snprintf(b, sizeof b, "%s: %zu bytes, fnv1a64 %016llx, as recorded", want.what,
                 got.size(), static_cast<unsigned long long>(h));
    else
        snprintf(b, sizeof b, "%s: %zu bytes, fnv1a64 %016llx; DIFFERS from the recorded %zu "
                 "bytes, %016llx", want.what, got.size(), static_cast<unsigned long long>(h),
                 want.len, static_cast<unsigned long long>(want.hash));
    line = b;
    return same;
}

// ---------------------------------------------------------------------------
// Machine load and callgrind.

struct load_avg {
    bool ok = false;
    double one = 0, five = 0, fifteen = 0;
};

load_avg read_load() {
    load_avg l;
    FILE *f = fopen("/proc/loadavg", "r");
    if (!f) return l;
    l.ok = fscanf(f, "%lf %lf %lf", &l.one, &l.five, &l.fifteen) == 3;
    fclose(f);
    return l;
}

std::string load_text(const load_avg &l) {
    char b[96];
    if (!l.ok) return "unknown";
    snprintf(b, sizeof b, "%.2f %.2f %.2f", l.one, l.five, l.fifteen);
    return b;
}

std::string find_in_path(const char *prog) {
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find(':', i);
        if (j == std::string::npos) j = p.size();
        const std::string cand = (j > i ? p.substr(i, j - i) : ".") + "/" + prog;
        if (access(cand.c_str(), X_OK) == 0) return cand;
        i = j + 1;
    }
    return "";
}

std::string self_path() {
    char b[4096];
    const ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    if (n <= 0) return "";
    b[n] = '\0';
    return b;
}

// Instructions of the marked function under callgrind, or -1.
double callgrind_ir(const std::string &vg, const std::string &self, const std::string &dir,
                    const char *mode, const char *marker) {
    const std::string out = dir + "/" + mode + ".out";
    const std::string out_arg = "--callgrind-out-file=" + out;
    const std::string toggle = std::string("--toggle-collect=") + marker + "*";
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execl(vg.c_str(), "valgrind", "--tool=callgrind", out_arg.c_str(), toggle.c_str(),
              self.c_str(), "--profile", mode, "1", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double ir = -1;
    std::string text;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && read_file(out, text)) {
        for (const char *key : {"\nsummary:", "\ntotals:"}) {
            const size_t at = text.find(key);
            if (at != std::string::npos) {
                ir = strtod(text.c_str() + at + strlen(key), nullptr);
                break;
            }
        }
    }
    unlink(out.c_str());
    return ir;
}

struct cg_result {
    bool ran = false;
    double list_ir = 0, yyjson_ir = 0;
    std::string note;
};

cg_result run_callgrind() {
    cg_result c;
    const std::string vg = find_in_path("valgrind");
    const std::string self = self_path();
    if (vg.empty() || self.empty()) {
        c.note = "valgrind not found: no instruction counts";
        return c;
    }
    char tmpl[] = "/tmp/dsmpl-bench-cg-XXXXXX";
    if (!mkdtemp(tmpl)) {
        c.note = "no temporary directory for callgrind";
        return c;
    }
    c.list_ir = callgrind_ir(vg, self, tmpl, "list", "dsmpl_bench_marked_listings");
    c.yyjson_ir = callgrind_ir(vg, self, tmpl, "yyjson", "dsmpl_bench_marked_reads");
    rmdir(tmpl);
    c.ran = c.list_ir > 0 && c.yyjson_ir > 0;
    if (!c.ran) c.note = "callgrind failed";
    return c;
}

// ---------------------------------------------------------------------------
// The table.

struct row {
    std::string name, fig, ref, ratio, ratio_min, target, met;
};

__attribute__((format(printf, 1, 2))) std::string fmt(const char *f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

std::string dur(double s) {
    if (s >= 1.0) return fmt("%.2f s", s);
    if (s >= 1e-3) return fmt("%.2f ms", s * 1e3);
    if (s >= 1e-6) return fmt("%.2f us", s * 1e6);
    return fmt("%.0f ns", s * 1e9);
}

std::string dur2(const stat2 &s) { return dur(s.med) + " / " + dur(s.min); }

std::string rate(double v, const char *unit) {
    if (v >= 1e9) return fmt("%.2f G", v / 1e9) + unit;
    if (v >= 1e6) return fmt("%.2f M", v / 1e6) + unit;
    if (v >= 1e3) return fmt("%.1f k", v / 1e3) + unit;
    return fmt("%.0f ", v) + unit;
}

// Library over reference, at most `limit` (0: no target).
void cost_row(std::vector<row> &t, const std::string &name, const char *lib, const char *ref,
              const std::string &ref_label, double limit) {
    stat2 a, b;
    const bool ha = stat_of(lib, a), hb = stat_of(ref, b);
    row r{name, "-", "-", "-", "-", limit > 0 ? fmt("<= %.1fx", limit) : "-",
          limit > 0 ? "n/a" : "-"};
    if (ha) r.fig = dur2(a);
    if (hb) r.ref = ref_label + " " + dur2(b);
    if (ha && hb) {
        r.ratio = fmt("%.2fx", a.med / b.med);
        r.ratio_min = fmt("%.2fx", a.min / b.min);
        if (limit > 0) r.met = a.med / b.med <= limit ? "yes" : "no";
    }
    t.push_back(r);
}

// Speed-up of `threads` threads over one: throughput ratio of medians and of
// minima.
bool scaling(const std::string &name, int threads, stat2 &s) {
    stat2 one, many;
    if (!stat_of(name, one) || !stat_of(key_of(name, threads), many)) return false;
    s.med = one.med / many.med;
    s.min = one.min / many.min;
    return true;
}

// The rows of a threaded case `lib` (named `label`) beside its share-nothing
// reference `ref`: one thread, 8 threads over one (at least 6x when `six`),
// and that speed-up over the reference's.
void warm_rows(std::vector<row> &t, std::vector<std::string> &notes, const std::string &label,
               const std::string &lib, const std::string &ref, double free_cores,
               bool six = true) {
    stat2 one, ref_one;
    row r1{label + ", 1 thread", "-", "-", "-", "-", "-", "-"};
    if (stat_of(lib, one)) r1.fig = dur2(one) + " per call";
    if (stat_of(ref, ref_one)) r1.ref = "share-nothing " + dur2(ref_one);
    t.push_back(r1);

    stat2 s8, ref8;
    const bool h8 = scaling(lib, 8, s8), hr8 = scaling(ref, 8, ref8);
    row r2{label + ", 8 threads / 1", "-", "1 thread", "-", "-", six ? ">= 6.0x" : "-",
           six ? "n/a" : "-"};
    if (h8) {
        r2.fig = fmt("%.2fx", s8.med) + fmt(" / %.2fx", s8.min);
        r2.ratio = fmt("%.2fx", s8.med);
        r2.ratio_min = fmt("%.2fx", s8.min);
        if (six) {
            r2.met = s8.med >= 6.0 ? "yes" : "no";
            if (free_cores < 8) r2.met += fmt(" (%.1f free cores)", free_cores);
        }
    }
    t.push_back(r2);
    row r3{label + ", scaling vs share-nothing", "-", "-", "-", "-", ">= 0.9x", "n/a"};
    if (h8) r3.fig = fmt("8 threads %.2fx", s8.med) + fmt(" / %.2fx", s8.min);
    if (hr8) r3.ref = fmt("share-nothing %.2fx", ref8.med) + fmt(" / %.2fx", ref8.min);
    if (h8 && hr8) {
        r3.ratio = fmt("%.2fx", s8.med / ref8.med);
        r3.ratio_min = fmt("%.2fx", s8.min / ref8.min);
        r3.met = s8.med / ref8.med >= 0.9 ? "yes" : "no";
    }
    t.push_back(r3);

    std::string line = label + ", speed-up over 1 thread (median):";
    for (int th : kThreads) {
        stat2 a, b;
        if (th == 1 || !scaling(lib, th, a) || !scaling(ref, th, b)) continue;
        line += fmt(" %d threads ", th) + fmt("%.2fx", a.med) + fmt(" (share-nothing %.2fx)", b.med);
    }
    if (stat_of(lib, one)) line += "; " + rate(1.0 / one.med, "calls/s") + " on 1 thread";
    stat2 m8;
    if (stat_of(key_of(lib, 8), m8)) line += ", " + rate(1.0 / m8.med, "calls/s") + " on 8";
    notes.push_back(line);
}

void print_table(const std::vector<row> &t, const std::vector<std::string> &notes) {
    const char *head[] = {"case",           "figure (median / min)", "reference (median / min)",
                          "ratio (median)", "ratio (min)",           "target",
                          "met? (median)"};
    constexpr int kCols = 7;
    size_t w[kCols];
    for (int i = 0; i < kCols; ++i) w[i] = strlen(head[i]);
    auto cells = [](const row &r) {
        return std::vector<const std::string *>{&r.name,      &r.fig,    &r.ref, &r.ratio,
                                                &r.ratio_min, &r.target, &r.met};
    };
    for (const row &r : t) {
        const auto c = cells(r);
        for (int i = 0; i < kCols; ++i) w[i] = std::max(w[i], c[i]->size());
    }
    auto line = [&](const std::vector<const std::string *> &c) {
        for (int i = 0; i < kCols; ++i)
            printf("%s%-*s", i ? " | " : "", static_cast<int>(w[i]), c[i]->c_str());
        printf("\n");
    };
    printf("\n");
    std::vector<std::string> hs(head, head + kCols);
    std::vector<const std::string *> hp;
    for (const std::string &h : hs) hp.push_back(&h);
    line(hp);
    size_t total = 0;
    for (int i = 0; i < kCols; ++i) total += w[i] + (i ? 3 : 0);
    printf("%s\n", std::string(total, '-').c_str());
    for (const row &r : t) line(cells(r));
    for (const std::string &n : notes) printf("  %s\n", n.c_str());
}

} // namespace

// Marked entry points for callgrind's --toggle-collect: only what runs inside
// them is counted. Kept out of line so that they exist under these names.
extern "C" __attribute__((noinline)) int dsmpl_bench_marked_listings(const char *folder,
                                                                     char *out, int cap, int n) {
    for (int i = 0; i < n; ++i)
        if (dsmpl_list(kSettings, folder, out, cap) != RTPLG_OK) return -1;
    return 0;
}

extern "C" __attribute__((noinline)) int dsmpl_bench_marked_reads(const void *pages, int n) {
    const auto *v = static_cast<const std::vector<std::string> *>(pages);
    for (int i = 0; i < n; ++i)
        if (!read_all_pages(*v)) return -1;
    return 0;
}

// For profilers: the listing (list: 100000 entries, warm: 24, empty: none) or
// the bare yyjson read of the large folder's pages, `n` times, after a warm-up
// that logs in and runs the same work once.
int profile_loop(const char *what, int n) {
    bench::served srv;
    const bool yy = strcmp(what, "yyjson") == 0;
    const bool large = strcmp(what, "list") == 0 || yy;
    const char *folder = strcmp(what, "list") == 0    ? kLargeFolder
                         : strcmp(what, "warm") == 0  ? kSmallFolder
                         : strcmp(what, "empty") == 0 ? kEmptyFolder
                                                      : nullptr;
    if (!folder && !yy) {
        fprintf(stderr, "--profile list|warm|empty|yyjson N\n");
        return 1;
    }
    if (large) srv.large = bench::make_pages(kLargeFolder, kLargeEntries);
    if (yy) {
        if (dsmpl_bench_marked_reads(&srv.large, 0) != 0 || !read_all_pages(srv.large))
            return 4;
        if (dsmpl_bench_marked_reads(&srv.large, n) != 0) return 4;
        printf("%d reads of %zu pages\n", n, srv.large.size());
        return 0;
    }
    srv.small = bench::make_page(kSmallFolder, 0, bench::kSmallEntries, bench::kSmallEntries);
    srv.empty = bench::make_page(kEmptyFolder, 0, 0, 0);
    srv.empty_large = bench::make_page(kLargeFolder, kLargeEntries, 0, kLargeEntries);
    const quendrel_io io = bench::prebuilt_io(&srv);
    if (dsmpl_set_io(&io) != RTPLG_OK) return 2;
    std::vector<char> out(large ? kOutCap : kSmallCap);
    const int cap = static_cast<int>(out.size());
    if (dsmpl_list(kSettings, kSmallFolder, out.data(), cap) != 0 ||
        dsmpl_list(kSettings, folder, out.data(), cap) != 0) {
        fprintf(stderr, "%s\n", dsmpl_last_error());
        return 3;
    }
    if (dsmpl_bench_marked_listings(folder, out.data(), cap, n) != 0) {
        fprintf(stderr, "%s\n", dsmpl_last_error());
        return 4;
    }
    printf("%d calls, document %zu bytes\n", n, strlen(out.data()));
    // DSMPL_BENCH_DUMP=file keeps the last document, to compare builds.
    if (const char *dump = getenv("DSMPL_BENCH_DUMP"))
        if (!write_file(dump, out.data())) return 5;
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--mem-child") == 0) return mem_child(argv[2]);
    // --profile list|warm|empty|yyjson N: the work alone, for perf, callgrind, heaptrack.
    if (argc == 4 && strcmp(argv[1], "--profile") == 0)
        return profile_loop(argv[2], atoi(argv[3]));

    const load_avg load_start = read_load();
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::string python = "python3", script = DSMPL_BENCH_REFERENCE_PY;
    bool with_python = true, with_callgrind = true, table_only = false;
    // Defaults first, so that flags given on the command line win.
    std::vector<std::string> args = {argv[0], "--benchmark_repetitions=7",
                                     "--benchmark_enable_random_interleaving=true"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--python=", 0) == 0)
            python = a.substr(9);
        else if (a.rfind("--python-ref=", 0) == 0)
            script = a.substr(13);
        else if (a == "--no-python")
            with_python = false;
        else if (a == "--no-callgrind")
            with_callgrind = false;
        else if (a == "--table-only")
            table_only = true;
        else
            args.push_back(a);
    }
    std::vector<char *> av;
    for (std::string &a : args) av.push_back(a.data());
    int ac = static_cast<int>(av.size());
    benchmark::Initialize(&ac, av.data());
    if (benchmark::ReportUnrecognizedArguments(ac, av.data())) return 1;
    printf("load average before the run: %s (%ld cores online)\n", load_text(load_start).c_str(),
           cores);

    std::string why;
    if (!setup(why)) {
        fprintf(stderr, "dsmpl_bench: %s\n", why.c_str());
        return 1;
    }

    // The memory child runs before the timed cases, on a quiet process.
    const mem_result mem_buf = run_mem_child("buffer");
    const mem_result mem_slot = run_mem_child("slot");

    benchmark::RegisterBenchmark("list_large/library", list_large_library)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("list_large/yyjson", list_large_yyjson)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("list_large/floor", list_large_floor)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("list_medium/library", list_medium_library)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("list_medium/yyjson", list_medium_yyjson)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // Python: one run per repetition, timed inside the child, interleaved
    // with the rest like any case.
    const bool py_up = with_python && py_start(python, script);
    if (py_up)
        benchmark::RegisterBenchmark("python/reference", python_reference)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    benchmark::RegisterBenchmark("page_parse/library", page_parse_library)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("page_parse/yyjson", page_parse_yyjson)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("items_write/library", items_write_library)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("items_write/library_fresh_buffer", items_write_library_fresh)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("items_write/memcpy", items_write_memcpy)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    auto threads = [](benchmark::internal::Benchmark *b) {
        b->Unit(benchmark::kMicrosecond)->UseRealTime();
        for (int th : kThreads) b->Threads(th);
    };
    threads(benchmark::RegisterBenchmark("warm_call/empty", warm_call, kEmptyFolder));
    threads(benchmark::RegisterBenchmark("warm_call/24_entries", warm_call, kSmallFolder));
    threads(
        benchmark::RegisterBenchmark("share_nothing/empty", share_nothing, &g_w->units_empty));
    threads(benchmark::RegisterBenchmark("share_nothing/24_entries", share_nothing,
                                         &g_w->units_small));
    threads(benchmark::RegisterBenchmark("check/validate", check_call));
    threads(
        benchmark::RegisterBenchmark("share_nothing/check", share_nothing, &g_w->units_check));

    collecting_reporter rep;
    rep.quiet = table_only;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const load_avg load_timed = read_load();

    cg_result cg;
    if (with_callgrind) {
        printf("\ncallgrind: one large listing and one yyjson read of its pages...\n");
        fflush(stdout);
        cg = run_callgrind();
    }

    py_result py;
    if (with_python) py = py_finish();
    const load_avg load_end = read_load();

    // ---- the table
    std::vector<row> t;
    std::vector<std::string> notes;
    // The headline: the listing against its floor, in the same run.
    cost_row(t, "large listing / its floor (headline)", "list_large/library", "list_large/floor",
             "floor", 1.5);
    stat2 lib_large;
    const bool has_large = stat_of("list_large/library", lib_large);
    {
        stat2 fl;
        if (has_large && stat_of("list_large/floor", fl))
            printf("\nheadline: large listing / its floor %.2fx (medians), %.2fx (minima); load "
                   "average %s before, %s after the timed cases. Absolute times on this machine "
                   "kind move by up to 2x within a minute: compare ratios of one run, not times "
                   "across runs.\n",
                   lib_large.med / fl.med, lib_large.min / fl.min, load_text(load_start).c_str(),
                   load_text(load_timed).c_str());
        notes.push_back("the floor: measure and copy each body as the transport contract asks "
                        "(with the padding of a parse in place), parse it in place, write " +
                        fmt("%.1f MB", g_w->doc.size() / 1e6) +
                        " piece by piece into the previous document's block, copy it to the "
                        "host's buffer; stretch target 1.3x");
    }
    cost_row(t, "large listing, 100000 entries", "list_large/library", "list_large/yyjson",
             "yyjson read of 200 pages", 2.2);
    if (has_large) {
        notes.push_back("large listing: " + rate(kLargeEntries / lib_large.med, "entries/s") +
                        ", " + rate(g_w->doc.size() / lib_large.med, "B/s") +
                        " of items document (" + fmt("%.1f MB", g_w->doc.size() / 1e6) + ")");
        stat2 fl, y;
        if (stat_of("list_large/floor", fl) && stat_of("list_large/yyjson", y))
            notes.push_back(fmt("large listing floor %s", dur2(fl).c_str()) +
                            fmt(" = %.2fx the yyjson read", fl.med / y.med));
    }
    cost_row(t, "listing, 10000 entries", "list_medium/library", "list_medium/yyjson",
             "yyjson read of 20 pages", 0);
    {
        // How the cost grows with the folder: listing / yyjson at 100000
        // entries over the same ratio at 10000.
        stat2 a, b, c, d;
        row r{"cost vs folder size, 100000 / 10000", "-", "-", "-", "-", "<= 1.2x", "n/a"};
        if (stat_of("list_large/library", a) && stat_of("list_large/yyjson", b) &&
            stat_of("list_medium/library", c) && stat_of("list_medium/yyjson", d)) {
            const double big = a.med / b.med, small = c.med / d.med;
            r.fig = fmt("100000: %.2fx", big) + fmt(" / %.2fx", a.min / b.min);
            r.ref = fmt("10000: %.2fx", small) + fmt(" / %.2fx", c.min / d.min);
            r.ratio = fmt("%.2fx", big / small);
            r.ratio_min = fmt("%.2fx", (a.min / b.min) / (c.min / d.min));
            r.met = big / small <= 1.2 ? "yes" : "no";
        }
        t.push_back(r);
    }
    {
        row r{"instructions, large listing", "-", "-", "-", "-", "<= 2.0x", "n/a"};
        if (cg.ran) {
            r.fig = fmt("%.1f M", cg.list_ir / 1e6);
            r.ref = fmt("yyjson read of 200 pages %.1f M", cg.yyjson_ir / 1e6);
            r.ratio = fmt("%.2fx", cg.list_ir / cg.yyjson_ir);
            r.ratio_min = "(no spread)";
            r.met = cg.list_ir / cg.yyjson_ir <= 2.0 ? "yes" : "no";
            notes.push_back("instructions: callgrind, one listing after a warm one, counted "
                            "inside the call only; machine load does not move them");
        } else {
            notes.push_back("instructions: " +
                            (with_callgrind ? cg.note : std::string("skipped (--no-callgrind)")));
        }
        t.push_back(r);
    }
    cost_row(t, "page parse, 500 entries", "page_parse/library", "page_parse/yyjson",
             "yyjson read of the page", 2.5);
    cost_row(t, "document write, buffer has its size", "items_write/library", "items_write/memcpy",
             fmt("memcpy of %.1f MB", g_w->doc.size() / 1e6), 3.0);
    cost_row(t, "document write, fresh buffer (first listing)", "items_write/library_fresh_buffer",
             "items_write/memcpy", fmt("memcpy of %.1f MB", g_w->doc.size() / 1e6), 0);
    notes.push_back("document write: the writing sink fed the records as the reader feeds it; "
                    "a listing writes each record as it reads it (in the large listing's "
                    "figure), into the previous "
                    "result's block, or on a thread's first listing into a fresh buffer grown "
                    "from empty (growth, page faults and the release included)");
    const double free_cores = load_start.ok ? static_cast<double>(cores) - load_start.one : 0;
    warm_rows(t, notes, "warm call, empty folder", "warm_call/empty", "share_nothing/empty",
              free_cores);
    warm_rows(t, notes, "warm call, 24 entries", "warm_call/24_entries", "share_nothing/24_entries",
              free_cores);
    warm_rows(t, notes, "connection check", "check/validate", "share_nothing/check", free_cores,
              false);
    notes.push_back(fmt("share-nothing reference: %d", g_w->units_empty) +
                    fmt(", %d", g_w->units_small) +
                    fmt(" and %d JSON reads into thread-own memory per iteration (sized to one "
                        "warm call, one connection check on one thread)",
                        g_w->units_check) +
                    fmt("; 8 threads >= 6x one thread asks for 8 free cores: about %.1f were "
                        "free at the start",
                        free_cores));
    {
        row r{"peak memory, listing 100000", "-", "-", "-", "-", "<= 2.0x", "n/a"};
        if (mem_buf.ok && mem_buf.doc) {
            const double q = mem_buf.hwm_kb * 1024.0 / mem_buf.doc;
            r.fig = fmt("VmHWM %.1f MB", mem_buf.hwm_kb * 1024.0 / 1e6);
            r.ref = fmt("document %.1f MB", mem_buf.doc / 1e6);
            r.ratio = fmt("%.2fx", q);
            r.ratio_min = "(one run)";
            r.met = q <= 2.0 ? "yes" : "no";
            notes.push_back(fmt("peak memory: VmHWM of a fresh process whose host buffer takes "
                                "the document; %.1f MB were resident before the call",
                                mem_buf.base_kb * 1024.0 / 1e6) +
                            fmt("; the call ends holding the document twice (the host's "
                                "buffer and the result slot), so the least it can reach is "
                                "%.2fx; it peaks %.1f MB above that",
                                (2.0 * mem_buf.doc + mem_buf.base_kb * 1024.0) / mem_buf.doc,
                                (mem_buf.hwm_kb * 1024.0 - 2.0 * mem_buf.doc -
                                 mem_buf.base_kb * 1024.0) / 1e6));
        } else {
            notes.push_back("peak memory: the child process failed");
        }
        t.push_back(r);
        if (mem_slot.ok && mem_slot.doc) {
            notes.push_back(fmt("peak memory without a host buffer (document read from the "
                                "result slot): %.1f MB, ",
                                mem_slot.hwm_kb * 1024.0 / 1e6) +
                            fmt("%.2fx the document", mem_slot.hwm_kb * 1024.0 / mem_slot.doc));
        }
    }
    {
        row r{"Python reference, same listing", "-", "-", "-", "-", ">= 25x faster", "n/a"};
        stat2 pys;
        const bool has_py = py.ran && stat_of("python/reference", pys);
        if (has_large) r.fig = "library " + dur2(lib_large);
        if (has_py) r.ref = "Python " + dur2(pys);
        if (has_large && has_py) {
            r.ratio = fmt("%.1fx faster", pys.med / lib_large.med);
            r.ratio_min = fmt("%.1fx faster", pys.min / lib_large.min);
            r.met = pys.med / lib_large.med >= 25.0 && py.identical ? "yes" : "no";
        }
        t.push_back(r);
        if (!with_python)
            notes.push_back("Python reference skipped (--no-python)");
        else if (py.ran && py.identical)
            notes.push_back("Python document: byte-identical to the library's; one Python run "
                            "per repetition, interleaved with the other cases (timed inside "
                            "Python, start-up and page reading left out)");
        else
            notes.push_back("Python reference: " + py.note);
    }
    bool docs_same = true;
    for (const auto &[want, got] : {std::pair<doc_print, const std::string *>{kDocLarge, &g_w->doc},
                                    {kDocMedium, &g_w->medium_doc},
                                    {kDocSmall, &g_w->small_doc},
                                    {kDocEmpty, &g_w->empty_doc}}) {
        std::string line;
        docs_same = same_doc(want, *got, line) && docs_same;
        notes.push_back("document, " + line);
    }
    for (const auto &f : g_fig)
        if (!f.second.error.empty()) notes.push_back(f.first + ": " + f.second.error);
    notes.push_back("load average: " + load_text(load_start) + " before the run, " +
                    load_text(load_timed) + " after the timed cases, " + load_text(load_end) +
                    fmt(" at the end (%.0f cores online)", static_cast<double>(cores)));
    print_table(t, notes);
    dsmpl_records_free(&g_w->records);
    if (!docs_same) {
        printf("\ndsmpl_bench: a document differs from the recorded one\n");
        return 1;
    }
    return 0;
}
