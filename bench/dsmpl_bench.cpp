// dsmpl_bench.cpp - what the library itself costs, next to the physical limit
// of the same work, measured in one run.
//
//   dsmpl_bench --profile list|warm N    N listings alone, for a profiler
//   dsmpl_bench [--python=python3] [--python-ref=reference_list.py] [--no-python]
//               [--python-repeat=5] [--table-only] [google benchmark flags]
//
// --table-only leaves out the per-case lines of Google Benchmark (progress
// goes to stderr) and prints the checks and the final table alone.
//
// Cases (each figure is printed with its reference from the same run):
//   list_large      dsmpl_list of a 100000-entry folder (200 pages of 500) on a
//                   session-cache hit, against yyjson reading the 200 bodies;
//                   beside them the floor: the data movement any listing of
//                   these pages must do (copy and parse the bodies, write the
//                   document into fresh memory and copy it out)
//   page_parse      dsmpl_parse_list_page of one 500-entry page, against
//                   yyjson reading that page
//   items_json      dsmpl_items_json of 100000 records, against a memcpy of
//                   the same number of bytes
//   warm_call       dsmpl_list of a small folder on a cache hit (one request),
//                   from 1, 2, 4 and 8 threads
//   memory          peak resident memory of a fresh child process that lists
//                   the large folder, against the items document it returns
//   python          the same listing work in plain Python (reference_list.py),
//                   its document checked byte for byte
// At the end one table: case, figure, reference, ratio, target, met.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

using bench::kLargeEntries;
using bench::kLargeFolder;
using bench::kSettings;
using bench::kSmallFolder;

constexpr size_t kOutCap = 64u << 20; // the host's buffer for the large listing

struct world {
    bench::served srv;
    quendrel_io io{};
    std::vector<char> out;   // host buffer of the large listing
    std::string doc;         // the items document of the large listing
    dsmpl_items items{};     // the 100000 records, for the document writer
    std::string copy_src;    // doc-sized source and target of the copy reference
    std::vector<char> copy_dst;
    size_t bodies_bytes = 0;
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
    st.counters["entries/s"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * kLargeEntries,
                           benchmark::Counter::kIsRate);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(g_w->doc.size()));
}

