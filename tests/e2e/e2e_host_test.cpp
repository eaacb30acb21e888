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

}  // namespace
