// Logins under concurrency: calls for one account that must log in at the
// same time share one discovery and one login, cold and after the session
// died; a login that never returns makes waiters of its key give up after
// the bound, and holds up nothing else; forgetting while a login is on its
// way keeps nothing of that login; every waiter of a slow login is woken by
// its outcome; a waiter renews the id it took when the NAS says it is gone.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsmpl_internal.h"
#include "rtplg.h"

namespace {

using namespace std::chrono_literals;

char *heap(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// A NAS stand-in whose every answer takes a while, so that calls overlap.
// Logins hand out "S1", "S2", ... (and, for a one-time code, the device token
// "T1", "T2", ...); ids up to `dead_upto` are gone (119). A login for an
// account whose name holds "stuck" blocks until released; one whose name holds
// "wrong" is refused (400).
struct slow_nas {
    std::atomic<int> infos{0}, logins{0}, lists{0}, gone{0};
    std::atomic<int> dead_upto{0}, next_id{0};
    std::chrono::milliseconds delay{25};
    std::chrono::milliseconds login_delay{0}; // more for a login's answer
    int login_waiters = 0; // a login answers once this many calls wait for it

    std::mutex m;
    std::condition_variable cv;
    int stuck_entered = 0;  // logins blocked so far
    bool stuck_released = false;
    std::string last_login;  // the URL of the last login

    void block_until_released() {
        std::unique_lock<std::mutex> g(m);
        ++stuck_entered;
        cv.notify_all();
        cv.wait(g, [this] { return stuck_released; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        stuck_released = true;
        cv.notify_all();
    }
    // Whether `n` logins have blocked, within a few seconds.
    bool wait_entered(int n = 1) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, 5s, [&] { return stuck_entered >= n; });
    }
    void block_again() {
        std::lock_guard<std::mutex> g(m);
        stuck_entered = 0;
        stuck_released = false;
    }
    std::string login_url() {
        std::lock_guard<std::mutex> g(m);
        return last_login;
    }
};

std::string answer(slow_nas *n, const std::string &u) {
    if (u.find("api=SYNO.API.Info") != std::string::npos) {
        ++n->infos;
        std::this_thread::sleep_for(n->delay);
        return "{\"success\":true,\"data\":{"
               "\"SYNO.API.Auth\":{\"path\":\"auth.cgi\",\"maxVersion\":6},"
               "\"SYNO.FileStation.List\":{\"path\":\"entry.cgi\",\"maxVersion\":2}}}";
    }
    if (u.find("method=login") != std::string::npos) {
        if (u.find("account=stuck") != std::string::npos) n->block_until_released();
        for (int i = 0; i < 5000 && dsmpl_login_waiters() < n->login_waiters; ++i)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(n->login_delay);
        ++n->logins;
        {
            std::lock_guard<std::mutex> g(n->m);
            n->last_login = u;
        }
        if (u.find("wrong&") != std::string::npos) {
            std::this_thread::sleep_for(n->delay);
            return "{\"success\":false,\"error\":{\"code\":400}}";
        }
        const std::string id = std::to_string(++n->next_id);
        std::this_thread::sleep_for(n->delay);
        const bool code = u.find("otp_code=") != std::string::npos;
        return "{\"success\":true,\"data\":{\"sid\":\"S" + id + "\"" +
               (code ? ",\"did\":\"T" + id + "\"" : "") + "}}";
    }
    const size_t at = u.find("_sid=S");
    const int id = at == std::string::npos ? 0 : atoi(u.c_str() + at + 6);
    ++n->lists;
    std::this_thread::sleep_for(n->delay);
    if (id <= n->dead_upto) {
        ++n->gone;
        return "{\"success\":false,\"error\":{\"code\":119}}";
    }
    return "{\"success\":true,\"data\":{\"total\":1,\"offset\":0,\"shares\":"
           "[{\"path\":\"/video\",\"name\":\"video\",\"isdir\":true}]}}";
}

int slow_get(void *ctx, const char *url, char **body, int64_t *code, char **) {
    *body = heap(answer(static_cast<slow_nas *>(ctx), url));
    *code = 200;
    return 0;
}
int slow_post(void *, const char *, const char *, const char *, char **, int64_t *, char **err) {
    *err = heap("no POST here");
    return 1;
}
void slow_free(void *, void *p) { free(p); }

std::string settings(const char *user, const char *otp = nullptr) {
    return std::string("{\"URL\":\"http://nas:5000\",\"UserName\":\"") + user +
           "\",\"Password\":\"pw\"" + (otp ? std::string(",\"OtpCode\":\"") + otp + "\"" : "") +
           "}";
}

struct outcome {
    int rc = -100;
    std::string err;
};

// One share listing (or, with `check`, one connection check).
outcome call(const quendrel_io *io, const std::string &s, bool check = false) {
    char buf[4096];
    outcome o;
    o.rc = check ? rtplg_get()->validate(io, s.c_str(), buf, sizeof buf)
                 : rtplg_get()->list(io, s.c_str(), nullptr, buf, sizeof buf);
    o.err = dsmpl_last_error();
    return o;
}

// `n` threads list the shares of one account at once.
std::vector<outcome> burst(const quendrel_io *io, int n, const char *user = "u") {
    std::vector<outcome> out(static_cast<size_t>(n));
    std::vector<std::thread> ts;
    std::atomic<int> ready{0};
    const std::string s = settings(user);
    for (int i = 0; i < n; ++i) {
        ts.emplace_back([&, i] {
            ++ready;
            while (ready.load() < n) std::this_thread::yield();
            char buf[4096];
            out[static_cast<size_t>(i)].rc = rtplg_get()->list(io, s.c_str(), nullptr, buf, sizeof buf);
            out[static_cast<size_t>(i)].err = dsmpl_last_error();
        });
    }
    for (std::thread &t : ts) t.join();
    return out;
}

// Whether `n` calls wait for another call's login within a few seconds.
bool waiting_for_login(int n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (dsmpl_login_waiters() < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Logins : public ::testing::Test {
protected:
    slow_nas nas;
    quendrel_io io{&nas, slow_get, slow_post, slow_free};
    void SetUp() override { dsmpl_forget_tokens(); }
    void TearDown() override {
        dsmpl_login_tune(0, 0);
        dsmpl_forget_tokens();
    }
};

TEST_F(Logins, ColdThreadsShareOneDiscoveryAndOneLogin) {
    for (int n : {2, 16, 32}) {
        SCOPED_TRACE(n);
        dsmpl_forget_tokens();
        nas.infos = nas.logins = 0;
        for (const outcome &o : burst(&io, n)) EXPECT_EQ(o.rc, RTPLG_OK) << o.err;
        printf("  %2d cold threads: %d discovery, %d login\n", n, nas.infos.load(),
               nas.logins.load());
        EXPECT_EQ(nas.infos.load(), 1);
        EXPECT_EQ(nas.logins.load(), 1);
    }
}

TEST_F(Logins, ThreadsMeetingADeadSessionShareOneRenewal) {
    for (int n : {2, 16, 32}) {
        SCOPED_TRACE(n);
        dsmpl_forget_tokens();
        ASSERT_EQ(burst(&io, 1)[0].rc, RTPLG_OK);
        nas.dead_upto = nas.next_id.load();  // every id handed out so far expires
        nas.infos = nas.logins = nas.gone = 0;
        for (const outcome &o : burst(&io, n)) EXPECT_EQ(o.rc, RTPLG_OK) << o.err;
        printf("  %2d threads after an expiry: %d dead answers, %d renewal, %d discovery\n", n,
               nas.gone.load(), nas.logins.load(), nas.infos.load());
        EXPECT_EQ(nas.logins.load(), 1);
        EXPECT_EQ(nas.infos.load(), 0);
    }
}

// A slow login (0.2 s) for 8 cold threads, with the wait bound at a few
// seconds: the login answers once the 7 others wait for it, and its outcome
// wakes every one of them, so every call succeeds long before the bound. A
// waiter woken one at a time would sleep until the bound: the check is that
// no call lasts even half of it.
TEST_F(Logins, SlowLoginWakesEveryWaiter) {
    constexpr long k_bound_ms = 4000;
    dsmpl_login_tune(k_bound_ms, 0);
    nas.delay = 1ms;
    nas.login_delay = 200ms;
    nas.login_waiters = 7;
    std::vector<outcome> out(8);
    std::vector<long long> took_ms(8);
    std::vector<std::thread> ts;
    const std::string s = settings("u");
    for (size_t i = 0; i < out.size(); ++i) {
        ts.emplace_back([&, i] {
            const auto t0 = std::chrono::steady_clock::now();
            out[i] = call(&io, s);
            took_ms[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - t0)
                             .count();
        });
    }
    for (std::thread &t : ts) t.join();
    long long longest = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].rc, RTPLG_OK) << out[i].err;
        EXPECT_LT(took_ms[i], k_bound_ms / 2) << "call " << i << " was woken by the bound";
        longest = std::max(longest, took_ms[i]);
    }
    printf("  8 cold threads, a 0.2 s login: %d login, the longest call %lld ms\n",
           nas.logins.load(), longest);
    EXPECT_EQ(nas.logins.load(), 1);
    EXPECT_EQ(nas.infos.load(), 1);
}

// A wrong password from many threads at once costs the NAS one failed login:
// the others take its outcome, and later calls the remembered refusal.
TEST_F(Logins, ThreadsWithAWrongPasswordShareOneRefusal) {
    const std::vector<outcome> all = burst(&io, 16, "wrong");
    for (const outcome &o : all) {
        EXPECT_EQ(o.rc, all[0].rc);
        EXPECT_EQ(o.err, all[0].err);
    }
    EXPECT_EQ(all[0].rc, RTPLG_E_AUTH);
    EXPECT_EQ(burst(&io, 4, "wrong")[0].rc, RTPLG_E_AUTH);
    printf("  16 + 4 threads with a wrong password: %d login\n", nas.logins.load());
    EXPECT_EQ(nas.logins.load(), 1);
}

// Connection checks from 8 threads at once, of a plain account, of one with
// a one-time code and of one with a wrong password, while another thread
// keeps forgetting: every check gets the outcome of its account, and the
// memory still holds afterwards: the refusal is answered without a login,
// and the token returned for the code is sent instead of the spent code.
TEST_F(Logins, ChecksFromManyThreadsWhileForgetting) {
    nas.delay = 0ms;
    const std::string plain = settings("u"), coded = settings("u", "123456"),
                      wrong = settings("wrong");
    const std::string *which[] = {&plain, &plain, &coded, &wrong};
    std::atomic<bool> stop{false};
    std::thread forget([&] {
        while (!stop.load()) {
            dsmpl_forget_tokens();
            std::this_thread::sleep_for(1ms);
        }
    });
    std::atomic<int> unexpected{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&, i] {
            const std::string &s = *which[i % 4];
            const int want = &s == &wrong ? RTPLG_E_AUTH : RTPLG_OK;
            for (int k = 0; k < 40; ++k)
                if (call(&io, s, true).rc != want) ++unexpected;
        });
    }
    for (std::thread &t : ts) t.join();
    stop = true;
    forget.join();
    EXPECT_EQ(unexpected.load(), 0);

    dsmpl_forget_tokens();
    EXPECT_EQ(call(&io, wrong, true).rc, RTPLG_E_AUTH);
    EXPECT_EQ(call(&io, coded, true).rc, RTPLG_OK);
    const int logins = nas.logins.load();
    EXPECT_EQ(call(&io, wrong, true).rc, RTPLG_E_AUTH);
    EXPECT_EQ(nas.logins.load(), logins) << "the refusal is answered from memory";
    EXPECT_EQ(call(&io, coded, true).rc, RTPLG_OK);
    const std::string u = nas.login_url();
    EXPECT_EQ(u.find("otp_code="), std::string::npos) << u;
    EXPECT_NE(u.find("device_id=T"), std::string::npos) << u;
}

