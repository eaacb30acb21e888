// e2e_host_test.cpp - a C++ host against the DSM simulator.
//
// Loads the shared object with dlopen and resolves its exports by name, as a
// host does, installs the libcurl transport and talks to a simulator started
// for each test on a free loopback port.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "curl_io.h"
#include "e2e_bound_io.h"
#include "e2e_sim_child.h"

namespace {

namespace fs = std::filesystem;
using e2e::lib;

class HostTest : public e2e::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(root_ + "/video/Films");
        fs::create_directories(root_ + "/music");
        std::mt19937 rng(7);
        for (int i = 0; i < 40; ++i) put("/video/Films/Film " + std::to_string(i) + ".mkv", 100 + i, rng);
        movie_ = put("/video/Big Movie & Co.mkv", 1 << 20, rng);
        put("/music/song.flac", 5000, rng);
    }

    // One flat list call; the document, or "" with the failure recorded.
    std::string list(const char *folder, int *status = nullptr) {
        std::vector<char> buf(1 << 20, '\x7f');
        int rc = lib().list(settings_.c_str(), folder, buf.data(), static_cast<int>(buf.size()));
        if (status) *status = rc;
        else EXPECT_EQ(rc, RTPLG_OK) << lib().last_error();
        return rc == RTPLG_OK ? std::string(buf.data()) : std::string();
    }

    static size_t count_items(const std::string &doc) {
        yyjson_doc *d = yyjson_read(doc.data(), doc.size(), 0);
        size_t n = yyjson_arr_size(yyjson_obj_get(yyjson_doc_get_root(d), "items"));
        yyjson_doc_free(d);
        return n;
    }

    std::string movie_;
};

TEST_F(HostTest, SessionEndedOnTheServerIsRenewedOnce) {
    start();
    EXPECT_EQ(count_items(list("/video/Films")), 40u);
    EXPECT_EQ(stat("logins_ok"), 1);
    list("/music");  // the cached session: no discovery, no login
    EXPECT_EQ(stat("logins_ok"), 1);
    control("expire");
    EXPECT_EQ(count_items(list("/video/Films")), 40u);
    EXPECT_EQ(stat("logins_ok"), 2);
    EXPECT_EQ(stat("dead_sid"), 1);
    list("/music");
    EXPECT_EQ(stat("logins_ok"), 2);
}

TEST_F(HostTest, IdleSessionExpiresAndIsRenewed) {
    start({"--session-idle", "1"});
    list("/music");
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(count_items(list("/music")), 1u);
    EXPECT_EQ(stat("logins_ok"), 2);
    EXPECT_EQ(stat("dead_sid"), 1);
}

TEST_F(HostTest, RestartForgetsSessions) {
    start();
    list("/music");
    int port = sim_.port;
    sim_.stop();
    start({}, port);
    EXPECT_EQ(count_items(list("/music")), 1u);
    EXPECT_EQ(stat("dead_sid"), 1);
    EXPECT_EQ(stat("logins_ok"), 1);
}

