// e2e_layouts_test.cpp - one host process against each API layout of the
// simulator (dsm7, dsm6, dsm5): list, stream, queue a task, lose the session
// with each dead-session answer a NAS gives, and carry on. The library is
// loaded with dlopen and talks through the libcurl transport, as a host does.

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "curl_io.h"
#include "e2e_bound_io.h"
#include "e2e_sim_child.h"

namespace {

namespace fs = std::filesystem;
using e2e::lib;

constexpr const char *kLink = "https://example.org/media/Some Show S01E01.mkv";

// A string member of a JSON document, or "".
std::string member(const std::string &doc, const char *key) {
    yyjson_doc *d = yyjson_read(doc.data(), doc.size(), 0);
    yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(d), key);
    std::string s = yyjson_is_str(v) ? yyjson_get_str(v) : "";
    yyjson_doc_free(d);
    return s;
}

std::vector<std::string> item_names(const std::string &doc) {
    std::vector<std::string> out;
    yyjson_doc *d = yyjson_read(doc.data(), doc.size(), 0);
    yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(d), "items");
    size_t i, n;
    yyjson_val *it;
    yyjson_arr_foreach(items, i, n, it) {
        yyjson_val *name = yyjson_obj_get(it, "name");
        out.push_back(yyjson_is_str(name) ? yyjson_get_str(name) : "?");
    }
    yyjson_doc_free(d);
    return out;
}

class LayoutTest : public e2e::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(root_ + "/video/incoming");
        fs::create_directories(root_ + "/music");
        std::mt19937 rng(11);
        for (int i = 0; i < 12; ++i) put("/video/Films/Film " + std::to_string(i) + " [720p].mkv", 300 + i, rng);
        movie_ = put("/video/Films/Big Movie (2001) [1080p].mkv", 256 * 1024, rng);
    }

    // One operation; the document, or "" with the status in `rc`.
    template <typename Op>
    std::string call(Op op, const char *arg, int &rc) {
        std::vector<char> buf(1 << 20, '\x7f');
        rc = op(settings_.c_str(), arg, buf.data(), static_cast<int>(buf.size()));
        return rc == RTPLG_OK ? std::string(buf.data()) : std::string();
    }

    void expect_listing(const char *when) {
        SCOPED_TRACE(when);
        int rc = 0;
        std::string doc = call(lib().list, "/video/Films", rc);
        ASSERT_EQ(rc, RTPLG_OK) << lib().last_error();
        EXPECT_EQ(item_names(doc).size(), 13u);
    }

    // The stream URL of the big file plays a byte range.
    void expect_stream_plays(const char *when) {
        SCOPED_TRACE(when);
        int rc = 0;
        std::string doc =
            call(lib().stream_url, "{\"path\":\"/video/Films/Big Movie (2001) [1080p].mkv\"}", rc);
        ASSERT_EQ(rc, RTPLG_OK) << lib().last_error();
        dsmpl_cli::FetchResult fr;
        ASSERT_TRUE(dsmpl_cli::curl_fetch_range(io_->options(), member(doc, "url"), 1000, 4999, 4000, fr))
            << fr.error;
        ASSERT_EQ(fr.code, 206) << fr.body.substr(0, 200);
        EXPECT_TRUE(fr.body == movie_.substr(1000, 4000)) << "other bytes, " << fr.body.size();
    }

    void expect_task(const char *when, size_t tasks_after) {
        SCOPED_TRACE(when);
        int rc = 0;
        std::string cfg = std::string("{\"Link\":\"") + kLink + "\",\"Destination\":\"video/incoming\"}";
        call(lib().download, cfg.c_str(), rc);
        ASSERT_EQ(rc, RTPLG_OK) << lib().last_error();
        EXPECT_EQ(stat("tasks_created"), static_cast<long long>(tasks_after));
    }

    std::string movie_;
};

// ---------------------------------------------------------------------------
// The matrix: every layout with every answer a NAS gives to a session it
// no longer knows.

class LayoutMatrix : public LayoutTest,
                     public ::testing::WithParamInterface<std::tuple<const char *, int>> {};

TEST_P(LayoutMatrix, ListStreamQueueLoseTheSessionAndCarryOn) {
    const auto [layout, dead_code] = GetParam();
    start({"--layout", layout});
    lib().allow_writes(1);
    expect_listing("first call");
    expect_stream_plays("cached session");
    expect_task("cached session", 1);
    EXPECT_EQ(stat("discoveries"), 1);
    EXPECT_EQ(stat("logins_ok"), 1);
    EXPECT_EQ(stat("logins_failed"), 0);

    ASSERT_NE(control("expire?code=" + std::to_string(dead_code)), "");
    expect_listing("after the session ended");
    // A 105 is first asked about (one share of the share list, with the same
    // id), which the dead session answers 105 too.
    EXPECT_EQ(stat("dead_sid"), dead_code == 105 ? 2 : 1);
    EXPECT_EQ(stat("logins_ok"), 2);     // one renewal, at the layout's Auth path
    EXPECT_EQ(stat("logins_failed"), 0);
    expect_stream_plays("renewed session");
    expect_task("renewed session", 2);
    EXPECT_EQ(stat("logins_ok"), 2);
    EXPECT_EQ(stat("sessions"), 1);
}