// A transport that never returns from one account's login: the waiters of
// that account give up after the bound; another account, forgetting, and the
// blocked call itself (once released) are not held up.
TEST_F(Logins, WaitForAStuckLoginIsBounded) {
    dsmpl_login_tune(300, 0);
    nas.delay = 1ms;
    std::thread stuck([&] {
        char buf[4096];
        EXPECT_EQ(rtplg_get()->list(&io, settings("stuck").c_str(), nullptr, buf, sizeof buf),
                  RTPLG_OK)
            << dsmpl_last_error();
    });
    ASSERT_TRUE(nas.wait_entered());

    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<outcome> waiters = burst(&io, 3, "stuck");
    const auto waited = std::chrono::steady_clock::now() - t0;
    for (const outcome &o : waiters) {
        EXPECT_EQ(o.rc, RTPLG_E_NETWORK);
        EXPECT_EQ(o.err, "another login for this account did not finish");
    }
    EXPECT_GE(waited, 300ms);

    EXPECT_EQ(burst(&io, 2, "other")[0].rc, RTPLG_OK);
    dsmpl_forget_tokens();

    nas.release();
    stuck.join();
}

// Forgetting while a login is on its way: the call that made it, and a call
// that waits for it, get its outcome, but nothing of it is kept. The next call
// logs in again, instead of taking the session id, sending the device token
// returned for the code, or being answered with the refusal from memory.
TEST_F(Logins, ForgettingDuringALoginKeepsNothingOfIt) {
    nas.delay = 1ms;
    const struct {
        const char *what, *user, *otp;
        bool check;  // the blocked call is a connection check (which has no waiters)
        int rc;
    } cases[] = {
        {"session id", "stuck", nullptr, false, RTPLG_OK},
        {"device token", "stuck", "123456", false, RTPLG_OK},
        {"refusal", "stuck-wrong", nullptr, false, RTPLG_E_AUTH},
        {"device token of a check", "stuck", "123456", true, RTPLG_OK},
        {"refusal of a check", "stuck-wrong", nullptr, true, RTPLG_E_AUTH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dsmpl_forget_tokens();
        nas.block_again();
        const std::string s = settings(c.user, c.otp);
        outcome first, waiter;
        std::thread t1([&] { first = call(&io, s, c.check); });
        ASSERT_TRUE(nas.wait_entered());
        std::thread t2;
        if (!c.check) {
            t2 = std::thread([&] { waiter = call(&io, s); });
            EXPECT_TRUE(waiting_for_login(1)) << "the second call joins the login";
        }
        dsmpl_forget_tokens();
        nas.release();
        t1.join();
        EXPECT_EQ(first.rc, c.rc) << first.err;
        if (!c.check) {
            t2.join();
            EXPECT_EQ(waiter.rc, c.rc) << waiter.err;
            EXPECT_EQ(waiter.err, first.err);
        }

        const int before = nas.logins.load();
        const outcome next = call(&io, s);
        EXPECT_EQ(next.rc, c.rc) << next.err;
        EXPECT_EQ(nas.logins.load() - before, 1);
        if (c.otp) {
            const std::string u = nas.login_url();
            EXPECT_NE(u.find("otp_code=123456"), std::string::npos) << u;
            EXPECT_EQ(u.find("device_id="), std::string::npos) << u;
        }
    }
}

// A call that comes after forgetting does not take the outcome of a login
// that began before: it logs in itself, while that login is still blocked.
TEST_F(Logins, CallAfterForgettingDoesNotJoinTheForgottenLogin) {
    nas.delay = 1ms;
    const std::string s = settings("stuck");
    outcome before, after;
    std::thread t1([&] { before = call(&io, s); });
    ASSERT_TRUE(nas.wait_entered());
    dsmpl_forget_tokens();
    std::thread t2([&] { after = call(&io, s); });
    EXPECT_TRUE(nas.wait_entered(2));
    nas.release();
    t1.join();
    t2.join();
    EXPECT_EQ(before.rc, RTPLG_OK) << before.err;
    EXPECT_EQ(after.rc, RTPLG_OK) << after.err;
    EXPECT_EQ(nas.logins.load(), 2);
}

// ---------------------------------------------------------------------------
// A waiter that takes the session id another call's login produced, which
// the NAS then answers 119 ("SID not found") for the waiter's request: the
// waiter renews it once, as a cached id, and succeeds. Deterministic: the
// first login answers only once the second call waits for it.

struct adopting_nas {
    std::atomic<int> logins{0};
    std::mutex m;
    std::vector<std::string> waiter_urls; // the requests for /b, in order
};

int adopting_get(void *ctx, const char *url, char **body, int64_t *code, char **) {
    auto *n = static_cast<adopting_nas *>(ctx);
    const std::string u = url;
    std::string b = "{\"success\":true,\"data\":{\"total\":1,\"offset\":0,\"shares\":"
                    "[{\"path\":\"/b\",\"name\":\"b\",\"isdir\":true}],\"files\":[]}}";
    if (u.find("api=SYNO.API.Info") != std::string::npos) {
        b = "{\"success\":true,\"data\":{"
            "\"SYNO.API.Auth\":{\"path\":\"auth.cgi\",\"maxVersion\":6},"
            "\"SYNO.FileStation.List\":{\"path\":\"entry.cgi\",\"maxVersion\":2}}}";
    } else if (u.find("method=login") != std::string::npos) {
        const int k = ++n->logins;
        if (k == 1) {
            EXPECT_TRUE(waiting_for_login(1)) << "the second call joins the login";
        }
        b = "{\"success\":true,\"data\":{\"sid\":\"S" + std::to_string(k) + "\"}}";
    } else if (u.find("folder_path=%2Fb&") != std::string::npos) {
        std::lock_guard<std::mutex> g(n->m);
        n->waiter_urls.push_back(u.substr(u.find("_sid=")));
        if (u.find("_sid=S1") != std::string::npos)
            b = "{\"success\":false,\"error\":{\"code\":119}}";
    }
    *body = heap(b);
    *code = 200;
    return 0;
}

TEST(LoginWaiters, AdoptedIdThatIsGoneIsRenewedOnce) {
    dsmpl_forget_tokens();
    adopting_nas nas;
    const quendrel_io io{&nas, adopting_get, slow_post, slow_free};
    const std::string s = settings("u");
    outcome leader, waiter;
    std::thread t1([&] {
        char buf[4096];
        leader.rc = rtplg_get()->list(&io, s.c_str(), nullptr, buf, sizeof buf);
        leader.err = dsmpl_last_error();
    });
    // The leader's login holds until this call waits for it.
    std::thread t2([&] {
        while (nas.logins.load() == 0) std::this_thread::sleep_for(1ms);
        char buf[4096];
        waiter.rc = rtplg_get()->list(&io, s.c_str(), "/b", buf, sizeof buf);
        waiter.err = dsmpl_last_error();
    });
    t1.join();
    t2.join();
    EXPECT_EQ(leader.rc, RTPLG_OK) << leader.err;
    EXPECT_EQ(waiter.rc, RTPLG_OK) << waiter.err;
    EXPECT_EQ(nas.logins.load(), 2);
    EXPECT_EQ(nas.waiter_urls, (std::vector<std::string>{"_sid=S1", "_sid=S2"}));
    dsmpl_forget_tokens();
}

} // namespace