TEST_F(HostTest, ConcurrentCallsThroughOneTable) {
    start();
    const char *folders[] = {"/video/Films", "/video", "/music", ""};
    std::string want[4];
    for (int i = 0; i < 4; ++i) want[i] = list(folders[i]);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<char> buf(1 << 18);
            for (int k = 0; k < 15; ++k) {
                int f = (t + k) % 4;
                int rc = lib().list(settings_.c_str(), folders[f], buf.data(), static_cast<int>(buf.size()));
                if (rc != RTPLG_OK || want[f] != buf.data() || *lib().last_error()) ++bad;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(HostTest, HandlerTableUsesTheTransportOfTheCall) {
    start();
    lib().set_io(nullptr);
    int rc = 0;
    list("/music", &rc);
    EXPECT_EQ(rc, RTPLG_E_NETWORK);
    EXPECT_STREQ(lib().last_error(), "no transport");
    const rtplg_handler *h = lib().rtplg_get();
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->runtime_type, "SYNOLOGY");
    std::vector<char> buf(1 << 16);
    ASSERT_EQ(h->list(io_->table(), settings_.c_str(), "/music", buf.data(), static_cast<int>(buf.size())),
              RTPLG_OK)
        << lib().last_error();
    EXPECT_NE(std::string(buf.data()).find("\"name\":\"song.flac\""), std::string::npos);
    ASSERT_EQ(h->validate(io_->table(), settings_.c_str(), buf.data(), static_cast<int>(buf.size())), RTPLG_OK);
    EXPECT_NE(std::string(buf.data()).find(sim_.url), std::string::npos);
}

TEST_F(HostTest, StreamUrlServesByteRanges) {
    start();
    std::vector<char> buf(1 << 16);
    const char *entry = "{\"path\":\"/video/Big Movie & Co.mkv\"}";
    ASSERT_EQ(lib().stream_url(settings_.c_str(), entry, buf.data(), static_cast<int>(buf.size())), RTPLG_OK)
        << lib().last_error();
    yyjson_doc *d = yyjson_read(buf.data(), strlen(buf.data()), 0);
    yyjson_val *root = yyjson_doc_get_root(d);
    std::string url = yyjson_get_str(yyjson_obj_get(root, "url"));
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(root, "size")), 1 << 20);
    yyjson_doc_free(d);

    const int64_t size = 1 << 20;
    const std::pair<int64_t, int64_t> ranges[] = {
        {0, 0}, {1000, 1999}, {size - 100, size - 1}, {524288, 524288 + 65535}};
    for (auto [a, b] : ranges) {
        SCOPED_TRACE(std::to_string(a) + "-" + std::to_string(b));
        dsmpl_cli::FetchResult fr;
        ASSERT_TRUE(dsmpl_cli::curl_fetch_range(io_->options(), url, a, b, static_cast<size_t>(b - a + 1), fr))
            << fr.error;
        EXPECT_EQ(fr.code, 206);
        EXPECT_EQ(fr.content_type, "video/x-matroska");
        EXPECT_EQ(fr.content_range,
                  "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size));
        EXPECT_EQ(fr.body, movie_.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)));
    }
    // Once the session is gone the URL answers a JSON error with HTTP 200, so
    // a player must check the status and the content type.
    control("expire");
    dsmpl_cli::FetchResult fr;
    ASSERT_TRUE(dsmpl_cli::curl_fetch_range(io_->options(), url, 0, 99, 100, fr)) << fr.error;
    EXPECT_EQ(fr.code, 200);
    EXPECT_NE(fr.content_type.find("json"), std::string::npos);
    EXPECT_EQ(fr.body, "{\"error\":{\"code\":119},\"success\":false}");

    // The next stream call renews the session and hands out a URL that plays.
    ASSERT_EQ(lib().stream_url(settings_.c_str(), entry, buf.data(), static_cast<int>(buf.size())), RTPLG_OK)
        << lib().last_error();
    d = yyjson_read(buf.data(), strlen(buf.data()), 0);
    std::string renewed = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "url"));
    yyjson_doc_free(d);
    EXPECT_NE(renewed, url);
    ASSERT_TRUE(dsmpl_cli::curl_fetch_range(io_->options(), renewed, 0, 99, 100, fr)) << fr.error;
    EXPECT_EQ(fr.code, 206);
    EXPECT_EQ(fr.body, movie_.substr(0, 100));
}

// The transport's answers, byte for byte: a body of a known length (sized
// once from its Content-Length), one cut at the bound, and the same thread's
// handle again after a ranged fetch changed its options.
TEST_F(HostTest, TransportHandsOnWholeAndCutBodies) {
    start();
    std::vector<char> buf(1 << 16);
    ASSERT_EQ(lib().stream_url(settings_.c_str(), "{\"path\":\"/video/Big Movie & Co.mkv\"}", buf.data(),
                               static_cast<int>(buf.size())),
              RTPLG_OK)
        << lib().last_error();
    yyjson_doc *d = yyjson_read(buf.data(), strlen(buf.data()), 0);
    std::string url = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "url"));
    yyjson_doc_free(d);

    struct Case {
        const char *what;
        size_t max_body;
        size_t expect;
        bool fetch_first;
    };
    const size_t whole = movie_.size();
    const Case cases[] = {
        {"whole", 32u << 20, whole, false},
        {"bound one byte short", whole - 1, whole - 1, false},
        {"bound far below", 1000, 1000, false},
        {"bound at the length", whole, whole, false},
        {"after a ranged fetch", 32u << 20, whole, true},
        {"again on the thread's handle", 32u << 20, whole, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dsmpl_cli::CurlOptions o;
        o.max_body = c.max_body;
        dsmpl_cli::CurlIo io(o);
        std::string seen;
        long http = 0;
        io.on_exchange = [&](const dsmpl_cli::Exchange &x) {
            http = x.http;
            if (x.body) seen.assign(x.body, x.size);
        };
        if (c.fetch_first) {
            dsmpl_cli::FetchResult fr;
            ASSERT_TRUE(dsmpl_cli::curl_fetch_range(o, url, 0, 99, 100, fr)) << fr.error;
            EXPECT_EQ(fr.body, movie_.substr(0, 100));
        }
        char *body = nullptr, *err = nullptr;
        int64_t code = 0;
        ASSERT_EQ(io.table()->http_get(io.table()->ctx, url.c_str(), &body, &code, &err), 0) << (err ? err : "");
        EXPECT_EQ(code, 200);
        EXPECT_EQ(http, 200);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body[seen.size()], '\0');
        EXPECT_EQ(seen.size(), c.expect);
        EXPECT_TRUE(seen == movie_.substr(0, c.expect)) << "the body differs from the file";
        io.table()->free_buf(io.table()->ctx, body);
    }
}

