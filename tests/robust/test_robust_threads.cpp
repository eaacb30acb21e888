// Thread stress: many host threads call every operation at once while the
// transport of the flat exports is swapped, cached session ids are forgotten
// and made to die, and more keys are used than the session-id cache holds.
// Each result is checked against what the NAS stand-in must have answered
// for exactly that call, and each thread's slots are read back after every
// call, so a result that crossed between threads would be noticed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <yyjson.h>

#include "mini_nas.h"
#include "rtplg.h"

namespace {

// Each worker loops until a deadline, drawing an operation, a key and an output mode at random and
// putting its thread and iteration numbers into the names it sends, so check_doc can work out the
// expected document afresh. Meanwhile a controller thread alternates the installed table between
// two counting transports, bumps the epoch and forgets sessions. Workers write only to their own
// stats, which the test adds up after joining them and then weighs against both transports'
// counters. The second test replaces chance with a handshake: held_get parks one exchange on a
// condition variable while the main thread swaps the table.
constexpr int k_workers = 16;
constexpr int k_keys = 24; // more than the 16 slots of the session-id cache

enum op { o_list, o_shares, o_stream, o_stream_dir, o_download, o_validate, o_validate_new,
          o_offline, o_forget, o_ops };
const char *const k_op_names[o_ops] = {"list", "shares", "stream", "stream-dir", "download",
                                       "validate", "validate-new-id", "offline", "forget"};

// A flat call may land on either table, so the closing checks add the two sets of counters
// together.
mini::counters g_a, g_b;
quendrel_io g_io_a = mini::table(&g_a), g_io_b = mini::table(&g_b);

// One object per worker, written without a lock; the test reads it only after that worker has been
// joined.
struct stats {
    long calls[o_ops] = {}, ok[o_ops] = {}, tolerated = 0, small = 0, nullbuf = 0, table = 0;
    std::vector<std::string> errors;
    void fail(const std::string &what) {
        // Later failures are dropped, so 16 workers report at most 128 between them.
        if (errors.size() < 8) errors.push_back(what);
    }
};

// Owns the parsed document. A failed parse leaves d null, which yyjson accepts both when asked for
// the root and when freeing. Without the in-situ flag the parser doesn't modify its input, which
// is why the const_cast is allowed.
struct jdoc {
    yyjson_doc *d;
    explicit jdoc(const std::string &s)
        : d(yyjson_read_opts(const_cast<char *>(s.data()), s.size(), 0, nullptr, nullptr)) {}
    ~jdoc() { yyjson_doc_free(d); }
    yyjson_val *root() const { return yyjson_doc_get_root(d); }
};

std::string str(yyjson_val *v) { return yyjson_is_str(v) ? yyjson_get_str(v) : "<none>"; }

// The document a successful call must have produced, checked by meaning.
std::string check_doc(int o, const std::string &doc, int key, const std::string &folder,
                      const std::string &link) {
    jdoc d(doc);
    yyjson_val *r = d.root();
    if (!r || !yyjson_is_obj(r)) return "not a JSON object: " + doc;
    std::string base = mini::base_of(key);
    switch (o) {
    case o_list:
    case o_shares: {
        yyjson_val *a = yyjson_obj_get(r, "items");
        // A folder listing holds a.mkv and sub, in that order; a share listing holds only /f,
        // whose parent is the base URL.
        size_t want = o == o_list ? 2 : 1;
        if (!yyjson_is_arr(a) || yyjson_arr_size(a) != want) return "items: " + doc;
        std::string parent = o == o_list ? folder : base;
        size_t i, max;
        yyjson_val *v;
        yyjson_arr_foreach(a, i, max, v) {
            std::string path = str(yyjson_obj_get(v, "path"));
            // For folder "/f/t3c17" the paths must be "/f/t3c17/a.mkv" and then "/f/t3c17/sub".
            // Another thread's or an earlier iteration's listing would differ here.
            std::string wpath = o == o_shares ? "/f" : folder + (i == 0 ? "/a.mkv" : "/sub");
            if (path != wpath || str(yyjson_obj_get(v, "parent_id")) != parent)
                return "item " + path + " in " + doc;
            if (o == o_list && i == 0 &&
                yyjson_get_sint(yyjson_obj_get(v, "size")) != mini::size_of(folder))
                return "size in " + doc;
        }
        return "";
    }
    case o_stream: {
        std::string url = str(yyjson_obj_get(r, "url"));
        std::string path = folder + "/a.mkv";
        // Only the start of the URL is compared, so what follows the "e" in the session id is left
        // open. The "e" also closes the key number: the prefix for key 1 ends in "k1e", which an
        // id starting "k12e" doesn't match.
        std::string head = base + "/webapi/entry.cgi?api=SYNO.FileStation.Download&version=2"
                                  "&method=download&path=" + mini::pct(path) + "&mode=open&_sid=k" +
                           std::to_string(key) + "e";
        if (url.compare(0, head.size(), head) != 0) return "stream url " + url;
        if (str(yyjson_obj_get(r, "id")) != path ||
            yyjson_get_sint(yyjson_obj_get(r, "size")) != mini::size_of(folder))
            return "stream " + doc;
        return "";
    }
    case o_download:
        if (str(yyjson_obj_get(r, "InstantURL")) != "dbid_" + link ||
            str(yyjson_obj_get(r, "task")) != "dbid_" + link)
            return "download " + doc;
        return "";
    // The stand-in's logins return the device token "x".
    case o_validate:
        // Exactly two members are allowed, so an extra ID in the answer fails this case, while the
        // new-id case below requires one.
        if (str(yyjson_obj_get(r, "URL")) != base || yyjson_obj_size(r) != 2 ||
            str(yyjson_obj_get(r, "DeviceId")) != "x")
            return "validate " + doc;
        return "";
    case o_validate_new:
        // The ID can't be predicted, so only its length is checked.
        if (str(yyjson_obj_get(r, "URL")) != base || str(yyjson_obj_get(r, "ID")).size() != 36 ||
            str(yyjson_obj_get(r, "DeviceId")) != "x")
            return "validate " + doc;
        return "";
    }
    // The worker finishes folder streams, offline rounds and forgets before it gets to this check,
    // so arriving here is itself an error.
    return "unexpected operation";
}

// A xorshift generator: a state of zero would stay zero forever, so the seed must not be zero. The
// worker multiplies by tid + 1 for that reason, and each thread repeats its own sequence of draws
// from run to run, though not its timing.
struct rng {
    unsigned long long s;
    unsigned next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (unsigned)(s >> 11);
    }
};

