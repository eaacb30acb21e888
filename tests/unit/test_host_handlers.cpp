// The handler table, the flat exports' buffer rules, the write gate, the
// argument documents and the offline exports.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_host_support.h"

namespace {

using namespace host_test;

// Drives the plugin's operations against a simulated NAS and checks status, caller's buffer, last
// error and result document side by side. Calls enter through the handler table, which takes the
// transport as an argument, through the flat exports, which use the one installed with
// dsmpl_set_io, or through dsmpl_run. Requests are recorded in t_log and counted in the NAS
// object, so a test can also show that nothing was sent. The write gate, the installed transport,
// the scripted routes and the cached tokens outlast a call, so the fixture resets them around each
// test.
const rtplg_handler *H() { return rtplg_get(); }

class HostHandlers : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Running this in TearDown as well matters: an installed table points at this fixture's n,
    // which is destroyed with the fixture, and an open write gate would let a later test's
    // download through.
    static void reset() {
        dsmpl_allow_writes(0);
        dsmpl_set_io(nullptr);
        dsmpl_fake_reset();
        dsmpl_forget_tokens();
    }
    nas n;
    // The table carries a pointer to n as its context, so n has to live as long as any call that
    // uses io.
    quendrel_io io = nas_table<0>(&n);

    // The request of this thread whose URL contains `what`, or "".
    static std::string request(const char *what) {
        // Returns the first match in the log, so a test that loops over cases clears t_log before
        // each one; otherwise it would find an earlier case's request.
        for (const logged &l : t_log)
            if (l.url.find(what) != std::string::npos) return l.url;
        return "";
    }
};

TEST_F(HostHandlers, TableIsConstant) {
    const rtplg_handler *h = rtplg_get();
    EXPECT_EQ(h, rtplg_get());
    EXPECT_STREQ(h->runtime_type, "SYNOLOGY");
    EXPECT_EQ(h->caps, 0x2Fu);
    EXPECT_NE(h->validate, nullptr);
    EXPECT_NE(h->list, nullptr);
    EXPECT_NE(h->stream_url, nullptr);
    EXPECT_NE(h->download, nullptr);
}

TEST_F(HostHandlers, NoTransportForEveryHandler) {
    // With the gate closed, the download below would answer RTPLG_E_REFUSED_WRITE and never get as
    // far as the missing transport.
    dsmpl_allow_writes(1);
    const char *want = "{\"error\":\"no transport\"}";
    char out[64];
    poison(out, sizeof out);
    EXPECT_EQ(H()->validate(nullptr, k_settings, out, sizeof out), RTPLG_E_NETWORK);
    EXPECT_STREQ(out, want);
    poison(out, sizeof out);
    EXPECT_EQ(H()->list(nullptr, k_settings, "/video", out, sizeof out), RTPLG_E_NETWORK);
    EXPECT_STREQ(out, want);
    poison(out, sizeof out);
    EXPECT_EQ(H()->stream_url(nullptr, k_settings, "\"/x/y\"", out, sizeof out),
              RTPLG_E_NETWORK);
    EXPECT_STREQ(out, want);
    poison(out, sizeof out);
    EXPECT_EQ(H()->download(nullptr, k_settings, "{\"Link\":\"x\"}", out, sizeof out),
              RTPLG_E_NETWORK);
    EXPECT_STREQ(out, want);
    EXPECT_STREQ(dsmpl_last_error(), "no transport");
    // An error document goes to the caller's buffer only; the result slot stays empty on failure.
    EXPECT_STREQ(dsmpl_result_json(), "");

    // A table without http_post reaches the exchange, which refuses it.
    const quendrel_io half = {&n, nas_get<0>, nullptr, nullptr};
    EXPECT_EQ(H()->list(&half, k_settings, "/video", out, sizeof out), RTPLG_E_NETWORK);
    EXPECT_STREQ(dsmpl_last_error(), "no transport");
    // The count of 0 shows that even the http_get this table does have was not used.
    EXPECT_EQ(n.requests.load(), 0);
}

TEST_F(HostHandlers, NullSettingsWhateverTheTransport) {
    EXPECT_EQ(H()->list(&io, nullptr, "/video", nullptr, 0), RTPLG_E_CONFIG);
    EXPECT_STREQ(dsmpl_last_error(), "settings are NULL");
    // No transport is installed at this point, yet the message is about the settings: null
    // settings are reported ahead of a missing transport.
    EXPECT_EQ(dsmpl_list(nullptr, "/video", nullptr, 0), RTPLG_E_CONFIG);
    EXPECT_STREQ(dsmpl_last_error(), "settings are NULL");
    EXPECT_EQ(H()->validate(&io, nullptr, nullptr, 0), RTPLG_E_CONFIG);
    EXPECT_EQ(n.requests.load(), 0);
}