// ---------------------------------------------------------------------------
// What real servers and networks do in the field. Tests named DISABLED_ show
// a fault the library does not handle yet; each comment says what the
// library is expected to do.

// Lists `folder` through the transport installed now; the status, and the
// message in `msg`.
int list_status(const std::string &settings, const char *folder, std::string &msg) {
    std::vector<char> buf(1 << 16);
    int rc = lib().list(settings.c_str(), folder, buf.data(), static_cast<int>(buf.size()));
    msg = lib().last_error();
    return rc;
}

// A phone that moves from one network to another between two calls of one
// process: the NAS (--ip-check) answers the cached session 150 ("request
// source IP does not match the login IP"). Expected: the library treats 150
// like a session that is gone (as 106/119): it logs in once from the new
// address and the call succeeds; the next call uses that session.
TEST_F(HostTest, SourceAddressChangeRenewsTheSessionOnce) {
    start({"--ip-check"});
    e2e::BoundIo bound;
    ASSERT_EQ(lib().set_io(bound.table()), RTPLG_OK);
    std::string msg;
    ASSERT_EQ(list_status(settings_, "/video/Films", msg), RTPLG_OK) << msg;
    EXPECT_EQ(stat("logins_ok"), 1);
    bound.bind_to("127.0.0.2");
    EXPECT_EQ(list_status(settings_, "/video/Films", msg), RTPLG_OK) << msg;
    EXPECT_EQ(stat("ip_mismatch"), 1);
    EXPECT_EQ(stat("logins_ok"), 2);
    EXPECT_EQ(list_status(settings_, "/music", msg), RTPLG_OK) << msg;
    EXPECT_EQ(stat("logins_ok"), 2);
    EXPECT_EQ(stat("ip_mismatch"), 1);
}

// A 150 that stays after the renewal: every request leaves from the other
// of two addresses, so each session is used from an address that did not
// log in. As with 106/119, an id from the call's own login is not renewed:
// the cold call gets AUTH "SYNO error 150 (request source IP does not match
// the login IP)" after one login. The next call starts with that cached id:
// one renewal, then the same answer, never a loop.
TEST_F(HostTest, SourceAddressMismatchAfterRenewalIsAnAuthError) {
    start({"--ip-check"});
    e2e::BoundIo bound;
    ASSERT_EQ(lib().set_io(bound.table()), RTPLG_OK);
    const std::string want = "SYNO error 150 (request source IP does not match the login IP)";
    std::string msg;
    bound.alternate("127.0.0.1", "127.0.0.2");  // discovery, login from .2, list from .1
    EXPECT_EQ(list_status(settings_, "/music", msg), RTPLG_E_AUTH);
    EXPECT_EQ(msg, want);
    EXPECT_EQ(stat("logins_ok"), 1);
    EXPECT_EQ(stat("ip_mismatch"), 1);
    bound.alternate("127.0.0.1", "127.0.0.2");  // list from .1, login from .2, list from .1
    EXPECT_EQ(list_status(settings_, "/music", msg), RTPLG_E_AUTH);
    EXPECT_EQ(msg, want);
    EXPECT_EQ(stat("logins_ok"), 2);
    EXPECT_EQ(stat("ip_mismatch"), 3);
}

// A genuine 105: a folder this account may not read (--deny), listed six
// times by one process. The library asks the NAS whether the session is
// alive (the share list with limit=1) instead of logging in again: AUTH
// "SYNO error 105 (...)" each time, one login in all and one live session on
// the NAS.
TEST_F(HostTest, DeniedFolderCostsOneLoginInAll) {
    fs::create_directories(root_ + "/private");
    std::mt19937 rng(3);
    put("/private/secret.mkv", 100, rng);
    start({"--deny", "/private"});
    std::string msg;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list_status(settings_, "/private", msg), RTPLG_E_AUTH);
        EXPECT_EQ(msg.rfind("SYNO error 105 (", 0), 0u) << msg;
    }
    EXPECT_EQ(stat("logins_ok"), 1);
    EXPECT_EQ(stat("sessions"), 1);
    ASSERT_EQ(list_status(settings_, "/music", msg), RTPLG_OK) << msg;
    EXPECT_EQ(stat("logins_ok"), 1);
}