void list_large_yyjson(benchmark::State &st) {
    for (auto _ : st) {
        for (const std::string &b : g_w->srv.large) {
            yyjson_doc *d = yyjson_read_opts(const_cast<char *>(b.data()), b.size(), 0,
                                             nullptr, nullptr);
            if (!d) {
                st.SkipWithError("yyjson refused a page");
                return;
            }
            benchmark::DoNotOptimize(d);
            yyjson_doc_free(d);
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(g_w->bodies_bytes));
}

// The data movement any listing of these pages must do, whatever its code:
// measure and copy each body (the transport contract), parse it, write a
// document of the same size into fresh memory piece by piece, copy it into
// the host's buffer, and keep it while the previous one is released. No
// records, no path set, no escaping: a floor, not a competitor.
void list_large_floor(benchmark::State &st) {
    char *kept = nullptr;
    const size_t n = g_w->doc.size();
    for (auto _ : st) {
        for (const std::string &b : g_w->srv.large) {
            const size_t len = strlen(b.c_str());
            char *copy = static_cast<char *>(malloc(len + 1));
            if (!copy) {
                st.SkipWithError("out of memory");
                return;
            }
            memcpy(copy, b.c_str(), len + 1);
            yyjson_doc *d = yyjson_read_opts(copy, len, 0, nullptr, nullptr);
            benchmark::DoNotOptimize(d);
            yyjson_doc_free(d);
            free(copy);
        }
        dsmpl_buf out{};
        constexpr size_t piece = 397; // about one record
        for (size_t off = 0; off < n; off += piece) {
            if (dsmpl_buf_add(&out, g_w->doc.data() + off, std::min(piece, n - off)) != 0) {
                st.SkipWithError("out of memory");
                return;
            }
        }
        memcpy(g_w->out.data(), out.p, n + 1);
        free(kept);
        kept = out.p;
        benchmark::DoNotOptimize(g_w->out.data());
    }
    free(kept);
}

void page_parse_library(benchmark::State &st) {
    const std::string &b = g_w->srv.large[0];
    char msg[256];
    for (auto _ : st) {
        dsmpl_items it{};
        size_t page_n = 0;
        long long total = 0;
        const int rc = dsmpl_parse_list_page(b.data(), b.size(), "files", &it, &page_n,
                                             &total, msg, sizeof msg);
        benchmark::DoNotOptimize(it.v);
        dsmpl_items_free(&it);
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

// The writer into a buffer that already has its size (the formatting alone),
// and into a fresh buffer as the list handler uses it (growth included).
void items_json_library(benchmark::State &st) {
    dsmpl_buf b{};
    for (auto _ : st) {
        b.n = 0;
        if (dsmpl_items_json(&b, &g_w->items, kLargeFolder) != 0) {
            st.SkipWithError("out of memory");
            break;
        }
        benchmark::DoNotOptimize(b.p);
    }
    dsmpl_buf_free(&b);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(g_w->doc.size()));
}

void items_json_library_fresh(benchmark::State &st) {
    for (auto _ : st) {
        dsmpl_buf b{};
        if (dsmpl_items_json(&b, &g_w->items, kLargeFolder) != 0) {
            st.SkipWithError("out of memory");
            break;
        }
        benchmark::DoNotOptimize(b.p);
        dsmpl_buf_free(&b);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(g_w->doc.size()));
}

void items_json_memcpy(benchmark::State &st) {
    const size_t n = g_w->copy_src.size();
    for (auto _ : st) {
        memcpy(g_w->copy_dst.data(), g_w->copy_src.data(), n);
        benchmark::DoNotOptimize(g_w->copy_dst.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(n));
}

void warm_call(benchmark::State &st) {
    std::vector<char> out(64 << 10);
    for (auto _ : st) {
        const int rc =
            dsmpl_list(kSettings, kSmallFolder, out.data(), static_cast<int>(out.size()));
        if (rc != RTPLG_OK) {
            st.SkipWithError("warm call failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------------------
// Results: the reporter keeps the median of every case.

struct figure {
    double real_s = 0; // median real time per iteration
    std::map<std::string, double> counters;
    bool ok = false;
    std::string error;
};
std::map<std::string, figure> g_fig; // key: "name" or "name@threads"

std::string key_of(const std::string &name, int64_t threads) {
    return threads > 1 ? name + "@" + std::to_string(threads) : name;
}

class collecting_reporter : public benchmark::ConsoleReporter {
public:
    bool quiet = false;
    bool ReportContext(const Context &c) override {
        return quiet ? true : ConsoleReporter::ReportContext(c);
    }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            const std::string k = key_of(r.run_name.function_name, r.threads);
            figure &f = g_fig[k];
            if (r.error_occurred) {
                f.error = r.error_message;
                continue;
            }
            // With repetitions only the median counts; a single run stands
            // for itself.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if (!median && !single) continue;
            f.real_s = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            for (const auto &c : r.counters) f.counters[c.first] = c.second.value;
            f.ok = true;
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

struct py_result {
    bool ran = false;
    bool identical = false;
    double median_s = 0;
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

py_result run_python(const std::string &python, const std::string &script, int repeat) {
    py_result p;
    char tmpl[] = "/tmp/dsmpl-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        p.note = "no temporary directory";
        return p;
    }
    const std::string dir = tmpl;
    std::vector<std::string> files;
    for (size_t i = 0; i < g_w->srv.large.size(); ++i) {
        char name[32];
        snprintf(name, sizeof name, "/page_%03zu.json", i);
        files.push_back(dir + name);
        if (!write_file(files.back(), g_w->srv.large[i])) p.note = "cannot write the pages";
    }
    const std::string out = dir + "/items.json";
    if (p.note.empty()) {
        const std::string cmd = shell_quote(python) + " " + shell_quote(script) + " --pages " +
                                shell_quote(dir) + " --parent " + shell_quote(kLargeFolder) +
                                " --out " + shell_quote(out) + " --repeat " +
                                std::to_string(repeat);
        FILE *pp = popen(cmd.c_str(), "r");
        std::string text;
        if (pp) {
            char buf[512];
            size_t k;
            while ((k = fread(buf, 1, sizeof buf, pp)) > 0) text.append(buf, k);
            const int st = pclose(pp);
            const char *m = strstr(text.c_str(), "\"median_s\":");
            if (st == 0 && m) {
                p.ran = true;
                p.median_s = strtod(m + 11, nullptr);
                std::string doc;
                p.identical = read_file(out, doc) && doc == g_w->doc;
                if (!p.identical) p.note = "the Python document differs from the library's";
            } else {
                p.note = "the Python reference failed";
            }
        } else {
            p.note = "cannot start Python";
        }
    }
    for (const std::string &f : files) unlink(f.c_str());
    unlink(out.c_str());
    rmdir(dir.c_str());
    return p;
}

// ---------------------------------------------------------------------------
// Set-up and checks before anything is timed.

bool setup(std::string &why) {
    g_w = new world;
    world &w = *g_w;
    w.srv.large = bench::make_pages(kLargeFolder, kLargeEntries);
    w.srv.small = bench::make_page(kSmallFolder, 0, bench::kSmallEntries, bench::kSmallEntries);
    w.srv.empty_large = bench::make_page(kLargeFolder, kLargeEntries, 0, kLargeEntries);
    for (const std::string &b : w.srv.large) w.bodies_bytes += b.size();
    w.io = bench::prebuilt_io(&w.srv);
    if (dsmpl_set_io(&w.io) != RTPLG_OK) {
        why = "dsmpl_set_io refused the transport";
        return false;
    }
    w.out.assign(kOutCap, 0);
    std::vector<char> small(64 << 10);

    // First call: discovery, login and one page.
    w.srv.counting = true;
    dsmpl_forget_tokens();
    if (dsmpl_list(kSettings, kSmallFolder, small.data(), static_cast<int>(small.size())) != 0) {
        why = std::string("warm-up call failed: ") + dsmpl_last_error();
        return false;
    }
    const long first = w.srv.requests.exchange(0);
    // A warm call is exactly one request.
    if (dsmpl_list(kSettings, kSmallFolder, small.data(), static_cast<int>(small.size())) != 0) {
        why = std::string("warm call failed: ") + dsmpl_last_error();
        return false;
    }
    const long warm = w.srv.requests.exchange(0);
    w.srv.list_requests = 0;
    if (dsmpl_list(kSettings, kLargeFolder, w.out.data(), static_cast<int>(w.out.size())) != 0) {
        why = std::string("large listing failed: ") + dsmpl_last_error();
        return false;
    }
    const long large = w.srv.requests.exchange(0);
    w.srv.counting = false;
    printf("requests: first call %ld (discovery, login, list), warm call %ld, large listing %ld\n",
           first, warm, large);
    if (warm != 1 || large != static_cast<long>(w.srv.large.size())) {
        why = "the session cache was not hit: more requests than pages";
        return false;
    }
    w.doc.assign(w.out.data());

    // The records for the writer, read the way the listing reads them.
    char msg[256];
    for (const std::string &b : w.srv.large) {
        size_t page_n = 0;
        long long total = 0;
        if (dsmpl_parse_list_page(b.data(), b.size(), "files", &w.items, &page_n, &total,
                                  msg, sizeof msg) != 0) {
            why = std::string("page reader failed: ") + msg;
            return false;
        }
    }
    dsmpl_buf b{};
    if (dsmpl_items_json(&b, &w.items, kLargeFolder) != 0 || !b.p || w.doc != b.p) {
        dsmpl_buf_free(&b);
        why = "the writer's document differs from the listing's";
        return false;
    }
    dsmpl_buf_free(&b);
    printf("listing: %d entries in %zu pages, %.1f MB of answers, items document %.1f MB\n",
           kLargeEntries, w.srv.large.size(), w.bodies_bytes / 1e6, w.doc.size() / 1e6);
    w.copy_src = w.doc;
    w.copy_dst.assign(w.doc.size(), 1);
    return true;
}

// ---------------------------------------------------------------------------
// The table.

struct row {
    std::string name, fig, ref, ratio, target, met;
};

std::string fmt(const char *f, double v) {
    char b[256];
    snprintf(b, sizeof b, f, v);
    return b;
}

std::string dur(double s) {
    if (s >= 1.0) return fmt("%.2f s", s);
    if (s >= 1e-3) return fmt("%.2f ms", s * 1e3);
    if (s >= 1e-6) return fmt("%.2f us", s * 1e6);
    return fmt("%.0f ns", s * 1e9);
}

std::string rate(double v, const char *unit) {
    if (v >= 1e9) return fmt("%.2f G", v / 1e9) + unit;
    if (v >= 1e6) return fmt("%.2f M", v / 1e6) + unit;
    if (v >= 1e3) return fmt("%.1f k", v / 1e3) + unit;
    return fmt("%.0f ", v) + unit;
}

double ctr(const figure *f, const char *name) {
    auto it = f->counters.find(name);
    return it != f->counters.end() ? it->second : 0.0;
}

const figure *fig(const std::string &k) {
    auto it = g_fig.find(k);
    return it != g_fig.end() && it->second.ok ? &it->second : nullptr;
}

// Library over reference, at most `limit`.
void cost_row(std::vector<row> &t, const std::string &name, const char *lib, const char *ref,
              const std::string &ref_label, double limit) {
    const figure *a = fig(lib), *b = fig(ref);
    row r{name, "-", "-", "-", fmt("<= %.1fx", limit), "n/a"};
    if (a) r.fig = dur(a->real_s);
    if (b) r.ref = ref_label + " " + dur(b->real_s);
    if (a && b && b->real_s > 0) {
        const double q = a->real_s / b->real_s;
        r.ratio = fmt("%.2fx", q);
        r.met = q <= limit ? "yes" : "no";
    }
    t.push_back(r);
}

void print_table(const std::vector<row> &t, const std::vector<std::string> &notes) {
    const char *head[] = {"case", "figure", "reference", "ratio", "target", "met?"};
    size_t w[6];
    for (int i = 0; i < 6; ++i) w[i] = strlen(head[i]);
    for (const row &r : t) {
        const std::string *c[] = {&r.name, &r.fig, &r.ref, &r.ratio, &r.target, &r.met};
        for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], c[i]->size());
    }
    auto line = [&](const std::string *c[]) {
        for (int i = 0; i < 6; ++i)
            printf("%s%-*s", i ? " | " : "", static_cast<int>(w[i]), c[i]->c_str());
        printf("\n");
    };
    printf("\n");
    std::string hs[6];
    for (int i = 0; i < 6; ++i) hs[i] = head[i];
    const std::string *hp[] = {&hs[0], &hs[1], &hs[2], &hs[3], &hs[4], &hs[5]};
    line(hp);
    size_t total = 0;
    for (int i = 0; i < 6; ++i) total += w[i] + (i ? 3 : 0);
    printf("%s\n", std::string(total, '-').c_str());
    for (const row &r : t) {
        const std::string *c[] = {&r.name, &r.fig, &r.ref, &r.ratio, &r.target, &r.met};
        line(c);
    }
    for (const std::string &n : notes) printf("  %s\n", n.c_str());
}

} // namespace

// For profilers: the listing alone, `n` times, after the warm-up call.
int profile_loop(const char *what, int n) {
    bench::served srv;
    const bool large = strcmp(what, "list") == 0;
    if (large) srv.large = bench::make_pages(kLargeFolder, kLargeEntries);
    srv.small = bench::make_page(kSmallFolder, 0, bench::kSmallEntries, bench::kSmallEntries);
    srv.empty_large = bench::make_page(kLargeFolder, kLargeEntries, 0, kLargeEntries);
    const quendrel_io io = bench::prebuilt_io(&srv);
    if (dsmpl_set_io(&io) != RTPLG_OK) return 2;
    std::vector<char> out(large ? kOutCap : 64 << 10);
    if (dsmpl_list(kSettings, kSmallFolder, out.data(), static_cast<int>(out.size())) != 0)
        return 3;
    for (int i = 0; i < n; ++i) {
        if (dsmpl_list(kSettings, large ? kLargeFolder : kSmallFolder, out.data(),
                       static_cast<int>(out.size())) != 0) {
            fprintf(stderr, "%s\n", dsmpl_last_error());
            return 4;
        }
    }
    printf("%d calls, document %zu bytes\n", n, strlen(out.data()));
    // DSMPL_BENCH_DUMP=file keeps the last document, to compare builds.
    if (const char *dump = getenv("DSMPL_BENCH_DUMP"))
        if (!write_file(dump, out.data())) return 5;
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--mem-child") == 0) return mem_child(argv[2]);
    // --profile list|warm N: the listing alone, for perf, callgrind, heaptrack.
    if (argc == 4 && strcmp(argv[1], "--profile") == 0)
        return profile_loop(argv[2], atoi(argv[3]));

    std::string python = "python3", script = DSMPL_BENCH_REFERENCE_PY;
    bool with_python = true, table_only = false;
    int py_repeat = 5;
    // Defaults first, so that flags given on the command line win.
    std::vector<std::string> args = {argv[0], "--benchmark_repetitions=7",
                                     "--benchmark_report_aggregates_only=true",
                                     "--benchmark_enable_random_interleaving=true"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--python=", 0) == 0)
            python = a.substr(9);
        else if (a.rfind("--python-ref=", 0) == 0)
            script = a.substr(13);
        else if (a.rfind("--python-repeat=", 0) == 0)
            py_repeat = atoi(a.c_str() + 16);
        else if (a == "--no-python")
            with_python = false;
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
    benchmark::RegisterBenchmark("page_parse/library", page_parse_library)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("page_parse/yyjson", page_parse_yyjson)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("items_json/library", items_json_library)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("items_json/library_fresh_buffer", items_json_library_fresh)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("items_json/memcpy", items_json_memcpy)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("warm_call", warm_call)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->Threads(1)
        ->Threads(2)
        ->Threads(4)
        ->Threads(8);

    collecting_reporter rep;
    rep.quiet = table_only;
    benchmark::RunSpecifiedBenchmarks(&rep);

    py_result py;
    if (with_python) {
        printf("\nPython reference (%s, %d runs)...\n", script.c_str(), py_repeat);
        fflush(stdout);
        py = run_python(python, script, py_repeat);
    }

    // ---- the table
    std::vector<row> t;
    std::vector<std::string> notes;
    cost_row(t, "large listing, 100000 entries", "list_large/library", "list_large/yyjson",
             "yyjson read of 200 pages", 3.0);
    if (const figure *f = fig("list_large/library")) {
        notes.push_back("large listing: " + rate(ctr(f, "entries/s"), "entries/s") + ", " +
                        rate(ctr(f, "bytes_per_second"), "B/s") + " of items document (" +
                        fmt("%.1f MB", g_w->doc.size() / 1e6) + ")");
    }
    if (const figure *fl = fig("list_large/floor")) {
        const figure *y = fig("list_large/yyjson");
        const figure *l = fig("list_large/library");
        std::string line = "large listing floor (copy and parse the bodies, write " +
                           fmt("%.1f MB", g_w->doc.size() / 1e6) +
                           " into fresh memory, copy it out): " + dur(fl->real_s);
        if (y) line += fmt(" = %.2fx the yyjson reference", fl->real_s / y->real_s);
        if (l) line += fmt("; the library spends %.2fx the floor", l->real_s / fl->real_s);
        notes.push_back(line);
    }
    cost_row(t, "page parse, 500 entries", "page_parse/library", "page_parse/yyjson",
             "yyjson read of the page", 2.5);
    cost_row(t, "document write, 100000 records", "items_json/library", "items_json/memcpy",
             fmt("memcpy of %.1f MB", g_w->doc.size() / 1e6), 3.0);
    if (const figure *f = fig("items_json/library_fresh_buffer")) {
        const figure *m = fig("items_json/memcpy");
        notes.push_back("document write into a fresh buffer (growth and page faults included): " +
                        dur(f->real_s) +
                        (m ? fmt(", %.2fx the copy", f->real_s / m->real_s) : std::string()));
    }
    const figure *one = fig("warm_call");
    if (one) {
        t.push_back({"warm call, 1 thread", dur(one->real_s) + "/call",
                     rate(ctr(one, "calls/s"), "calls/s"), "-", "-", "-"});
    }
    for (int th : {2, 4, 8}) {
        const figure *f = fig(key_of("warm_call", th));
        row r{"warm calls, " + std::to_string(th) + " threads", "-", "1 thread", "-",
              th == 8 ? ">= 6.0x" : "-", th == 8 ? "n/a" : "-"};
        if (f) r.fig = rate(ctr(f, "calls/s"), "calls/s");
        if (f && one && ctr(one, "calls/s") > 0) {
            const double q = ctr(f, "calls/s") / ctr(one, "calls/s");
            r.ratio = fmt("%.2fx", q);
            if (th == 8) r.met = q >= 6.0 ? "yes" : "no";
        }
        t.push_back(r);
    }
    {
        row r{"peak memory, listing 100000", "-", "-", "-", "<= 4.0x", "n/a"};
        if (mem_buf.ok && mem_buf.doc) {
            const double q = mem_buf.hwm_kb * 1024.0 / mem_buf.doc;
            r.fig = fmt("VmHWM %.1f MB", mem_buf.hwm_kb * 1024.0 / 1e6);
            r.ref = fmt("document %.1f MB", mem_buf.doc / 1e6);
            r.ratio = fmt("%.2fx", q);
            r.met = q <= 4.0 ? "yes" : "no";
            notes.push_back(fmt("peak memory: VmHWM of a fresh process whose host buffer takes "
                                "the document; %.1f MB were resident before the call",
                                mem_buf.base_kb * 1024.0 / 1e6));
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
        row r{"Python reference, same listing", "-", "-", "-", ">= 20x faster", "n/a"};
        const figure *f = fig("list_large/library");
        if (f) r.fig = "library " + dur(f->real_s);
        if (py.ran) r.ref = "Python " + dur(py.median_s);
        if (f && py.ran && f->real_s > 0) {
            const double q = py.median_s / f->real_s;
            r.ratio = fmt("%.1fx faster", q);
            r.met = q >= 20.0 && py.identical ? "yes" : "no";
        }
        t.push_back(r);
        if (!with_python)
            notes.push_back("Python reference skipped (--no-python)");
        else if (py.ran && py.identical)
            notes.push_back("Python document: byte-identical to the library's");
        else
            notes.push_back("Python reference: " + py.note);
    }
    for (const auto &f : g_fig)
        if (!f.second.error.empty()) notes.push_back(f.first + ": " + f.second.error);
    print_table(t, notes);
    dsmpl_items_free(&g_w->items);
    return 0;
}