TEST_F(HostHandlers, SuccessBufferRules) {
    ASSERT_EQ(dsmpl_set_io(&io), RTPLG_OK);
    char out[2048];
    // Flat export without a buffer: success, the document in the slot.
    ASSERT_EQ(dsmpl_list(k_settings, "/video", nullptr, 0), RTPLG_OK);
    EXPECT_STREQ(dsmpl_last_error(), "");
    // Copied into a string because the calls below publish into the same slot again.
    const std::string doc = dsmpl_result_json();
    ASSERT_EQ(doc.rfind("{\"items\":[{\"name\":\"a.mkv\",\"path\":\"/video/a.mkv\"", 0), 0u) << doc;
    ASSERT_LT(doc.size(), sizeof out);
    poison(out, sizeof out);
    EXPECT_EQ(dsmpl_list(k_settings, "/video", out, 0), RTPLG_OK); // cap 0: never written
    EXPECT_EQ(out[0], '#');
    // A negative capacity is treated like 0: the call succeeds and the buffer is left alone.
    EXPECT_EQ(dsmpl_list(k_settings, "/video", out, -1), RTPLG_OK);
    EXPECT_EQ(out[0], '#');

    // The table itself without a buffer: the document did not fit.
    dsmpl_publish(RTPLG_OK, nullptr, "stale");
    // Here the table and the flat export differ. The flat one takes a missing buffer as a wish to
    // read the slot and succeeds, while the table reports that the document did not fit. The
    // document is in the result slot either way, where it has replaced "stale".
    EXPECT_EQ(H()->list(&io, k_settings, "/video", nullptr, 0), RTPLG_E_BUFFER);
    EXPECT_STREQ(dsmpl_last_error(), "output buffer too small");
    EXPECT_EQ(doc, dsmpl_result_json());

    // One byte more than the text, for the terminating NUL; a capacity equal to the text length is
    // already too small.
    const int fit = static_cast<int>(doc.size()) + 1;
    const struct {
        int cap;
        int rc;
        const char *err;
    } cases[] = {
        {fit, RTPLG_OK, ""},
        {fit - 1, RTPLG_E_BUFFER, "output buffer too small"},
        {1, RTPLG_E_BUFFER, "output buffer too small"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cap);
        poison(out, sizeof out);
        EXPECT_EQ(H()->list(&io, k_settings, "/video", out, c.cap), c.rc);
        // A document that does not fit is not cut short: the buffer gets an empty string, so a
        // caller cannot mistake a fragment for valid JSON. Capacity 1 has room for just that NUL.
        EXPECT_STREQ(out, c.rc == RTPLG_OK ? doc.c_str() : "");
        EXPECT_STREQ(dsmpl_last_error(), c.err);
        // The whole document stays readable from the slot after RTPLG_E_BUFFER, so the caller can
        // fetch it without repeating the request.
        EXPECT_EQ(doc, dsmpl_result_json());
        poison(out, sizeof out);
        EXPECT_EQ(dsmpl_list(k_settings, "/video", out, c.cap), c.rc); // a given buffer counts
        EXPECT_STREQ(out, c.rc == RTPLG_OK ? doc.c_str() : "");
    }
}

TEST_F(HostHandlers, ErrorDocumentBufferRules) {
    const std::string doc = "{\"error\":\"no transport\"}";
    const int fit = static_cast<int>(doc.size()) + 1;
    // The text has 24 characters, so 25 fits. At 24 and at 1 the buffer is emptied, but the status
    // remains RTPLG_E_NETWORK: the original failure is not replaced by RTPLG_E_BUFFER.
    for (const int cap : {fit, fit - 1, 1}) {
        SCOPED_TRACE(cap);
        char out[64];
        poison(out, sizeof out);
        EXPECT_EQ(H()->list(nullptr, k_settings, "/", out, cap), RTPLG_E_NETWORK);
        EXPECT_STREQ(out, cap == fit ? doc.c_str() : "");
        EXPECT_STREQ(dsmpl_last_error(), "no transport");
        EXPECT_STREQ(dsmpl_result_json(), "");
    }
    // A failure with no buffer at all stays a failure.
    EXPECT_EQ(dsmpl_list(k_settings, "/", nullptr, 0), RTPLG_E_NETWORK);
    EXPECT_STREQ(dsmpl_last_error(), "no transport");
}