void offline_round(int tid, long n, stats &st) {
    int key = (int)(n % k_keys);
    std::string s = mini::settings(key, false);
    const char *full = dsmpl_full_url(s.c_str());
    // The returned text must also be in this thread's result slot.
    if (!full || mini::base_of(key) != full || mini::base_of(key) != dsmpl_result_json())
        st.fail("full_url");
    // The password carries the thread number, so each thread redacts a different text, yet both
    // values must come out as "***".
    std::string url = mini::base_of(key) + "/webapi/x?passwd=T" + std::to_string(tid) + "&_sid=s";
    std::string red = dsmpl_redact(url.c_str());
    if (red != mini::base_of(key) + "/webapi/x?passwd=***&_sid=***") st.fail("redact " + red);
    std::string body = "{\"success\":true,\"data\":{\"files\":[{\"path\":\"/t" +
                       std::to_string(tid) + "/n" + std::to_string(n) + "\"}]}}";
    char out[2048];
    int rc = dsmpl_parse_items(body.c_str(), "p", out, sizeof out);
    std::string want = "/t" + std::to_string(tid) + "/n" + std::to_string(n);
    // The caller's buffer and the result slot must agree, and the error slot must be empty after
    // the success.
    if (rc != RTPLG_OK || std::string(out).find("\"path\":\"" + want + "\"") == std::string::npos ||
        std::string(dsmpl_result_json()) != out || *dsmpl_last_error())
        st.fail("parse_items " + std::string(out));
}

