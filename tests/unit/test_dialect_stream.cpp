// Stream URL: the file's folder is listed with its name as the pattern, and a
// download URL is built (never requested) for an exact, non-folder match.
#include "test_dialect_fixture.h"

using namespace dialect_test;

namespace {

using V = std::vector<std::string>;

std::string result(const std::string &url, const std::string &id, const std::string &name,
                   long long size) {
    return "{\"url\":\"" + url + "\",\"id\":\"" + id + "\",\"name\":\"" + name +
           "\",\"size\":" + std::to_string(size) + ",\"range\":true}";
}

class Stream : public Dialect {};

TEST_F(Stream, FileInAShareListsItsFolderOnce) {
    script_nas();
    script(folder_url("/video/films", "a.mkv"), 200,
           page_body({{"/video/films/a.mkv", false, 1234}, {"/video/films/xa.mkv"}}, 2));
    std::string doc;
    ASSERT_EQ(stream("/video/films/a.mkv", &doc), RTPLG_OK) << m();
    EXPECT_EQ(rec.urls, (V{info_url(), login_url(), folder_url("/video/films", "a.mkv")}));
    EXPECT_EQ(doc, result(dl_url("/video/films/a.mkv"), "/video/films/a.mkv", "a.mkv", 1234));
}

TEST_F(Stream, RootFileListsTheRoot) {
    script_nas();
    script(folder_url("/", "a.mkv"), 200, page_body({{"/a.mkv", false, -1}}, 1));
    std::string doc;
    ASSERT_EQ(stream("/a.mkv", &doc), RTPLG_OK) << m();
    EXPECT_EQ(doc, result(dl_url("/a.mkv"), "/a.mkv", "a.mkv", -1));
}

TEST_F(Stream, FolderOrMissingItemIsNotFound) {
    script_nas();
    script(folder_url("/video", "films"), 200, page_body({{"/video/films", true}}, 1));
    EXPECT_EQ(stream("/video/films", nullptr), RTPLG_E_NOTFOUND);
    EXPECT_EQ(m(), "item /video/films is a folder, not a playable file");

    script(folder_url("/video", "a.mkv"), 200,
           page_body({{"/video/a.mkv.part"}, {"/video/xa.mkv"}}, 2));
    EXPECT_EQ(stream("/video/a.mkv", nullptr), RTPLG_E_NOTFOUND);
    EXPECT_EQ(m(), "item /video/a.mkv does not exist");
    // A plain name is looked up once, with no unfiltered second listing.
    EXPECT_EQ(calls(folder_url("/video", "a.mkv")), 1);
    EXPECT_EQ(calls(folder_url("/video")), 0);
}

TEST_F(Stream, BadPathIsRefusedBeforeTheDownloadCheck) {
    nas_apis a;
    a.dl_path = nullptr;
    script_nas(a);
    EXPECT_EQ(stream("video/a.mkv", nullptr), RTPLG_E_NOTFOUND);
    EXPECT_EQ(m(), "entry is not a FileStation path");
    dsmpl_cache_clear();  // a cached session would assume the download API
    EXPECT_EQ(stream("/video/a.mkv", nullptr), RTPLG_E_NOTSUPPORTED);
    EXPECT_EQ(m(), "the server does not list SYNO.FileStation.Download");
    EXPECT_EQ(calls(folder_url("/video", "a.mkv")), 0);
    for (const std::string &u : rec.urls) EXPECT_EQ(u.find("FileStation.List"), std::string::npos);
}

TEST_F(Stream, DownloadVersionFollowsTheAdvertisedMaximum) {
    const struct {
        int dl_max;
        const char *ver;
    } cases[] = {{1, "1"}, {0, "2"}, {2, "2"}, {5, "2"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dl_max);
        dsmpl_fake_reset();
        dsmpl_cache_clear();
        nas_apis a;
        a.dl_max = c.dl_max;
        a.dl_path = "dl.cgi";
        script_nas(a);
        script(folder_url("/v", "a"), 200, page_body({{"/v/a"}}, 1));
        std::string doc;
        ASSERT_EQ(stream("/v/a", &doc), RTPLG_OK) << m();
        EXPECT_EQ(doc, result(dl_url("/v/a", c.ver, "SID1", "dl.cgi"), "/v/a", "a", 100));
    }
}

TEST_F(Stream, CachedSessionKeepsTheServersDownloadLocation) {
    nas_apis a;
    a.dl_path = "dl.cgi";
    a.dl_max = 1;
    script_nas(a);
    script(folder_url("/v", "a"), 200, page_body({{"/v/a"}}, 1));
    ASSERT_EQ(stream("/v/a", nullptr), RTPLG_OK) << m();
    std::string doc;
    ASSERT_EQ(stream("/v/a", &doc), RTPLG_OK) << m();
    EXPECT_EQ(doc, result(dl_url("/v/a", "1", "SID1", "dl.cgi"), "/v/a", "a", 100));
}

TEST_F(Stream, PathIsEncodedInTheUrlAndRawInTheId) {
    script_nas();
    const std::string path = "/video/Tom & Jerry = 100%.mkv";
    script(folder_url("/video", "Tom & Jerry = 100%.mkv"), 200, page_body({{path}}, 1));
    std::string doc;
    ASSERT_EQ(stream(path.c_str(), &doc), RTPLG_OK) << m();
    EXPECT_NE(doc.find("path=%2Fvideo%2FTom%20%26%20Jerry%20%3D%20100%25.mkv&mode=open"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find(",\"id\":\"/video/Tom & Jerry = 100%.mkv\","), std::string::npos) << doc;
}

// FileStation reads the pattern as a glob list, so names holding glob or list
// characters may not come back through it: the folder is then read whole.
TEST_F(Stream, NameWithPatternSyntaxFallsBackToTheWholeFolder) {
    for (const char *name : {"a[1].mkv", "a*.mkv", "a?.mkv", "a,b.mkv", "a\\b.mkv", "x]"}) {
        SCOPED_TRACE(name);
        dsmpl_fake_reset();
        dsmpl_cache_clear();
        rec.urls.clear();
        script_nas();
        const std::string path = std::string("/v/") + name;
        script(folder_url("/v", name), 200, page_body({{"/v/other"}}, 1));
        std::string json_path = path;
        if (json_path.find('\\') != std::string::npos) json_path = "/v/a\\\\b.mkv";
        script(folder_url("/v"), 200,
               "{\"data\":{\"files\":[{\"isdir\":false,\"path\":\"/v/z\"},{\"isdir\":false,"
               "\"path\":\"" + json_path + "\",\"additional\":{\"size\":7}}],\"total\":2},"
               "\"success\":true}");
        std::string doc;
        ASSERT_EQ(stream(path.c_str(), &doc), RTPLG_OK) << m();
        EXPECT_EQ(rec.urls, (V{info_url(), login_url(), folder_url("/v", name), folder_url("/v")}));
        EXPECT_NE(doc.find(",\"size\":7,"), std::string::npos) << doc;
    }
}

TEST_F(Stream, FallbackStillReportsAMissingItem) {
    script_nas();
    script(folder_url("/v", "a[1]"), 200, page_body({}, 0));
    script(folder_url("/v"), 200, page_body({{"/v/b"}}, 1));
    EXPECT_EQ(stream("/v/a[1]", nullptr), RTPLG_E_NOTFOUND);
    EXPECT_EQ(m(), "item /v/a[1] does not exist");
    EXPECT_EQ(calls(folder_url("/v")), 1);
}

TEST_F(Stream, ListingFailureIsReturnedUnchanged) {
    script_nas();
    script(folder_url("/v", "a"), 404, "");
    EXPECT_EQ(stream("/v/a", nullptr), RTPLG_E_NOTFOUND);
    EXPECT_EQ(m().rfind("list: ", 0), 0u) << m();
}

}  // namespace