TEST_F(HostHandlers, WriteGateComesFirst) {
    const char *doc = "{\"error\":\"SYNOLOGY writes are not allowed (call dsmpl_allow_writes(1))\"}";
    // Pins the length that the capacities below are built on: 73 holds the text and its NUL, 72 is
    // one byte short.
    ASSERT_EQ(strlen(doc), 72u);
    ASSERT_EQ(dsmpl_set_io(&io), RTPLG_OK);
    const struct {
        int cap;
        const char *want; // null: buffer untouched
    } cases[] = {{73, doc}, {72, ""}, {1, ""}, {0, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cap);
        char out[128];
        poison(out, sizeof out);
        // Puts a document in the slot first, so the check for an empty result proves that the
        // refusal cleared it.
        dsmpl_publish(RTPLG_OK, nullptr, "stale");
        // Even invalid settings and config do not get past the closed gate.
        EXPECT_EQ(dsmpl_download(nullptr, "nonsense", out, c.cap), RTPLG_E_REFUSED_WRITE);
        if (c.want) {
            EXPECT_STREQ(out, c.want);
        } else {
            EXPECT_EQ(out[0], '#');
        }
        EXPECT_STREQ(dsmpl_last_error(),
                     "SYNOLOGY writes are not allowed (call dsmpl_allow_writes(1))");
        EXPECT_STREQ(dsmpl_result_json(), "");
    }
    EXPECT_EQ(dsmpl_download(k_settings, "{\"Link\":\"x\"}", nullptr, 0), RTPLG_E_REFUSED_WRITE);
    EXPECT_EQ(n.requests.load(), 0);

    // Any nonzero value opens the gate, 5 as well as 1. The settings error that follows shows that
    // the call got past it. The return value is 0 for opening and closing alike, so it does not
    // tell the gate's state.
    EXPECT_EQ(dsmpl_allow_writes(5), 0);
    EXPECT_EQ(dsmpl_download(nullptr, nullptr, nullptr, 0), RTPLG_E_CONFIG);
    EXPECT_STREQ(dsmpl_last_error(), "settings are NULL");
    EXPECT_EQ(dsmpl_allow_writes(0), 0);
    EXPECT_EQ(dsmpl_download(nullptr, nullptr, nullptr, 0), RTPLG_E_REFUSED_WRITE);
    EXPECT_EQ(dsmpl_allow_writes(1), 0);
    EXPECT_EQ(dsmpl_download(k_settings, "{\"Link\":\"x\"}", nullptr, 0), RTPLG_OK);
}

TEST_F(HostHandlers, DownloadConfigDocuments) {
    dsmpl_allow_writes(1);
    // The rows pin how a link is chosen. "Link" is tried before "link", and a value that is empty,
    // not a string or holds a NUL is passed over: {"Link":5,"link":"x"} sends uri=x. Of two equal
    // keys the first counts. "Destination" has no lower-case form, so "destination" is ignored.
    // Only the JSON value true for KeepInstantOnly refuses the job; 1 and "true" do not. A null
    // config is no syntax error, it just has no link.
    const struct {
        const char *config;
        int rc;
        const char *err;
        // The & on both sides pins the whole value: "&uri=a&" would not match a longer link that
        // starts with a. A slash in the destination must arrive encoded, so d/e becomes d%2Fe.
        const char *in_url; // expected in the task request; null: no request
        const char *not_in_url;
    } cases[] = {
        {"[]", RTPLG_E_CONFIG, "the config is not a JSON object", nullptr, nullptr},
        {"nonsense", RTPLG_E_CONFIG, "the config is not a JSON object", nullptr, nullptr},
        {"{\"Link\":\"x\",}", RTPLG_E_CONFIG, "the config is not a JSON object", nullptr, nullptr},
        {"{\"KeepInstantOnly\":true,\"Link\":\"x\"}", RTPLG_E_NOTSUPPORTED,
         "KeepInstantOnly: a DownloadStation task is not an instant download", nullptr, nullptr},
        {nullptr, RTPLG_E_NOTFOUND, "the config has no Link", nullptr, nullptr},
        {"{\"link\":\"\"}", RTPLG_E_NOTFOUND, "the config has no Link", nullptr, nullptr},
        {"{\"KeepInstantOnly\":\"true\",\"Link\":\"x\"}", RTPLG_OK, "", "&uri=x&", nullptr},
        {"{\"KeepInstantOnly\":1,\"Link\":\"x\"}", RTPLG_OK, "", "&uri=x&", nullptr},
        {"{\"Link\":\"\",\"link\":\"x\"}", RTPLG_OK, "", "&uri=x&", nullptr},
        {"{\"Link\":5,\"link\":\"x\"}", RTPLG_OK, "", "&uri=x&", nullptr},
        {"{\"Link\":\"a\",\"link\":\"b\"}", RTPLG_OK, "", "&uri=a&", nullptr},
        {"{\"Link\":\"a\",\"Link\":\"b\"}", RTPLG_OK, "", "&uri=a&", nullptr},
        {"{\"Link\":\"a\",\"destination\":\"d\"}", RTPLG_OK, "", "&uri=a&", "destination="},
        // A NUL inside a text would cut it short: such a text is not usable.
        {"{\"Link\":\"a\\u0000b\",\"link\":\"c\"}", RTPLG_OK, "", "&uri=c&", nullptr},
        {"{\"link\":\"a\\u0000b\"}", RTPLG_E_NOTFOUND, "the config has no Link", nullptr, nullptr},
        {"{\"Link\":\"a\",\"Destination\":\"d\\u0000e\"}", RTPLG_OK, "", "&uri=a&",
         "destination="},
        {"{\"Link\":\"a\",\"Destination\":\"\"}", RTPLG_OK, "", "&uri=a&", "destination="},
        {"{\"Link\":\"a\",\"Destination\":\"d/e\"}", RTPLG_OK, "", "&uri=a&destination=d%2Fe&",
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config ? c.config : "(null)");
        t_log.clear();
        char out[512];
        poison(out, sizeof out);
        EXPECT_EQ(H()->download(&io, k_settings, c.config, out, sizeof out), c.rc);
        EXPECT_STREQ(dsmpl_last_error(), c.err);
        if (c.rc == RTPLG_OK) {
            // The one id dbid_1 appears as InstantURL, as task and in the tasks list, while the
            // name is null and the size -1.
            EXPECT_STREQ(out, "{\"InstantURL\":\"dbid_1\",\"InstantName\":null,\"InstantSize\":-1,"
                              "\"task\":\"dbid_1\",\"tasks\":[\"dbid_1\"],\"Payload\":{}}");
        } else {
            // Every failure leaves the error document in the buffer.
            EXPECT_EQ(std::string(out), std::string("{\"error\":\"") + c.err + "\"}");
        }
        const std::string url = request("SYNO.DownloadStation.Task");
        // A refused config must not create a task. This looks at task requests only and says
        // nothing about others, such as a login.
        if (!c.in_url) {
            EXPECT_EQ(url, "");
            continue;
        }
        EXPECT_NE(url.find(c.in_url), std::string::npos) << url;
        if (c.not_in_url) {
            EXPECT_EQ(url.find(c.not_in_url), std::string::npos) << url;
        }
    }
}

