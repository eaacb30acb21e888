// Download task: one SYNO.DownloadStation.Task create request and the result
// document built from whatever task ids the answer carries.
#include "test_dialect_fixture.h"

using namespace dialect_test;

namespace {

using V = std::vector<std::string>;

// The result document when the answer carries no usable task id. It is compared byte for byte, so
// the member order and the spelling of null and [] count as well.
constexpr char kNoIds[] =
    R"({"InstantURL":null,"InstantName":null,"InstantSize":-1,"task":null,"tasks":[],"Payload":{}})";

// Each test starts with discovery and login scripted for a NAS with the default APIs. A test that
// needs another set resets the fake transport and scripts it anew.
class Download : public Dialect {
protected:
    void SetUp() override {
        // The base set-up has to run first: it resets the fake transport, which would wipe the
        // answers that script_nas adds.
        Dialect::SetUp();
        script_nas();
    }
};

TEST_F(Download, OneCreateRequestAfterLogin) {
    const std::string u = create_url("http://x/a b?c=1&d");
    script(u, 200, R"({"data":{"tasks":[{"id":"dbid_1"}]},"success":true})");
    std::string doc;
    ASSERT_EQ(download("http://x/a b?c=1&d", nullptr, &doc), RTPLG_OK) << m();
    EXPECT_EQ(rec.urls, (V{info_url(), login_url(), u}));
    // Checks the expected URL itself against a literal: the link's own ?, = and & must be encoded,
    // or they would end the uri value and start new parameters.
    EXPECT_NE(u.find("&uri=http%3A%2F%2Fx%2Fa%20b%3Fc%3D1%26d&session="), std::string::npos);
    EXPECT_EQ(doc,
              R"({"InstantURL":"dbid_1","InstantName":null,"InstantSize":-1,"task":"dbid_1",)"
              R"("tasks":["dbid_1"],"Payload":{}})");
}

// The Task API splits `uri` at the commas it finds after decoding the query
// once: each comma of the link goes as %2C, so %252C on the wire, and the
// link stays one task. Every other byte is encoded as before.
TEST_F(Download, CommaOfALinkTravelsEncodedTwice) {
    const struct {
        const char *link;
        const char *wire; // the uri value in the request
    } cases[] = {
        {"http://example.org/a,b.mkv", "http%3A%2F%2Fexample.org%2Fa%252Cb.mkv"},
        {"magnet:?xt=urn:btih:0123&dn=Show, The S01",
         "magnet%3A%3Fxt%3Durn%3Abtih%3A0123%26dn%3DShow%252C%20The%20S01"},
        {",a,,b,", "%252Ca%252C%252Cb%252C"},
        {",", "%252C"},
        // An encoded comma the link already holds is sent as it is written.
        {"http://x/a%2Cb", "http%3A%2F%2Fx%2Fa%252Cb"},
        {"http://x/a b", "http%3A%2F%2Fx%2Fa%20b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        rec.urls.clear();
        std::string with_commas = c.link;
        // Ends because the replacement holds no comma. create_url then encodes the percent sign,
        // so "," becomes "%2C" here and "%252C" in the URL. A link already holding "%2C" skips
        // this loop and reaches the same wire text.
        for (size_t at; (at = with_commas.find(',')) != std::string::npos;)
            with_commas.replace(at, 1, "%2C");
        const std::string u = create_url(with_commas);
        EXPECT_NE(u.find(std::string("&uri=") + c.wire + "&session="), std::string::npos) << u;
        script(u, 200, R"({"success":true})");
        ASSERT_EQ(download(c.link, nullptr, nullptr), RTPLG_OK) << m();
        // The first row also sends discovery and login, the later ones reuse the cached session.
        // The create request is last in both cases, so only the last URL is compared.
        EXPECT_EQ(rec.urls.back(), u);
    }
}

// The ids are in descending order so that sorting would show: the first id of the answer, t2,
// fills InstantURL and task, and tasks keeps the order of the answer.
TEST_F(Download, TwoIdsKeepTheirOrder) {
    script(create_url("l"), 200,
           R"({"data":{"tasks":[{"id":"t2"},{"id":"t1"}]},"success":true})");
    std::string doc;
    ASSERT_EQ(download("l", nullptr, &doc), RTPLG_OK) << m();
    EXPECT_EQ(doc, R"({"InstantURL":"t2","InstantName":null,"InstantSize":-1,"task":"t2",)"
                   R"("tasks":["t2","t1"],"Payload":{}})");
}

// A first id holding an escaped quote must come out as the whole literal.
TEST_F(Download, FirstIdWithAnEscapedQuoteStaysWhole) {
    // In a raw string the backslashes are part of the JSON: the id literal is a\"b\\, which stands
    // for a"b\. Cutting the literal at the first quote character would leave only a\.
    script(create_url("l"), 200,
           R"({"data":{"tasks":[{"id":"a\"b\\"},{"id":"c"}]},"success":true})");
    std::string doc;
    ASSERT_EQ(download("l", nullptr, &doc), RTPLG_OK) << m();
    EXPECT_EQ(doc, R"({"InstantURL":"a\"b\\","InstantName":null,"InstantSize":-1,)"
                   R"("task":"a\"b\\","tasks":["a\"b\\","c"],"Payload":{}})");
}