std::string matrix_name(const ::testing::TestParamInfo<std::tuple<const char *, int>> &p) {
    return std::string(std::get<0>(p.param)) + "_dead" + std::to_string(std::get<1>(p.param));
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutMatrix,
                         ::testing::Combine(::testing::Values("dsm7", "dsm6", "dsm5"),
                                            ::testing::Values(105, 106, 107, 119)),
                         matrix_name);

// ---------------------------------------------------------------------------
// A NAS without Download Station: the answer stays NOTSUPPORTED on a
// remembered session, and costs no request.

class WithoutDownloadStation : public LayoutTest,
                               public ::testing::WithParamInterface<const char *> {};

TEST_P(WithoutDownloadStation, DownloadIsNotSupportedOnEveryCall) {
    start({"--layout", GetParam(), "--no-download-station"});
    lib().allow_writes(1);
    const std::string cfg = std::string("{\"Link\":\"") + kLink + "\",\"Destination\":\"video/incoming\"}";
    for (const char *when : {"first call", "remembered session"}) {
        SCOPED_TRACE(when);
        long long before = stat("requests");
        int rc = 0;
        call(lib().download, cfg.c_str(), rc);
        EXPECT_EQ(rc, RTPLG_E_NOTSUPPORTED) << lib().last_error();
        EXPECT_STREQ(lib().last_error(), "the server does not list SYNO.DownloadStation.Task");
        if (std::string(when) == "remembered session") {
            EXPECT_EQ(stat("requests"), before);
        }
    }
    expect_listing("listing still works");
    EXPECT_EQ(stat("logins_ok"), 1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WithoutDownloadStation, ::testing::Values("dsm7", "dsm6", "dsm5"));

// ---------------------------------------------------------------------------
// What real servers and networks do in the field, on every layout. Tests
// named DISABLED_ show a fault the library does not handle yet; each comment
// says what the library is expected to do.

class FieldLayouts : public LayoutTest, public ::testing::WithParamInterface<const char *> {
protected:
    // The uris of the tasks the simulator holds, in order.
    std::vector<std::string> task_uris() {
        std::vector<std::string> out;
        std::string body = control("tasks");
        yyjson_doc *d = yyjson_read(body.data(), body.size(), 0);
        size_t i, n;
        yyjson_val *t;
        yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(d), "tasks"), i, n, t) {
            yyjson_val *u = yyjson_obj_get(yyjson_obj_get(yyjson_obj_get(t, "additional"), "detail"), "uri");
            out.push_back(yyjson_is_str(u) ? yyjson_get_str(u) : "?");
        }
        yyjson_doc_free(d);
        return out;
    }
};

// The client's source address changes between calls of one process (a
// phone moving between Wi-Fi and mobile data); the NAS (--ip-check) answers
// the cached session 150. Expected: on every API the library logs in once
// from the new address and the call succeeds.
TEST_P(FieldLayouts, SourceAddressChangeRenewsOnceOnEveryApi) {
    start({"--layout", GetParam(), "--ip-check"});
    lib().allow_writes(1);
    e2e::BoundIo bound;
    ASSERT_EQ(lib().set_io(bound.table()), RTPLG_OK);
    expect_listing("first call, from 127.0.0.1");
    bound.bind_to("127.0.0.2");
    expect_listing("list from 127.0.0.2");
    EXPECT_EQ(stat("logins_ok"), 2);
    bound.bind_to("127.0.0.1");
    expect_stream_plays("stream from 127.0.0.1 again");  // the URL is fetched from 127.0.0.1
    EXPECT_EQ(stat("logins_ok"), 3);
    bound.bind_to("127.0.0.2");
    expect_task("task from 127.0.0.2", 1);
    EXPECT_EQ(stat("logins_ok"), 4);
    EXPECT_EQ(stat("ip_mismatch"), 3);
    EXPECT_EQ(stat("logins_failed"), 0);
}

// A link holding a comma: the server splits `uri` on its commas after the
// one decoding of the query. Expected: each "," goes as %2C inside the link
// (%252C on the wire), so each link is one task with "%2C" in its uri.
TEST_P(FieldLayouts, LinkWithACommaIsOneTask) {
    start({"--layout", GetParam()});
    lib().allow_writes(1);
    const std::string links[] = {
        "http://example.org/media/a,b.mkv",
        "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Show, The S01",
    };
    std::vector<std::string> want;
    for (const auto &link : links) {
        SCOPED_TRACE(link);
        int rc = 0;
        std::string cfg = "{\"Link\":\"" + link + "\",\"Destination\":\"video/incoming\"}";
        call(lib().download, cfg.c_str(), rc);
        EXPECT_EQ(rc, RTPLG_OK) << lib().last_error();
        std::string encoded = link;
        for (size_t at; (at = encoded.find(',')) != std::string::npos;) encoded.replace(at, 1, "%2C");
        want.push_back(encoded);
    }
    EXPECT_EQ(task_uris(), want);
    EXPECT_EQ(stat("task_creates"), 2);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FieldLayouts, ::testing::Values("dsm7", "dsm6", "dsm5"));