// The address the library assembles: where it adds a default port, 5000 for
// http and 5001 for https. Nothing is sent anywhere (the transport records
// the URL and fails).
struct AddressCase {
    const char *settings;  // the address keys of the settings document
    const char *base;      // the start of every URL the library makes
};

std::vector<std::string> urls_for(const std::string &keys) {
    e2e::RecordingIo rec;
    EXPECT_EQ(lib().set_io(rec.table()), RTPLG_OK);
    std::string settings = "{" + keys + ",\"UserName\":\"admin\",\"Password\":\"x\"}";
    std::string msg;
    list_status(settings, "/music", msg);
    lib().set_io(nullptr);
    return rec.urls();
}

void expect_base(const AddressCase &c) {
    SCOPED_TRACE(c.settings);
    lib().forget_tokens();
    std::vector<std::string> urls = urls_for(c.settings);
    ASSERT_FALSE(urls.empty());
    for (const auto &u : urls) EXPECT_EQ(u.rfind(std::string(c.base) + "/", 0), 0u) << u;
}

TEST_F(HostTest, AddressesThatKeepTheirPort) {
    const AddressCase cases[] = {
        {R"("Host":"nas")", "http://nas:5000"},
        {R"("Host":"nas:5001")", "http://nas:5000"},  // a port in the host text never survives
        {R"("Host":"nas","Port":5000,"UseHttps":true)", "https://nas:5000"},
        {R"("FullUrl":"https://nas")", "https://nas"},  // a full URL is used as given
    };
    for (const auto &c : cases) expect_base(c);
}

// HTTPS without a port goes to 5001, the NAS's HTTPS port, not to its HTTP
// port 5000, where the TLS handshake would fail.
TEST_F(HostTest, HttpsWithoutPortGoesToPort5001) {
    const AddressCase cases[] = {
        {R"("Host":"nas","UseHttps":true)", "https://nas:5001"},
        {R"("Host":"https://nas")", "https://nas:5001"},
        {R"("Host":"https://nas","UseHttps":false)", "https://nas:5001"},
    };
    for (const auto &c : cases) expect_base(c);
}

// A NAS that forces HTTPS answers plain HTTP with 301 to its HTTPS port.
// Expected: the message has the hint "the NAS redirects to HTTPS: use
// https:// and its HTTPS port (5001 by default)" and no HTML.
TEST_F(HostTest, RedirectToHttpsGivesAHint) {
    start({"--redirect-https", "5001"});
    std::string msg;
    EXPECT_NE(list_status(settings_, "/music", msg), RTPLG_OK);
    EXPECT_NE(msg.find("the NAS redirects to HTTPS: use https:// and its HTTPS port (5001 by default)"),
              std::string::npos)
        << msg;
    EXPECT_EQ(msg.find("<html>"), std::string::npos) << msg;
    EXPECT_EQ(stat("redirects"), 1);
}

// Plain HTTP to the HTTPS port: nginx's HTTP 400 page "The plain HTTP
// request was sent to HTTPS port". Expected: PROTOCOL with a hint to use
// https:// on that port, the API and the masked URL, and no HTML.
TEST_F(HostTest, PlainHttpToTheHttpsPortGivesAHint) {
    start({"--https", "--tls-dir", tmp_ + "/tls"});
    std::string http = "http://" + sim_.url.substr(std::string("https://").size());
    std::string settings = "{\"URL\":\"" + http + "\",\"UserName\":\"admin\",\"Password\":\"" +
                           kPassword + "\"}";
    std::string msg;
    EXPECT_EQ(list_status(settings, "/music", msg), RTPLG_E_PROTOCOL);
    EXPECT_NE(msg.find("HTTPS port"), std::string::npos) << msg;
    EXPECT_NE(msg.find("SYNO.API.Info"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("<html>"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(kPassword), std::string::npos) << msg;
}

// An account without the File Station application: 160. Expected: AUTH
// "SYNO error 160 (insufficient application privilege)", without a second
// login.
TEST_F(HostTest, AccountWithoutFileStationIsAnAuthError) {
    ASSERT_TRUE(sim_.start(DSM_SIM_PATH, root_, tmp_, {"tv:Tv-Pass-1:no-filestation"}, {}))
        << "the simulator did not start";
    std::string settings = "{\"URL\":\"" + sim_.url + "\",\"UserName\":\"tv\",\"Password\":\"Tv-Pass-1\"}";
    std::string msg;
    EXPECT_EQ(list_status(settings, "/music", msg), RTPLG_E_AUTH);
    EXPECT_EQ(msg, "SYNO error 160 (insufficient application privilege)");
    EXPECT_EQ(stat("logins_ok"), 1);
}

}  // namespace