TEST_F(Download, SuccessWithoutTaskIdIsAcceptedWithUnknownIds) {
    // No data, an empty data object, an empty list, a list with an empty id and a bare number, and
    // data of the wrong type. In the fourth body the id "x" beside tasks is not taken either,
    // though DeadCachedSessionIsRenewedForTheCreate shows that data.id counts when there is no
    // tasks list.
    for (const char *body : {R"({"success":true})", R"({"data":{},"success":true})",
                             R"({"data":{"tasks":[]},"success":true})",
                             R"({"data":{"tasks":[{"id":""},7],"id":"x"},"success":true})",
                             R"({"data":[],"success":true})"}) {
        SCOPED_TRACE(body);
        script(create_url("l"), 200, body);
        std::string doc;
        ASSERT_EQ(download("l", nullptr, &doc), RTPLG_OK) << m();
        EXPECT_EQ(doc, kNoIds);
    }
}

TEST_F(Download, LinkChecksComeFirst) {
    EXPECT_EQ(download(nullptr, nullptr, nullptr), RTPLG_E_NOTFOUND);
    EXPECT_EQ(m(), "the config has no Link");
    EXPECT_EQ(download("", nullptr, nullptr), RTPLG_E_NOTFOUND);
    EXPECT_EQ(m(), "the config has no Link");
    const std::string too_long(4097, 'a');
    // The two calls above have already opened and cached a session. Without them the next call
    // would send discovery and login, and the check for an empty list would fail.
    rec.urls.clear();
    EXPECT_EQ(download(too_long.c_str(), nullptr, nullptr), RTPLG_E_PROTOCOL);
    EXPECT_EQ(m(), "the link is longer than 4096 bytes");
    EXPECT_TRUE(rec.urls.empty());  // the session was cached: nothing at all was sent
}

TEST_F(Download, LinkLengthLimits) {
    // Exactly at the limit that LinkChecksComeFirst exceeds by one byte. The letter a is not
    // encoded, so the URL stays well below 8 KiB.
    const std::string longest(4096, 'a');
    script(create_url(longest), 200, R"({"success":true})");
    ASSERT_EQ(download(longest.c_str(), nullptr, nullptr), RTPLG_OK) << m();
    EXPECT_EQ(calls(create_url(longest)), 1);

    // Within the limit, but three bytes a character once encoded.
    const std::string wide(4096, '&');
    rec.urls.clear();
    // 4096 ampersands become 4096 * 3 = 12288 bytes of %26, beyond the 8192 a URL may have. This
    // limit gives a network error, whereas an overlong link gives a protocol error.
    EXPECT_EQ(download(wide.c_str(), nullptr, nullptr), RTPLG_E_NETWORK);
    EXPECT_EQ(m(), "request URL longer than 8 KiB");
    EXPECT_TRUE(rec.urls.empty());
}

// The Task API wants the destination share without the leading "/" that
// every other path carries: one is dropped, and an empty destination is
// not sent.
TEST_F(Download, DestinationIsSentWithoutOneLeadingSlash) {
    const struct {
        const char *given, *sent;  // sent null: no destination
    } cases[] = {
        {"home/My Films", "home/My Films"},
        {"/video/incoming", "video/incoming"},
        {"//video", "/video"},
        {"video/", "video/"},
        {"/", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given ? c.given : "(null)");
        // The last three rows request the same URL, so the call counts must start again for each
        // row to see exactly one call. The reset also drops discovery and login, hence script_nas
        // again.
        dsmpl_fake_reset();
        script_nas();
        script(create_url("l", c.sent), 200, R"({"success":true})");
        ASSERT_EQ(download("l", c.given, nullptr), RTPLG_OK) << m();
        EXPECT_EQ(calls(create_url("l", c.sent)), 1);
    }
}