TEST_F(HostHandlers, DownloadRefusalsFillTheBufferLikeOtherFailures) {
    dsmpl_allow_writes(1);
    const std::string doc = "{\"error\":\"the config is not a JSON object\"}";
    const int fit = static_cast<int>(doc.size()) + 1;
    char out[128];
    poison(out, sizeof out);
    // The shape of the config is checked before the settings are looked at, so "[]" is reported
    // although the settings are null.
    EXPECT_EQ(H()->download(&io, nullptr, "[]", out, fit), RTPLG_E_CONFIG); // settings unread
    EXPECT_EQ(doc, out);
    poison(out, sizeof out);
    EXPECT_EQ(H()->download(&io, nullptr, "[]", out, fit - 1), RTPLG_E_CONFIG);
    EXPECT_STREQ(out, "");
    poison(out, sizeof out);
    // The KeepInstantOnly refusal also comes before the settings check, and with capacity 0 the
    // buffer keeps its fill.
    EXPECT_EQ(dsmpl_download(nullptr, "{\"KeepInstantOnly\":true}", out, 0),
              RTPLG_E_NOTSUPPORTED);
    EXPECT_EQ(out[0], '#');
    EXPECT_STREQ(dsmpl_result_json(), "");
    EXPECT_EQ(n.requests.load(), 0);
}