// ---------------------------------------------------------------------------
// Single cases around the session.

// DownloadStation wants a share path without the leading "/" that every
// other path of the API has; the library drops it.
TEST_F(LayoutTest, DestinationWithALeadingSlashIsQueued) {
    start({});
    lib().allow_writes(1);
    int rc = 0;
    call(lib().download, (std::string("{\"Link\":\"") + kLink + "\",\"Destination\":\"/video/incoming\"}").c_str(), rc);
    ASSERT_EQ(rc, RTPLG_OK) << lib().last_error();
    EXPECT_NE(control("tasks").find("\"destination\":\"video/incoming\""), std::string::npos)
        << control("tasks");
}

// The connection check has a session of its own: stream URLs handed out
// before it keep playing, and the shared session is not logged out.
TEST_F(LayoutTest, StreamUrlStillPlaysAfterAConnectionCheck) {
    start({});
    int rc = 0;
    std::string doc = call(lib().stream_url, "{\"path\":\"/video/Films/Big Movie (2001) [1080p].mkv\"}", rc);
    ASSERT_EQ(rc, RTPLG_OK) << lib().last_error();
    std::vector<char> buf(1 << 16);
    ASSERT_EQ(lib().validate(settings_.c_str(), buf.data(), static_cast<int>(buf.size())), RTPLG_OK)
        << lib().last_error();
    dsmpl_cli::FetchResult fr;
    ASSERT_TRUE(dsmpl_cli::curl_fetch_range(io_->options(), member(doc, "url"), 0, 99, 100, fr)) << fr.error;
    EXPECT_EQ(fr.code, 206) << fr.body.substr(0, 200);
    EXPECT_EQ(stat("sessions"), 1);  // the check logged its own session out
    expect_listing("the shared session still works");
    EXPECT_EQ(stat("dead_sid"), 0);
}

// 105 is also the answer of a live session without permission: after one
// renewal it is final, and the new session stays in use.
TEST_F(LayoutTest, PermissionAnswerAfterARenewalIsFinal) {
    start({"--deny", "/music"});
    const std::string want = "SYNO error 105 (The logged in session does not have permission)";
    int rc = 0;
    call(lib().list, "/music", rc);
    EXPECT_EQ(rc, RTPLG_E_AUTH);
    EXPECT_EQ(lib().last_error(), want);
    EXPECT_EQ(stat("logins_ok"), 1);  // a fresh session is not renewed
    expect_listing("the same session");
    EXPECT_EQ(stat("logins_ok"), 1);

    ASSERT_NE(control("expire?code=105"), "");
    call(lib().list, "/music", rc);
    EXPECT_EQ(rc, RTPLG_E_AUTH);
    EXPECT_EQ(lib().last_error(), want);
    EXPECT_EQ(stat("logins_ok"), 2);  // one renewal, no loop
    expect_listing("the renewed session stays cached");
    EXPECT_EQ(stat("logins_ok"), 2);
}

// Threads starting cold on one account share one discovery and one login,
// and leave one session on the NAS.
// 16 threads starting cold, then 16 again after the NAS ended the session:
// one discovery, one login, one renewal, and one session alive at the end.
TEST_F(LayoutTest, ThreadsShareOneLoginColdAndAfterAnExpiry) {
    start({"--latency-ms", "30"});
    auto burst = [&] {
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t) {
            threads.emplace_back([&] {
                std::vector<char> buf(1 << 18);
                if (lib().list(settings_.c_str(), "/music", buf.data(),
                               static_cast<int>(buf.size())) != RTPLG_OK)
                    ++bad;
            });
        }
        for (auto &th : threads) th.join();
        return bad.load();
    };
    EXPECT_EQ(burst(), 0);
    EXPECT_EQ(stat("discoveries"), 1);
    EXPECT_EQ(stat("logins_ok"), 1);
    EXPECT_EQ(stat("sessions"), 1);
    ASSERT_NE(control("expire?code=119"), "");
    EXPECT_EQ(burst(), 0);
    EXPECT_EQ(stat("discoveries"), 1);
    EXPECT_EQ(stat("logins_ok"), 2);
    EXPECT_EQ(stat("sessions"), 1);
    printf("16 threads: %lld discovery, %lld logins in all (cold, then after an expiry)\n",
           stat("discoveries"), stat("logins_ok"));
}

}  // namespace