void worker(int tid, std::chrono::steady_clock::time_point end, stats &st) {
    rng r{0x9E3779B97F4A7C15ULL * (unsigned long long)(tid + 1)};
    std::vector<char> out(1 << 16);
    // Calls through the handler pass this table themselves; flat calls use whichever one
    // dsmpl_set_io installed last.
    const quendrel_io *own = (tid & 1) ? &g_io_a : &g_io_b;
    for (long n = 0; std::chrono::steady_clock::now() < end; n++) {
        int o = (int)(r.next() % o_ops);
        // A forget survives one time in 64, so about one round in 576 (9 * 64) forgets; the other
        // draws become listings.
        if (o == o_forget && r.next() % 64) o = o_list; // forgetting is rare
        st.calls[o]++;
        if (o == o_forget) {
            dsmpl_forget_tokens();
            st.ok[o]++;
            continue;
        }
        if (o == o_offline) {
            offline_round(tid, n, st);
            st.ok[o]++;
            continue;
        }
        int key = (int)(r.next() % k_keys);
        // The letter between the numbers keeps names unique: thread 1, round 23 gives "t1c23" and
        // thread 12, round 3 gives "t12c3".
        std::string folder = "/f/t" + std::to_string(tid) + "c" + std::to_string(n);
        std::string link = "L" + std::to_string(tid) + "x" + std::to_string(n);
        std::string settings = mini::settings(key, o != o_validate_new);
        std::string entry = "{\"path\":\"" + folder + (o == o_stream_dir ? "/sub" : "/a.mkv") + "\"}";
        std::string config = "{\"Link\":\"" + link + "\"}";
        // A single draw selects the mode, so a call is at most one of table, null buffer and small
        // buffer. Twelve bytes are too few for any document check_doc accepts.
        unsigned how = r.next() % 8; // 0: table, 1: null buffer, 2: small buffer, else flat
        bool via_table = how == 0, nullbuf = how == 1, small = how == 2;
        int cap = small ? 12 : (int)out.size();
        char *buf = nullbuf ? nullptr : out.data();
        // The fill makes sure that text left by the previous round can't pass for this call's
        // output.
        if (buf) memset(buf, 'Q', (size_t)cap);
        const rtplg_handler *h = rtplg_get();
        // Read before the call and again after it, so a bump that falls inside the call is
        // noticed.
        long epoch0 = mini::g_epoch.load();
        int rc = RTPLG_E_CONFIG;
        const char *fid = o == o_shares ? nullptr : folder.c_str();
        switch (o) {
        case o_list:
        case o_shares:
            rc = via_table ? h->list(own, settings.c_str(), fid, buf, cap)
                           : dsmpl_list(settings.c_str(), fid, buf, cap);
            break;
        case o_stream:
        case o_stream_dir:
            rc = via_table ? h->stream_url(own, settings.c_str(), entry.c_str(), buf, cap)
                           : dsmpl_stream_url(settings.c_str(), entry.c_str(), buf, cap);
            break;
        case o_download:
            rc = via_table ? h->download(own, settings.c_str(), config.c_str(), buf, cap)
                           : dsmpl_download(settings.c_str(), config.c_str(), buf, cap);
            break;
        default:
            rc = via_table ? h->validate(own, settings.c_str(), buf, cap)
                           : dsmpl_validate(settings.c_str(), buf, cap);
            break;
        }
        bool epoch_moved = mini::g_epoch.load() != epoch0;
        // Copied at once, because this thread's next library call may overwrite both slots.
        std::string err = dsmpl_last_error(), res = dsmpl_result_json();
        std::string what = std::string(k_op_names[o]) + " key " + std::to_string(key) + ": ";
        st.table += via_table, st.small += small, st.nullbuf += nullbuf;

        // Asking to play a folder must fail with this exact text, an empty result slot and the
        // same text wrapped as an error document in the buffer. The small buffer can't hold that
        // document, so its content isn't compared.
        if (o == o_stream_dir) {
            std::string want = "item " + folder + "/sub is a folder, not a playable file";
            if (rc == RTPLG_E_NOTFOUND && err == want && res.empty()) {
                st.ok[o]++;
                if (buf && std::string(buf) != "{\"error\":\"" + want + "\"}" && !small)
                    st.fail(what + "error document " + std::string(buf));
            } else if (rc == RTPLG_E_AUTH && epoch_moved) {
                st.tolerated++;
            } else {
                st.fail(what + "status " + std::to_string(rc) + " " + err);
            }
            continue;
        }
        // A buffer that is too small still counts as success, because the whole document must be
        // in the result slot, where it is checked below.
        bool success = rc == RTPLG_OK || (rc == RTPLG_E_BUFFER && (small || (via_table && nullbuf)));
        if (!success) {
            // A dead session id is excused only if the epoch moved during this call and the error
            // text is exactly this one. The same failure with a still epoch is reported.
            if (rc == RTPLG_E_AUTH && epoch_moved && err == "SYNO error 119 (SID not found)" &&
                res.empty()) {
                st.tolerated++;
                continue;
            }
            st.fail(what + "status " + std::to_string(rc) + " " + err);
            continue;
        }
        // The thread's own slots hold this call's result.
        if (rc == RTPLG_OK) {
            if (!err.empty()) st.fail(what + "error slot after success: " + err);
            if (buf && res != buf) st.fail(what + "buffer and result slot differ");
        } else {
            if (err != "output buffer too small") st.fail(what + "error slot " + err);
            // The buffer was filled with 'Q', so a zero first byte can only have been written by
            // the call.
            if (buf && buf[0] != 0) st.fail(what + "too small buffer not emptied");
        }
        // The slot is checked rather than the buffer, which covers the null and small buffer modes
        // as well.
        std::string bad = check_doc(o, res, key, folder, link);
        if (!bad.empty()) {
            st.fail(what + bad);
            continue;
        }
        st.ok[o]++;
    }
}