// An entry is either a bare JSON string or an object whose path may stand under several keys; "id"
// wins over "path" and "backend_id" over "locator". A value that is empty, not a string, relative,
// holds a NUL or has a ".." part is passed over. In {"id":"x/y","path":"/x/..","locator":"/x"} the
// first two drop out and /x is streamed. Of two equal keys only the first is looked at, so a
// relative "path" followed by a good one is refused. Keys are case-sensitive.
TEST_F(HostHandlers, StreamEntryDocuments) {
    const struct {
        const char *entry;
        const char *path; // streamed path; null: "entry has no FileStation path" refusal
    } cases[] = {
        {"{\"path\":\"\",\"locator\":\"/video/a.mkv\"}", "/video/a.mkv"},
        {"{\"id\":5,\"path\":\"/x/y\"}", "/x/y"},
        {"\"/video/a.mkv\"", "/video/a.mkv"},
        {"{\"backend_id\":\"/x\"}", "/x"},
        {"{\"id\":\"/x/y\",\"path\":\"/video/a.mkv\"}", "/x/y"},
        {"{\"backend_id\":\"/x\",\"locator\":\"/x/y\"}", "/x/y"},
        {"{\"id\":\"x/y\",\"path\":\"/x/..\",\"locator\":\"/x\"}", "/x"},
        {"{\"path\":\"/x/y\",\"path\":\"/x\"}", "/x/y"},
        {"{\"path\":\"relative\",\"path\":\"/x\"}", nullptr},
        {"{\"id\":\"/x\\u0000/y\",\"path\":\"/x/y\"}", "/x/y"},
        {"\"/video/a.mkv\\u0000.txt\"", nullptr},
        {"{\"Path\":\"/x\"}", nullptr},
        {"[\"/x\"]", nullptr},
        {"\"x/y\"", nullptr},
        {"nonsense", nullptr},
        {"", nullptr},
        {"{}", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        t_log.clear();
        char out[1024];
        poison(out, sizeof out);
        const int rc = H()->stream_url(&io, k_settings, c.entry, out, sizeof out);
        if (c.path) {
            EXPECT_EQ(rc, RTPLG_OK) << dsmpl_last_error();
            // The comma before the key keeps "parent_id" from matching, and the closing quote and
            // comma keep /x from matching /x/y.
            const std::string id = std::string(",\"id\":\"") + c.path + "\",";
            EXPECT_NE(std::string(out).find(id), std::string::npos) << out;
        } else {
            const char *msg = "entry has no FileStation path (\"id\", \"path\" or \"locator\")";
            EXPECT_EQ(rc, RTPLG_E_NOTFOUND);
            EXPECT_STREQ(dsmpl_last_error(), msg);
            // The message holds quotation marks, so the error document has to carry them escaped
            // to remain valid JSON.
            EXPECT_STREQ(out, "{\"error\":\"entry has no FileStation path (\\\"id\\\", "
                              "\\\"path\\\" or \\\"locator\\\")\"}");
            // The entry is judged before anything is sent, so a bad one does not even cause a
            // login.
            EXPECT_TRUE(t_log.empty());
        }
    }
}

TEST_F(HostHandlers, StreamWithoutEntry) {
    // Settings come first here, down to a missing UserName, and only then the entry. A download
    // does it the other way round and judges its config before the settings.
    const struct {
        const char *settings;
        int rc;
        const char *err;
    } cases[] = {
        {k_settings, RTPLG_E_NOTFOUND, "entry is NULL"},
        {nullptr, RTPLG_E_CONFIG, "settings are NULL"},
        {"{\"Host\":\"nas\"}", RTPLG_E_CONFIG, "UserName is required"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        char out[128];
        poison(out, sizeof out);
        EXPECT_EQ(H()->stream_url(&io, c.settings, nullptr, out, sizeof out), c.rc);
        EXPECT_STREQ(dsmpl_last_error(), c.err);
        EXPECT_EQ(std::string(out), std::string("{\"error\":\"") + c.err + "\"}");
    }
    // Bad settings win over a bad entry too.
    EXPECT_EQ(H()->stream_url(&io, "{}", "[]", nullptr, 0), RTPLG_E_CONFIG);
    EXPECT_STREQ(dsmpl_last_error(), "URL (or Host / ServerUrl / HostName) is required");
    EXPECT_EQ(n.requests.load(), 0);
}

// The runner masks the settings password and the session id in any message,
// also in text that the transport wrote itself.
TEST_F(HostHandlers, RunnerScrubsPasswordAndSessionId) {
    const char *settings = R"({"Host":"nas","UserName":"bob","Password":"Sekr3t-pw"})";
    const quendrel_io *fake = dsmpl_io_fake();
    // Walk the fake through discovery, login and the list, scripting each
    // request as it appears.
    ASSERT_EQ(H()->list(fake, settings, "/video", nullptr, 0), RTPLG_E_PROTOCOL);
    // A list stops at the first request without a route, so the last URL is the one to script
    // next. An unanswered discovery or login gives RTPLG_E_PROTOCOL, an unanswered list
    // RTPLG_E_NOTFOUND, which is how the three steps are told apart.
    const std::string info = dsmpl_fake_last_url();
    ASSERT_EQ(dsmpl_fake_set("GET", info.c_str(), 200, answer_for(info)), RTPLG_OK);
    ASSERT_EQ(H()->list(fake, settings, "/video", nullptr, 0), RTPLG_E_PROTOCOL);
    const std::string login = dsmpl_fake_last_url();
    // Makes sure the password really is in the URL as plain text; without that, the masking checks
    // below would prove little.
    ASSERT_NE(login.find("passwd=Sekr3t-pw"), std::string::npos) << login;
    ASSERT_EQ(dsmpl_fake_set("GET", login.c_str(), 200,
                             R"({"success":true,"data":{"sid":"SIDsecret77"}})"),
              RTPLG_OK);
    ASSERT_EQ(H()->list(fake, settings, "/video", nullptr, 0), RTPLG_E_NOTFOUND);
    const std::string list = dsmpl_fake_last_url();
    ASSERT_NE(list.find("_sid=SIDsecret77"), std::string::npos) << list;
    ASSERT_EQ(dsmpl_fake_fail("GET", list.c_str(),
                              "\r\nrefused Sekr3t-pw for SIDsecret77 (SIDsecret77)\r\nmore"),
              RTPLG_OK);

    char out[1024];
    poison(out, sizeof out);
    EXPECT_EQ(H()->list(fake, settings, "/video", out, sizeof out), RTPLG_E_NETWORK);
    const std::string err = dsmpl_last_error();
    EXPECT_EQ(err.find("Sekr3t-pw"), std::string::npos) << err;
    EXPECT_EQ(err.find("SIDsecret77"), std::string::npos) << err;
    EXPECT_EQ(err.rfind("GET http://nas:5000/webapi/", 0), 0u) << err;
    EXPECT_NE(err.find("_sid=***"), std::string::npos) << err;
    // The password and both copies of the session id are masked. The line break that opened the
    // transport's text is gone too, so its words follow the colon directly.
    EXPECT_NE(err.find(": refused *** for *** (***)"), std::string::npos) << err;
    EXPECT_EQ(std::string(out), "{\"error\":\"" + err + "\"}");
    // The earlier request to this URL was answered 404 before the route existed and is not
    // counted; only the failed one is.
    EXPECT_EQ(dsmpl_fake_calls("GET", list.c_str()), 1); // scripted just before
}

TEST_F(HostHandlers, ValidateScrubsThePassword) {
    n.fail_on = "list_share";
    // The transport's own text quotes the password, so masking URL parameters alone would not hide
    // it.
    n.fail_text = "share list refused for Pa55-word!";
    char out[512];
    EXPECT_EQ(H()->validate(&io, k_settings, out, sizeof out), RTPLG_E_NETWORK);
    const std::string err = dsmpl_last_error();
    EXPECT_EQ(err.find("Pa55-word!"), std::string::npos) << err;
    EXPECT_NE(err.find("share list refused for ***"), std::string::npos) << err;
    n.fail_on = nullptr;
    EXPECT_EQ(H()->validate(&io, R"({"Host":"nas/","UserName":"u","ID":"keep"})", out,
                            sizeof out),
              RTPLG_OK);
    // The host "nas/" loses its slash and gains the scheme and port 5000. The settings have an ID,
    // so none is added to the document.
    EXPECT_STREQ(out, "{\"URL\":\"http://nas:5000\"}");
}

// The handler table, the flat exports and dsmpl_run are three doors to the
// one runner: the same operation and texts give the same status, message and
// documents through each, on a first call (discovery and login) and on the
// calls after it (a cache hit).
TEST_F(HostHandlers, EveryDoorRunsTheSameOperation) {
    // An "ID" keeps the check's document free of a fresh random id.
    const char *settings = R"({"Host":"nas","UserName":"alice","Password":"Pa55-word!","ID":"a"})";
    // The defaulted comparison covers all four members, so two doors agree only if status, buffer,
    // message and result document are all equal.
    struct outcome {
        int rc;
        std::string out, err, res;
        bool operator==(const outcome &) const = default;
    };
    using door = int (*)(const quendrel_io *io, const char *settings, const char *arg,
                         char *out, int cap);
    struct route {
        const char *what;
        dsmpl_op op;
        door table;
        door flat;
    };
    // The lambdas capture nothing, so they convert to the plain function pointer type, and each
    // drops what its entry point does not take: validate has no argument text, and the flat
    // exports have no transport parameter.
    const route routes[] = {
        {"validate", dsmpl_op::validate,
         [](const quendrel_io *io, const char *s, const char *, char *o, int c) {
             return H()->validate(io, s, o, c);
         },
         [](const quendrel_io *, const char *s, const char *, char *o, int c) {
             return dsmpl_validate(s, o, c);
         }},
        {"list", dsmpl_op::list,
         [](const quendrel_io *io, const char *s, const char *a, char *o, int c) {
             return H()->list(io, s, a, o, c);
         },
         [](const quendrel_io *, const char *s, const char *a, char *o, int c) {
             return dsmpl_list(s, a, o, c);
         }},
        {"stream", dsmpl_op::stream,
         [](const quendrel_io *io, const char *s, const char *a, char *o, int c) {
             return H()->stream_url(io, s, a, o, c);
         },
         [](const quendrel_io *, const char *s, const char *a, char *o, int c) {
             return dsmpl_stream_url(s, a, o, c);
         }},
        {"download", dsmpl_op::download,
         [](const quendrel_io *io, const char *s, const char *a, char *o, int c) {
             return H()->download(io, s, a, o, c);
         },
         [](const quendrel_io *, const char *s, const char *a, char *o, int c) {
             return dsmpl_download(s, a, o, c);
         }},
    };
    const struct {
        const char *route;
        const char *settings;
        const char *arg;
        bool writes;
        int rc;
    } cases[] = {
        {"validate", settings, nullptr, false, RTPLG_OK},
        {"validate", "{}", nullptr, false, RTPLG_E_CONFIG},
        {"list", settings, "/video", false, RTPLG_OK},
        {"list", settings, nullptr, false, RTPLG_OK},
        {"list", nullptr, "/video", false, RTPLG_E_CONFIG},
        {"stream", settings, "\"/x/y\"", false, RTPLG_OK},
        {"stream", settings, nullptr, false, RTPLG_E_NOTFOUND},
        {"stream", nullptr, "[]", false, RTPLG_E_CONFIG},
        {"download", settings, "{\"Link\":\"x\"}", false, RTPLG_E_REFUSED_WRITE},
        {"download", settings, "{\"Link\":\"x\"}", true, RTPLG_OK},
        {"download", nullptr, "[]", true, RTPLG_E_CONFIG},
        {"download", settings, "{\"KeepInstantOnly\":true}", true, RTPLG_E_NOTSUPPORTED},
        {"download", settings, nullptr, true, RTPLG_E_NOTFOUND},
    };
    // The flat exports use the installed transport, so it has to be the same table that the other
    // two doors get as an argument.
    ASSERT_EQ(dsmpl_set_io(&io), RTPLG_OK);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + (c.arg ? c.arg : "(null)"));
        const route *r = nullptr;
        for (const route &x : routes)
            if (strcmp(x.what, c.route) == 0) r = &x;
        ASSERT_NE(r, nullptr);
        dsmpl_allow_writes(c.writes ? 1 : 0);
        // Door 0 is the table, 1 the flat export and 2 dsmpl_run. Each run starts from the same
        // buffer fill and the same stale slots, so a difference between outcomes comes from the
        // door and not from the call before it.
        auto through = [&](int which) {
            char out[1024];
            poison(out, sizeof out);
            dsmpl_publish(RTPLG_E_AUTH, "stale", "stale");
            outcome o;
            o.rc = which == 0   ? r->table(&io, c.settings, c.arg, out, sizeof out)
                   : which == 1 ? r->flat(&io, c.settings, c.arg, out, sizeof out)
                                : dsmpl_run(r->op, &io, c.settings, c.arg, out, sizeof out);
            o.out = out;
            o.err = dsmpl_last_error();
            o.res = dsmpl_result_json();
            return o;
        };
        // Each case starts without tokens, so its first call cannot profit from a login made by
        // the case before.
        dsmpl_forget_tokens();
        const outcome first = through(0);
        EXPECT_EQ(first.rc, c.rc) << first.err;
        // Door 0 runs again, which compares a cached call with the uncached one through the same
        // door; the doubled 2 and the second 1 compare repeated calls.
        for (int which : {0, 1, 2, 2, 1}) {
            SCOPED_TRACE(which);
            EXPECT_EQ(through(which), first);
        }
    }
}