TEST_F(Download, VersionFollowsTheAdvertisedMaximum) {
    const struct {
        int task_max;
        const char *ver;
    } cases[] = {{1, "1"}, {2, "2"}, {0, "3"}, {3, "3"}, {4, "3"}};
    // Maximums 1 and 2 are used as they are, 4 is held down to 3, and 0 leads to version 3 as
    // well.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.task_max);
        dsmpl_fake_reset();
        // The cached session remembers what the server advertised. Without this the second row
        // would reuse the first row's session and still ask for version 1.
        dsmpl_cache_clear();
        nas_apis a;
        a.task_max = c.task_max;
        script_nas(a);
        script(create_url("l", nullptr, c.ver), 200, R"({"success":true})");
        ASSERT_EQ(download("l", nullptr, nullptr), RTPLG_OK) << m();
        EXPECT_EQ(calls(create_url("l", nullptr, c.ver)), 1);
    }
}

TEST_F(Download, CachedSessionKeepsTheServersTaskLocation) {
    dsmpl_fake_reset();
    nas_apis a;
    a.task_path = "ds.cgi";
    a.task_max = 1;
    script_nas(a);
    script(create_url("l", nullptr, "1", "SID1", "ds.cgi"), 200, R"({"success":true})");
    ASSERT_EQ(download("l", nullptr, nullptr), RTPLG_OK) << m();
    // The second call runs on the cached session, which must have kept both the path ds.cgi and
    // version 1: two create requests at that URL, but a single login.
    ASSERT_EQ(download("l", nullptr, nullptr), RTPLG_OK) << m();
    EXPECT_EQ(calls(create_url("l", nullptr, "1", "SID1", "ds.cgi")), 2);
    EXPECT_EQ(calls(login_url()), 1);
}

TEST_F(Download, NasWithoutDownloadStationIsNotSupported) {
    dsmpl_fake_reset();
    nas_apis a;
    a.task_path = nullptr;
    script_nas(a);
    // The empty link is reported although the server has no Task API, so the link check comes
    // before the API check.
    EXPECT_EQ(download("", nullptr, nullptr), RTPLG_E_NOTFOUND);
    rec.urls.clear();
    // The call above left a cached session behind. It has to go for discovery and login to appear
    // in the list checked below.
    dsmpl_cache_clear();
    EXPECT_EQ(download("l", nullptr, nullptr), RTPLG_E_NOTSUPPORTED);
    EXPECT_EQ(m(), "the server does not list SYNO.DownloadStation.Task");
    EXPECT_EQ(rec.urls, (V{info_url(), login_url()}));
    // A cached session still knows that the server has no Download Station.
    rec.urls.clear();
    EXPECT_EQ(download("l", nullptr, nullptr), RTPLG_E_NOTSUPPORTED);
    EXPECT_TRUE(rec.urls.empty());
}

TEST_F(Download, DeadCachedSessionIsRenewedForTheCreate) {
    script(create_url("l"), 200, R"({"success":true})");
    ASSERT_EQ(download("l", nullptr, nullptr), RTPLG_OK) << m();
    // From here on SID1 is answered with error 119, and a new login gives SID2. The different id
    // makes the repeated create a different URL, so the list below can tell the two attempts
    // apart.
    script(create_url("l"), 200, fail_body(119));
    script(login_url(), 200, sid_body("SID2"));
    script(create_url("l", nullptr, "3", "SID2"), 200, R"({"data":{"id":"t9"},"success":true})");
    rec.urls.clear();
    std::string doc;
    ASSERT_EQ(download("l", nullptr, &doc), RTPLG_OK) << m();
    // Discovery is not repeated: a rejected session costs one login and one more create request.
    EXPECT_EQ(rec.urls, (V{create_url("l"), login_url(), create_url("l", nullptr, "3", "SID2")}));
    EXPECT_NE(doc.find("\"tasks\":[\"t9\"]"), std::string::npos) << doc;
}

TEST_F(Download, FailuresAreMapped) {
    // The 401 is a code inside the JSON body; the HTTP status of this answer is 200.
    script(create_url("l"), 200, fail_body(401));
    EXPECT_EQ(download("l", nullptr, nullptr), RTPLG_E_RATE);
    EXPECT_EQ(m(), "SYNO error 401 (Max number of tasks reached)");

    script(create_url("l"), 404, "<html>gone</html>");
    EXPECT_EQ(download("l", nullptr, nullptr), RTPLG_E_PROTOCOL);
    // The URL quoted in the message stops before &_sid=SID1, which the request did carry, so the
    // session id must not appear in the error text.
    EXPECT_EQ(m(), "create: " + kWebapi +
                       "/DownloadStation/task.cgi?api=SYNO.DownloadStation.Task&version=3"
                       "&method=create&uri=l&session=DownloadStation answered HTTP 404: "
                       "<html>gone</html>");

    script(create_url("l"), 200, R"({"success":false})");
    EXPECT_EQ(download("l", nullptr, nullptr), RTPLG_E_PROTOCOL);
    EXPECT_EQ(m(), "the answer says success:false with no error code");
}

}  // namespace