TEST(ThreadStress, MixedCallsKeepEachThreadsResults) {
    double secs = 3.0;
    // Fractions work: "0.5" runs for 500 ms. Text that isn't a number gives 0, and the run then
    // misses the minimum of 1000 checked calls below.
    if (const char *e = getenv("DSMPL_STRESS_SECONDS")) secs = atof(e);
    ASSERT_EQ(dsmpl_set_io(&g_io_a), RTPLG_OK);
    dsmpl_allow_writes(1);
    dsmpl_forget_tokens();
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds((long)(secs * 1000));

    std::atomic<bool> stop{false};
    // Plain counters suffice: only the controller changes them, and they are read after it has
    // been joined.
    long swaps = 0, bumps = 0, forgets = 0;
    std::thread controller([&] {
        for (long i = 0; !stop.load(); i++) {
            // The first pass moves from table a to table b. A failed assertion returns from this
            // lambda only, so the workers still run to their deadline.
            ASSERT_EQ(dsmpl_set_io((i & 1) ? &g_io_a : &g_io_b), RTPLG_OK);
            swaps++;
            // With at least 500 microseconds per pass, the epoch moves at most about every 20 ms
            // and the sessions are forgotten at most about every 75 ms.
            if (i % 40 == 39) mini::g_epoch++, bumps++;
            if (i % 150 == 149) dsmpl_forget_tokens(), forgets++;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // Sized before the threads start, so the references handed to them stay valid.
    std::vector<stats> st(k_workers);
    std::vector<std::thread> th;
    for (int t = 0; t < k_workers; t++) th.emplace_back(worker, t, end, std::ref(st[t]));
    // The workers are joined before the controller is told to stop, so swapping goes on until the
    // last of their calls.
    for (auto &t : th) t.join();
    stop = true;
    controller.join();
    // Undoes the process-wide settings made at the start, once no thread is left that could be
    // using them.
    dsmpl_set_io(nullptr);
    dsmpl_allow_writes(0);
    dsmpl_forget_tokens();

    stats sum;
    for (auto &s : st) {
        for (int o = 0; o < o_ops; o++) sum.calls[o] += s.calls[o], sum.ok[o] += s.ok[o];
        sum.tolerated += s.tolerated, sum.small += s.small, sum.nullbuf += s.nullbuf,
            sum.table += s.table;
        for (auto &e : s.errors) ADD_FAILURE() << e;
    }
    long total = 0, ok = 0;
    printf("thread stress: %d threads for %.1f s over %d keys\n", k_workers, secs, k_keys);
    for (int o = 0; o < o_ops; o++) {
        printf("  %-16s %8ld calls  %8ld checked\n", k_op_names[o], sum.calls[o], sum.ok[o]);
        total += sum.calls[o], ok += sum.ok[o];
    }
    printf("  total            %8ld calls  %8ld checked, %ld AUTH while the epoch moved\n", total,
           ok, sum.tolerated);
    printf("  through the table %ld, null buffer %ld, small buffer %ld\n", sum.table, sum.nullbuf,
           sum.small);
    printf("  transports: %ld + %ld requests, %ld API-info, %ld logins, %ld logouts, %ld dead-id "
           "answers\n",
           g_a.calls.load(), g_b.calls.load(), g_a.infos + g_b.infos, g_a.logins + g_b.logins,
           g_a.logouts + g_b.logouts, g_a.gone + g_b.gone);
    printf("  %ld transport swaps, %ld epoch bumps, %ld forgets by the controller\n", swaps, bumps,
           forgets);
    EXPECT_EQ(g_a.cross_key + g_b.cross_key, 0) << "a session id was sent for another key";
    EXPECT_EQ(g_a.bad_login + g_b.bad_login, 0) << "a login carried another key's account";
    EXPECT_GT(ok, 1000);
    EXPECT_GT(g_a.gone + g_b.gone, 0) << "no renewal happened";
    // One API-info request per key would make 24, so a larger sum means that some were repeated.
    EXPECT_GT(g_a.infos + g_b.infos, (long)k_keys) << "no eviction or forgetting happened";
    // Every dead id met by a cached session leads to a fresh login; far fewer
    // calls than requests log in, so the cache was hit.
    EXPECT_LT(g_a.logins + g_b.logins, total / 2);
}

// ---------------------------------------------------------------------------
// A transport table installed with dsmpl_set_io while a call is on its way:
// the call keeps the table it started with for every later exchange, and
// the next call uses the new one. Deterministic: the first exchange of the
// call (its discovery) holds until the table has been swapped.

struct held_nas {
    // mini::post and mini::release receive the held_nas pointer itself as their context, while
    // mini::get is given the address of c. As the first member, c has that same address.
    mini::counters c;
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;     // the next exchange holds until released
    bool entered = false;  // an exchange is holding
    bool released = false;
};

int held_get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    auto *n = static_cast<held_nas *>(ctx);
    {
        std::unique_lock<std::mutex> g(n->m);
        if (n->hold) {
            // Cleared under the lock, so one exchange is held and the later ones of the same call
            // pass straight through.
            n->hold = false;
            n->entered = true;
            n->cv.notify_all();
            // Waiting gives up the mutex, which lets the test see entered and later set released.
            // The predicate covers spurious wake-ups and a release that comes early.
            n->cv.wait(g, [n] { return n->released; });
        }
    }
    // The request itself runs after the lock is gone.
    return mini::get(&n->c, url, body, code, err);
}

TEST(TransportSwap, CallKeepsTheTableItStartedWith) {
    held_nas first, second;
    first.hold = true;
    const quendrel_io io1{&first, held_get, mini::post, mini::release};
    const quendrel_io io2{&second, held_get, mini::post, mini::release};
    const std::string s = mini::settings(3, false);
    // Without remembered sessions the call has to start with discovery, which is the exchange
    // being held.
    dsmpl_forget_tokens();
    ASSERT_EQ(dsmpl_set_io(&io1), RTPLG_OK);

    // These are written by the calling thread and read only after the join, so they need no lock.
    int rc = -100;
    std::string err, doc;
    std::thread call([&] {
        char buf[4096];
        rc = dsmpl_list(s.c_str(), "/f/x", buf, sizeof buf);
        // The error slot belongs to the thread, so its text has to be copied before this thread
        // ends.
        err = dsmpl_last_error();
        doc = rc == RTPLG_OK ? buf : "";
    });
    {
        std::unique_lock<std::mutex> g(first.m);
        ASSERT_TRUE(first.cv.wait_for(g, std::chrono::seconds(10), [&] { return first.entered; }));
    }
    // This must come after entered and before released; otherwise the swap wouldn't fall inside
    // the call.
    ASSERT_EQ(dsmpl_set_io(&io2), RTPLG_OK);
    {
        std::lock_guard<std::mutex> g(first.m);
        first.released = true;
        first.cv.notify_all();
    }
    call.join();
    EXPECT_EQ(rc, RTPLG_OK) << err;
    EXPECT_NE(doc.find("/f/x/a.mkv"), std::string::npos) << doc;
    // A cold listing takes three exchanges: discovery, login and list. Had the call picked up the
    // new table after the hold, the login and the list would have been counted in second.
    EXPECT_EQ(first.c.infos.load(), 1);
    EXPECT_EQ(first.c.logins.load(), 1);
    EXPECT_EQ(first.c.lists.load(), 1);
    EXPECT_EQ(second.c.calls.load(), 0) << "a call mixed two tables";

    // The next call goes through the new table (with the cached id).
    char buf[4096];
    EXPECT_EQ(dsmpl_list(s.c_str(), "/f/y", buf, sizeof buf), RTPLG_OK) << dsmpl_last_error();
    // The session is cached by now, so the listing is the only request, and first stays at its
    // three.
    EXPECT_EQ(second.c.calls.load(), 1);
    EXPECT_EQ(second.c.lists.load(), 1);
    EXPECT_EQ(first.c.calls.load(), 3);
    // The transports' state lives in locals of this test, so the table must be uninstalled before
    // they go out of scope.
    dsmpl_set_io(nullptr);
    dsmpl_forget_tokens();
}

} // namespace