// dsmpl_run refuses an operation it has no line for, and sends nothing.
TEST_F(HostHandlers, RunnerRefusesAnUnknownOperation) {
    char out[64];
    poison(out, sizeof out);
    dsmpl_publish(RTPLG_OK, nullptr, "stale");
    // The caller gets a proper error document, and the stale result is cleared, just as for a
    // known operation that fails.
    EXPECT_EQ(dsmpl_run(static_cast<dsmpl_op>(200), &io, k_settings, "/video", out, sizeof out),
              RTPLG_E_NOTSUPPORTED);
    EXPECT_STREQ(out, "{\"error\":\"unknown operation\"}");
    EXPECT_STREQ(dsmpl_last_error(), "unknown operation");
    EXPECT_STREQ(dsmpl_result_json(), "");
    EXPECT_EQ(n.requests.load(), 0);
}

TEST_F(HostHandlers, ParseItems) {
    const char *body = R"({"success":true,"data":{"total":1,"files":[)"
                       R"({"path":"/v/a.mkv","name":"a.mkv","isdir":false}]}})";
    // The input has only a path, a name and isdir. Numbers that are absent come out as -1 and
    // absent texts as null, while the id repeats the path and the parent is the folder passed in.
    const std::string doc =
        R"({"items":[{"name":"a.mkv","path":"/v/a.mkv","folder":false,"kind":"file",)"
        R"("size":-1,"mtime_ms":-1,"id":"/v/a.mkv","parent_id":"/v","title":null,"year":null,)"
        R"("type":null,"media_type":null,"container":null,"imdb":null,"tmdb":null,)"
        R"("available":false}]})";
    const int fit = static_cast<int>(doc.size()) + 1;
    // The same rules as for the flat exports: no buffer, or a capacity of 0 or less, is a success
    // with the document in the slot, while a real buffer that is one byte short is an error.
    const struct {
        bool buffer;
        int cap;
        int rc;
        const char *err;
    } cases[] = {
        {false, 0, RTPLG_OK, ""},
        {true, 0, RTPLG_OK, ""},
        {true, -3, RTPLG_OK, ""},
        {true, fit, RTPLG_OK, ""},
        {true, fit - 1, RTPLG_E_BUFFER, "output buffer too small"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cap);
        char out[1024];
        poison(out, sizeof out);
        dsmpl_publish(RTPLG_E_AUTH, "stale", "stale");
        EXPECT_EQ(dsmpl_parse_items(body, "/v", c.buffer ? out : nullptr, c.cap), c.rc);
        EXPECT_STREQ(dsmpl_last_error(), c.err);
        EXPECT_EQ(doc, dsmpl_result_json());
        if (c.cap > 0) {
            EXPECT_STREQ(out, c.rc == RTPLG_OK ? doc.c_str() : "");
        } else {
            EXPECT_EQ(out[0], '#');
        }
    }

    ASSERT_EQ(dsmpl_parse_items(body, nullptr, nullptr, 0), RTPLG_OK);
    EXPECT_NE(std::string(dsmpl_result_json()).find("\"parent_id\":null"), std::string::npos);

    // A name in a legacy code page among good ones: the document is whole,
    // the entry whose path holds such a byte is left out.
    const char *legacy = "{\"success\":true,\"data\":{\"files\":[{\"path\":\"/v/a\"},"
                         "{\"path\":\"/v/b\",\"name\":\"Se\xF1or\"},{\"path\":\"/v/\xF1\"}]}}";
    ASSERT_EQ(dsmpl_parse_items(legacy, "/v", nullptr, 0), RTPLG_OK) << dsmpl_last_error();
    const std::string ld = dsmpl_result_json();
    // The first file has no name, so it takes the last part of its path: /v/a is listed as "a".
    EXPECT_EQ(ld.rfind("{\"items\":[{\"name\":\"a\",\"path\":\"/v/a\"", 0), 0u) << ld;
    // The byte F1 is not valid UTF-8 here and is replaced by U+FFFD, the bytes EF BF BD, but only
    // in the name.
    EXPECT_NE(ld.find(",{\"name\":\"Se\xEF\xBF\xBDor\",\"path\":\"/v/b\""), std::string::npos) << ld;
    EXPECT_EQ(ld.find("\xF1"), std::string::npos) << ld;
    // Searches on from the second record's path; finding no further record shows that the third
    // file was dropped.
    EXPECT_EQ(ld.find("{\"name\"", 1 + ld.find("/v/b")), std::string::npos) << "a third record";

    // An answer with "shares" instead of "files" is refused as well: this export reads file
    // listings only.
    const struct {
        const char *body;
        int rc;
        const char *err;
    } bad[] = {
        {nullptr, RTPLG_E_PROTOCOL, "body is NULL"},
        {R"({"success":true,"data":{"shares":[{"path":"/v"}]}})", RTPLG_E_PROTOCOL,
         "the list answer has no files array"},
        {"{", RTPLG_E_PROTOCOL, "the list answer is not a JSON object"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.err);
        char out[16];
        poison(out, sizeof out);
        dsmpl_publish(RTPLG_OK, nullptr, "stale");
        EXPECT_EQ(dsmpl_parse_items(c.body, "/v", out, sizeof out), c.rc);
        EXPECT_STREQ(dsmpl_last_error(), c.err);
        EXPECT_STREQ(dsmpl_result_json(), "");
        // Unlike the handlers, this export writes no error document: on failure the buffer keeps
        // its fill, and the message is in the last error alone.
        EXPECT_EQ(out[0], '#');
    }
}

