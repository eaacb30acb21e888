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

// FileStation reads the pattern as a glob list: in a name holding glob or list
// characters each of them is sent as `?`, and the exact path is picked from
// what that matches.
TEST_F(Stream, NameWithPatternSyntaxIsSentWithQuestionMarks) {
    const struct {
        const char *name, *pattern;
    } cases[] = {
        {"Film [1080p].mkv", "Film ?1080p?.mkv"}, {"a*.mkv", "a?.mkv"},
        {"a?.mkv", "a?.mkv"},                     {"Show, The", "Show? The"},
        {"a\\b.mkv", "a?b.mkv"},                  {"x]", "x?"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dsmpl_fake_reset();
        dsmpl_cache_clear();
        rec.urls.clear();
        script_nas();
        const std::string path = std::string("/v/") + c.name;
        // The pattern also matches names that differ where a `?` stands.
        std::string json_name = c.name;
        if (json_name.find('\\') != std::string::npos) json_name = "a\\\\b.mkv";
        script(folder_url("/v", c.pattern), 200,
               "{\"data\":{\"files\":[{\"isdir\":false,\"path\":\"/v/" +
                   std::string(c.pattern) + "x\"},{\"isdir\":false,\"path\":\"/v/" + json_name +
                   "\",\"additional\":{\"size\":7}}],\"total\":2},\"success\":true}");
        std::string doc;
        ASSERT_EQ(stream(path.c_str(), &doc), RTPLG_OK) << m();
        EXPECT_EQ(rec.urls, (V{info_url(), login_url(), folder_url("/v", c.pattern)}));
        EXPECT_NE(doc.find(",\"size\":7,"), std::string::npos) << doc;
    }
}

// A server whose pattern misses the name anyway: the folder is read whole.
TEST_F(Stream, PatternThatMissesFallsBackToTheWholeFolder) {
    script_nas();
    script(folder_url("/v", "a?1?.mkv"), 200, page_body({{"/v/other"}}, 1));
    script(folder_url("/v"), 200, page_body({{"/v/z"}, {"/v/a[1].mkv", false, 7}}, 2));
    std::string doc;
    ASSERT_EQ(stream("/v/a[1].mkv", &doc), RTPLG_OK) << m();
    EXPECT_EQ(rec.urls,
              (V{info_url(), login_url(), folder_url("/v", "a?1?.mkv"), folder_url("/v")}));
    EXPECT_NE(doc.find(",\"size\":7,"), std::string::npos) << doc;
}

TEST_F(Stream, FallbackStillReportsAMissingItem) {
    script_nas();
    script(folder_url("/v", "a?1?"), 200, page_body({}, 0));
    script(folder_url("/v"), 200, page_body({{"/v/b"}}, 1));
    EXPECT_EQ(stream("/v/a[1]", nullptr), RTPLG_E_NOTFOUND);
    EXPECT_EQ(m(), "item /v/a[1] does not exist");
    EXPECT_EQ(calls(folder_url("/v")), 1);
}

// Entries that cannot be listed (a macOS folder icon "Icon\r", a tab in a
// name) do not hide the other files of their folder, with a pattern or in
// the whole-folder fallback.
TEST_F(Stream, OddEntriesInTheFolderDoNotHideTheFile) {
    script_nas();
    const std::string odd = R"({"isdir":false,"path":"/v/Icon\r"},{"isdir":false,"path":"/v/a\tb"},)";
    script(folder_url("/v", "a.mkv"), 200,
           R"({"data":{"files":[)" + odd + R"({"isdir":false,"path":"/v/a.mkv"}],"total":3},"success":true})");
    std::string doc;
    ASSERT_EQ(stream("/v/a.mkv", &doc), RTPLG_OK) << m();
    EXPECT_NE(doc.find(R"("id":"/v/a.mkv")"), std::string::npos) << doc;

    script(folder_url("/v", "b?.mkv"), 200, page_body({}, 0));
    script(folder_url("/v"), 200,
           R"({"data":{"files":[)" + odd + R"({"isdir":false,"path":"/v/b,.mkv"}],"total":3},"success":true})");
    ASSERT_EQ(stream("/v/b,.mkv", &doc), RTPLG_OK) << m();
    EXPECT_NE(doc.find(R"("id":"/v/b,.mkv")"), std::string::npos) << doc;
}

// FileStation.Download reads a raw `path` as a comma list whose escape
// character is the backslash: a path holding either goes out as a JSON
// array of the one path.
TEST_F(Stream, PathWithACommaOrABackslashGoesOutAsAOneElementArray) {
    const struct {
        const char *path;   // as listed and asked for
        const char *listed; // the path as a JSON string body in the answer
        const char *value;  // the `path` value before percent-encoding
    } cases[] = {
        {"/video/Movie, The.mkv", "/video/Movie, The.mkv", R"(["/video/Movie, The.mkv"])"},
        {"/video/a,\"b\".mkv", "/video/a,\\\"b\\\".mkv", R"(["/video/a,\"b\".mkv"])"},
        {"/video/a,b\\c.mkv", "/video/a,b\\\\c.mkv", R"(["/video/a,b\\c.mkv"])"},
        {"/video/back\\slash.mkv", "/video/back\\\\slash.mkv", R"(["/video/back\\slash.mkv"])"},
        {"/video/two\\\\.mkv", "/video/two\\\\\\\\.mkv", R"(["/video/two\\\\.mkv"])"},
        {"/video/[a] b.mkv", "/video/[a] b.mkv", "/video/[a] b.mkv"},
        {"/video/\"q\".mkv", "/video/\\\"q\\\".mkv", "/video/\"q\".mkv"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        dsmpl_fake_reset();
        dsmpl_cache_clear();
        rec.urls.clear();
        script_nas();
        std::string pattern = dsmpl_basename(c.path);
        for (char &ch : pattern)
            if (strchr("*?[],\\", ch)) ch = '?';
        script(folder_url("/video", pattern.c_str()), 200,
               std::string(R"({"data":{"files":[{"isdir":false,"path":")") + c.listed +
                   R"("}],"total":1},"success":true})");
        std::string doc;
        ASSERT_EQ(stream(c.path, &doc), RTPLG_OK) << m();
        const std::string url = kWebapi +
                                "/entry.cgi?api=SYNO.FileStation.Download&version=2&method="
                                "download&path=" +
                                enc(c.value) + "&mode=open&_sid=SID1";
        EXPECT_NE(doc.find("{\"url\":\"" + url + "\","), std::string::npos) << doc;
        // The id is the path itself.
        EXPECT_NE(doc.find(std::string(",\"id\":\"") + c.listed + "\","), std::string::npos)
            << doc;
    }
}

TEST_F(Stream, ListingFailureIsReturnedUnchanged) {
    script_nas();
    script(folder_url("/v", "a"), 404, "");
    EXPECT_EQ(stream("/v/a", nullptr), RTPLG_E_NOTFOUND);
    EXPECT_EQ(m().rfind("list: ", 0), 0u) << m();
}

}  // namespace
