// Folder listing: the request, paging by the count of handed-out entries, and
// the page limit.
#include "test_dialect_fixture.h"

using namespace dialect_test;

namespace {

class Listing : public Dialect {
protected:
    void SetUp() override {
        Dialect::SetUp();
        script_nas();
    }
    // The list requests sent, without discovery and login.
    std::vector<std::string> list_requests() const {
        return std::vector<std::string>(rec.urls.begin() + 2, rec.urls.end());
    }
};

TEST_F(Listing, ShareListReportsTheBaseAsParent) {
    script(shares_url(), 200, page_body({{"/video", true}, {"/music", true}}, 2, true));
    for (const char *folder : {static_cast<const char *>(nullptr), ""}) {
        std::string doc;
        ASSERT_EQ(list(folder, &doc), RTPLG_OK) << m();
        EXPECT_EQ(records(doc), 2u);
        EXPECT_EQ(doc.rfind(R"({"items":[{"name":"video","path":"/video","folder":true,)", 0), 0u)
            << doc;
        EXPECT_NE(doc.find(R"("parent_id":"http://nas:5000")"), std::string::npos) << doc;
    }
    EXPECT_EQ(calls(shares_url()), 2);
}

TEST_F(Listing, FolderRequestCarriesItsPathAndTheAdditionalArray) {
    script(folder_url("/video/My Films"), 200, page_body({{"/video/My Films/a.mkv"}}, 1));
    std::string doc;
    ASSERT_EQ(list("/video/My Films", &doc), RTPLG_OK) << m();
    EXPECT_EQ(list_requests(), (std::vector<std::string>{folder_url("/video/My Films")}));
    EXPECT_NE(doc.find("\"parent_id\":\"/video/My Films\""), std::string::npos) << doc;
}

TEST_F(Listing, BadFolderIsRefusedBeforeAnyRequest) {
    for (const char *folder : {"video", "/video/", "/a/../b"}) {
        SCOPED_TRACE(folder);
        dsmpl_sess s{};
        ASSERT_EQ(dsmpl_sess_open(&s, &io, &cfg, msg, sizeof msg), RTPLG_OK);
        rec.urls.clear();
        dsmpl_buf doc{};
        EXPECT_EQ(dsmpl_do_list(&s, folder, &doc, msg, sizeof msg), RTPLG_E_NOTFOUND);
        EXPECT_STREQ(msg, "folder is not a FileStation path");
        EXPECT_TRUE(rec.urls.empty());
        dsmpl_buf_free(&doc);
        dsmpl_sess_close(&s);
    }
}

TEST_F(Listing, PagesFollowTheEntriesHandedOut) {
    const struct {
        const char *name;
        std::vector<std::pair<int, long long>> pages;  // entries on the page, total (-1: none)
        size_t items;
    } cases[] = {
        {"499 entries", {{499, 499}}, 499},
        {"500 entries and a total of 500", {{500, 500}}, 500},
        {"500 entries without a total", {{500, -1}, {0, -1}}, 500},
        {"1200 entries", {{500, 1200}, {500, 1200}, {200, 1200}}, 1200},
        {"full last page without a total", {{500, -1}, {500, -1}, {3, -1}}, 1003},
        // A server that pages by less than was asked: only the total or an
        // empty page ends the listing.
        {"short pages up to the total", {{100, 250}, {100, 250}, {50, 250}}, 250},
        {"short page, then an empty one before the total", {{100, 1000}, {0, 1000}}, 100},
        {"short page without a total", {{100, -1}}, 100},
        {"empty first page with a total", {{0, 10}}, 0},
        {"a page past the total ends it", {{100, 50}}, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dsmpl_cache_clear();
        rec.urls.clear();
        std::vector<std::string> want;
        int first = 0;
        for (const auto &[n, total] : c.pages) {
            want.push_back(folder_url("/v", nullptr, first));
            script(want.back(), 200, page_body(files("/v", first, n), total));
            first += n;
        }
        std::string doc;
        EXPECT_EQ(list("/v", &doc), RTPLG_OK) << m();
        EXPECT_EQ(records(doc), c.items);
        EXPECT_EQ(list_requests(), want);
    }
}

TEST_F(Listing, RepeatedPathsStillAdvanceTheOffset) {
    std::vector<entry> second = files("/v", 250, 250);  // 250 repeats of the first page
    std::vector<entry> fresh = files("/v", 500, 250);
    second.insert(second.end(), fresh.begin(), fresh.end());
    script(folder_url("/v"), 200, page_body(files("/v", 0, 500), 1000));
    script(folder_url("/v", nullptr, 500), 200, page_body(second, 1000));
    std::string doc;
    ASSERT_EQ(list("/v", &doc), RTPLG_OK) << m();
    EXPECT_EQ(records(doc), 750u);
    EXPECT_EQ(list_requests().size(), 2u);
}

TEST_F(Listing, StopsAfterAThousandFullPages) {
    // Every page: the same 500 entries and no total, so the item limit never
    // ends the listing first.
    const std::string page = page_body(files("/v", 0, 500), -1);
    rec.answer = [&](const std::string &url, long long *code, std::string *body) {
        if (url.find("method=list&") == std::string::npos) return false;
        *code = 200;
        *body = page;
        return true;
    };
    EXPECT_EQ(list("/v"), RTPLG_E_PROTOCOL);
    EXPECT_EQ(m(), "folder needs more than 1000 pages");
    const auto reqs = list_requests();
    ASSERT_EQ(reqs.size(), 1000u);
    EXPECT_EQ(reqs.back(), folder_url("/v", nullptr, 999 * 500));
}

TEST_F(Listing, NotFoundDependsOnWhatIsListed) {
    script(folder_url("/gone"), 404, "");
    EXPECT_EQ(list("/gone"), RTPLG_E_NOTFOUND);
    script(shares_url(), 410, "");
    EXPECT_EQ(list(nullptr), RTPLG_E_PROTOCOL);
    script(folder_url("/gone"), 200, fail_body(408));
    EXPECT_EQ(list("/gone"), RTPLG_E_NOTFOUND);
    EXPECT_EQ(m(), "SYNO error 408 (No such file or directory)");
}

// Version 1 for a server that offers only that (DSM 5 answers 104 to
// version 2), else 2.
TEST_F(Listing, VersionFollowsTheAdvertisedMaximum) {
    const struct {
        int list_max;
        const char *ver;
    } cases[] = {{1, "1"}, {0, "2"}, {2, "2"}, {3, "2"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list_max);
        dsmpl_fake_reset();
        dsmpl_cache_clear();
        nas_apis a;
        a.list_max = c.list_max;
        script_nas(a);
        list_req q;
        q.version = c.ver;
        script(list_url(q), 200, page_body({}, 0, true));
        q.folder = "/v";
        script(list_url(q), 200, page_body({{"/v/a"}}, 1));
        std::string doc;
        ASSERT_EQ(list(nullptr, &doc), RTPLG_OK) << m();
        EXPECT_EQ(doc, "{\"items\":[]}");
        dsmpl_cache_clear();
        ASSERT_EQ(list("/v"), RTPLG_OK) << m();
        EXPECT_EQ(calls(list_url(q)), 1);
    }
}

// An entry that cannot be listed (a macOS folder icon "Icon\r", a tab, a
// relative path) is left out; paging still advances by what the server sent.
TEST_F(Listing, OddEntriesAreLeftOutAndPagingCountsThem) {
    std::vector<entry> first = files("/v", 0, 497);
    first.insert(first.begin() + 10, {"/v/Icon\\r"});
    first.push_back({"/v/a\\tb"});
    first.push_back({"v/relative"});
    ASSERT_EQ(first.size(), 500u);
    std::vector<entry> second = files("/v", 497, 3);
    second.push_back({"/v/sub/Icon\\r", true});
    script(folder_url("/v"), 200, page_body(first, 504));
    script(folder_url("/v", nullptr, 500), 200, page_body(second, 504));
    std::string doc;
    ASSERT_EQ(list("/v", &doc), RTPLG_OK) << m();
    EXPECT_EQ(list_requests(), (std::vector<std::string>{folder_url("/v"),
                                                         folder_url("/v", nullptr, 500)}));
    EXPECT_EQ(doc.find("Icon"), std::string::npos);
    EXPECT_EQ(doc.find("relative"), std::string::npos);
    EXPECT_EQ(records(doc), 500u);
    EXPECT_NE(doc.find("\"path\":\"/v/f499\""), std::string::npos);
}

// File names written by old SMB clients in a legacy code page reach the
// list answer as bytes that are not UTF-8. The folder still lists: an entry
// whose path holds such bytes is left out (paging counts it), a display name
// gets U+FFFD for each stray byte, and stray bytes elsewhere in an entry do
// not matter. The pages are read in place, also the one repeated after a
// renewal, and again on the next call.
TEST_F(Listing, BytesThatAreNotUtf8FailNeitherThePageNorTheFolder) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string page =
        R"({"data":{"files":[)"
        R"({"isdir":false,"name":"a.mkv","path":"/v/a.mkv"},)"
        R"({"isdir":false,"name":"caf)" "\xE9" R"(.mkv","path":"/v/caf)" "\xE9" R"(.mkv"},)"
        R"({"isdir":false,"name":"Ma)" "\x94" R"(tre \"x\".avi","path":"/v/maitre.avi"},)"
        R"({"isdir":true,"name":"Fotos","path":"/v/Fotos","additional":{"owner":{"user":")" "\xFF\xFE" R"("}}},)"
        R"({"isdir":false,"name":"z)" "\xC3" R"(","path":"/v/z"}],)"
        R"("offset":0,"total":5},"success":true})";
    const std::string want =
        R"({"items":[{"name":"a.mkv","path":"/v/a.mkv",)"
        R"("folder":false,"kind":"file","size":-1,"mtime_ms":-1,"id":"/v/a.mkv","parent_id":"/v",)";
    const auto check = [&](const std::string &doc) {
        EXPECT_EQ(doc.rfind(want, 0), 0u) << doc;
        EXPECT_EQ(records(doc), 4u) << doc;
        EXPECT_EQ(doc.find("caf"), std::string::npos) << doc;
        EXPECT_NE(doc.find(R"("name":"Ma)" + fffd + R"(tre \"x\".avi","path":"/v/maitre.avi")"),
                  std::string::npos)
            << doc;
        EXPECT_NE(doc.find(R"("name":"Fotos","path":"/v/Fotos","folder":true)"), std::string::npos)
            << doc;
        EXPECT_NE(doc.find(R"("name":"z)" + fffd + R"(","path":"/v/z")"), std::string::npos) << doc;
        EXPECT_TRUE(dsmpl_utf8_ok(doc.data(), doc.size()));
        yyjson_doc *d = yyjson_read(doc.data(), doc.size(), 0); // strictly: it is UTF-8 JSON
        EXPECT_NE(d, nullptr);
        yyjson_doc_free(d);
    };
    script(folder_url("/v"), 200, page);
    std::string doc;
    ASSERT_EQ(list("/v", &doc), RTPLG_OK) << m();
    check(doc);
    EXPECT_EQ(list_requests(), (std::vector<std::string>{folder_url("/v")}));

    // The cached id has gone: the repeated request after the renewal is read
    // the same way.
    script(folder_url("/v"), 200, fail_body(119));
    script(login_url(), 200, sid_body("SID2"));
    script(folder_url("/v", nullptr, 0, "SID2"), 200, page);
    rec.urls.clear();
    doc.clear();
    ASSERT_EQ(list("/v", &doc), RTPLG_OK) << m();
    check(doc);
    EXPECT_EQ(rec.urls, (std::vector<std::string>{folder_url("/v"), login_url(),
                                                   folder_url("/v", nullptr, 0, "SID2")}));

    // Other answers are still read strictly: a share list is a list page too,
    // a login answer is not.
    script(shares_url("SID2"), 200,
           R"({"data":{"shares":[{"isdir":true,"name":"m)" "\xFC" R"(sic","path":"/music"}],"total":1},"success":true})");
    doc.clear();
    ASSERT_EQ(list(nullptr, &doc), RTPLG_OK) << m();
    EXPECT_NE(doc.find(R"("name":"m)" + fffd + R"(sic","path":"/music")"), std::string::npos)
        << doc;
    dsmpl_cache_clear();
    script(login_url(), 200, R"({"data":{"sid":"S)" "\xE9" R"("},"success":true})");
    EXPECT_EQ(list("/v"), RTPLG_E_PROTOCOL);
    EXPECT_EQ(m(), "SYNO.API.Auth http://nas:5000/webapi/auth.cgi?api=SYNO.API.Auth&version=6"
                   "&method=login&account=u&passwd=***&format=sid: the answer is not a JSON object");
}

TEST_F(Listing, ALaterBadPageFailsTheListing) {
    script(folder_url("/v"), 200, page_body(files("/v", 0, 500), -1));
    script(folder_url("/v", nullptr, 500), 200, "not json");
    std::string doc;
    EXPECT_EQ(list("/v", &doc), RTPLG_E_PROTOCOL);
    // The API and the request (without the session id) are named.
    std::string url = folder_url("/v", nullptr, 500);
    url.erase(url.find("&_sid="));
    EXPECT_EQ(m(), "SYNO.FileStation.List " + url + ": the answer is not a JSON object");
    EXPECT_EQ(list_requests().size(), 2u);
}

}  // namespace