TEST_F(HostHandlers, RedactKeepsItsTextInTheScratchSlot) {
    dsmpl_publish(RTPLG_E_AUTH, "err", "res");
    const char *none = dsmpl_redact(nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none, "");
    const char *a = dsmpl_redact("https://me:pw@nas:5001/x?account=a&passwd=hunter2&_sid=S#f");
    // User name and password before the host are removed entirely, while secret parameters keep
    // their name and lose their value. The account and the fragment stay.
    EXPECT_STREQ(a, "https://nas:5001/x?account=a&passwd=***&_sid=***#f");
    // An empty value is masked too, so 8 characters become 11: the output can be longer than the
    // input, and space must not be sized by the input length.
    const char *b = dsmpl_redact("?pw=&x=1");
    EXPECT_STREQ(b, "?pw=***&x=1"); // grows: the area holds it whole
    const std::string long_url = "http://nas/?" + std::string(5000, 'k') + "&sid=v";
    EXPECT_EQ(std::string(dsmpl_redact(long_url.c_str())),
              "http://nas/?" + std::string(5000, 'k') + "&sid=***");
    // The texts published at the start survive every call above, so redacting a URL does not
    // disturb an error or a result that the caller has yet to read.
    EXPECT_STREQ(dsmpl_last_error(), "err");
    EXPECT_STREQ(dsmpl_result_json(), "res");

    const char *mine = dsmpl_redact("http://nas/?_sid=mine");
    std::thread([] { dsmpl_redact("http://nas/?_sid=theirs"); }).join();
    EXPECT_STREQ(mine, "http://nas/?_sid=***"); // other threads keep their own slot
}

} // namespace
