// The API-info, login and task-create answers.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "dsmpl_internal.h"

namespace {

// ---------------------------------------------------------------------------
// API info.

struct Apis {
    // A null path means the API is absent, and its max is then 0 in the tables below. A path with
    // max 0 is also possible: an entry that gives a path but no maxVersion still counts as
    // present.
    const char *auth;
    int auth_max;
    const char *list;
    int list_max;
    const char *dl;
    int dl_max;
    const char *task;
    int task_max;
};

// Expected after a failed parse and also after dsmpl_apis_free, so one constant checks both that a
// failure hands out nothing and that the release clears the struct.
constexpr Apis kNone = {nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};

// One answer body with the outcome it must give. The body is a std::string because most rows are
// joined from the fragments below.
struct ApiCase {
    const char *what;
    std::string body;
    const char *msg; // null: success
    Apis want;
};

// Expected when Auth or FileStation.List has no usable path. A missing Download or Task entry
// alone is still a success, with that path null.
constexpr char kNoApis[] =
    "the api-info answer has no SYNO.API.Auth / FileStation.List / DownloadStation.Task";
constexpr char kApisNotObject[] = "the api-info answer is not a JSON object";

// These fragments are single members without outer braces, so a row can leave one out, repeat one
// or reorder them by joining with commas.
const std::string kAuth = R"("SYNO.API.Auth":{"maxVersion":7,"minVersion":1,"path":"entry.cgi"})";
const std::string kList = R"("SYNO.FileStation.List":{"maxVersion":2,"path":"entry.cgi"})";
const std::string kDl = R"("SYNO.FileStation.Download":{"maxVersion":2,"path":"dl.cgi"})";
const std::string kTask =
    R"("SYNO.DownloadStation.Task":{"maxVersion":3,"path":"DownloadStation/task.cgi"})";

// Wraps members in the success envelope: info(kAuth) gives a data object whose one member is
// SYNO.API.Auth. Rows that need another shape at the root write their JSON out in full.
std::string info(const std::string &members) {
    return R"({"data":{)" + members + R"(},"success":true})";
}

// Builds the expected results by copying the full set and clearing entries, path and max together.
// The Apis pointers refer to string literals, so they stay valid after the vector is returned.
std::vector<ApiCase> api_cases() {
    const Apis full = {"entry.cgi", 7, "entry.cgi", 2, "dl.cgi", 2, "DownloadStation/task.cgi", 3};
    Apis no_dl = full;
    no_dl.dl = nullptr;
    no_dl.dl_max = 0;
    Apis no_task = full;
    no_task.task = nullptr;
    no_task.task_max = 0;
    // Taken from no_dl, so the download entry is already cleared and what remains is Auth and
    // FileStation.List, the two a success requires.
    Apis bare = no_dl;
    bare.task = nullptr;
    bare.task_max = 0;
    // Path and version differ from kAuth's on purpose: a row that expects auth6 shows which Auth
    // entry was read.
    Apis auth6 = bare;
    auth6.auth = "auth.cgi";
    auth6.auth_max = 6;
    // The lookup table is the data member if that is an object, otherwise the root. When data is
    // an object, an Auth entry at the root does not fill a gap in it. The first member of a name
    // decides: an Auth without a path fails even if a complete Auth follows. A maxVersion of 7.9
    // becomes 7, and 4294967303, which is 2^32 + 7, also becomes 7.
    return {
        {"all four", info(R"("SYNO.Other":{"path":"x.cgi"},)" + kAuth + "," + kList + "," + kDl +
                          "," + kTask),
         nullptr, full},
        {"no FileStation.Download", info(kAuth + "," + kList + "," + kTask), nullptr, no_dl},
        {"no DownloadStation.Task (package not installed)", info(kAuth + "," + kList + "," + kDl),
         nullptr, no_task},
        {"optional API without a path is absent, version too",
         info(kAuth + "," + kList + "," + kDl +
              R"(,"SYNO.DownloadStation.Task":{"maxVersion":3,"path":""})"),
         nullptr, no_task},
        {"optional API with only a version",
         info(kAuth + "," + kList + "," + kTask + R"(,"SYNO.FileStation.Download":{"maxVersion":2})"),
         nullptr, no_dl},
        {"no Auth", info(kList + "," + kDl + "," + kTask), kNoApis, kNone},
        {"no FileStation.List", info(kAuth + "," + kDl + "," + kTask), kNoApis, kNone},
        {"Auth with only a version",
         info(R"("SYNO.API.Auth":{"maxVersion":6},)" + kList + "," + kTask), kNoApis,
         kNone},
        {"Auth with an empty path",
         info(R"("SYNO.API.Auth":{"path":"","maxVersion":6},)" + kList + "," + kTask),
         kNoApis, kNone},
        {"Auth not an object", info(R"("SYNO.API.Auth":"entry.cgi",)" + kList), kNoApis,
         kNone},
        {"only the first member of a name counts",
         info(R"("SYNO.API.Auth":{"maxVersion":6},)" + kAuth + "," + kList), kNoApis,
         kNone},
        {"versions: none, a real, the low 32 bits",
         info(R"("SYNO.API.Auth":{"path":"a.cgi"},"SYNO.FileStation.List":{"path":"l.cgi","maxVersion":7.9},)"
              R"("SYNO.DownloadStation.Task":{"path":"t.cgi","maxVersion":4294967303})"),
         nullptr, {"a.cgi", 0, "l.cgi", 7, nullptr, 0, "t.cgi", 7}},
        {"a bare table at the root",
         R"({"SYNO.API.Auth":{"path":"auth.cgi","maxVersion":6},)" + kList + "}", nullptr, auth6},
        {"data not an object: the root is the table",
         R"({"data":[1],"SYNO.API.Auth":{"path":"auth.cgi","maxVersion":6},)" + kList + "}",
         nullptr, auth6},
        {"success:false is not judged here",
         R"({"success":false,"data":{"SYNO.API.Auth":{"path":"auth.cgi","maxVersion":6},)" + kList +
             "}}",
         nullptr, auth6},
        {"data table wins over root members",
         R"({"SYNO.API.Auth":{"path":"root.cgi"},"data":{)" + kList + "}}", kNoApis,
         kNone},
        {"not JSON", "{\"data\":", kApisNotObject, kNone},
        {"root an array", "[]", kApisNotObject, kNone},
        {"empty body", "", kApisNotObject, kNone},
    };
}

// Compares by text, not by pointer, and uses EXPECT so that one call reports each field that
// differs. On a mismatch the path that came back is printed.
void expect_apis(const dsmpl_apis &a, const Apis &w) {
    // A wanted null matches only a null, not an empty string, and strcmp is reached only when both
    // sides are non-null.
    auto same = [](const char *got, const char *want) {
        if (!want) return got == nullptr;
        return got && strcmp(got, want) == 0;
    };
    EXPECT_TRUE(same(a.auth_path, w.auth)) << (a.auth_path ? a.auth_path : "(null)");
    EXPECT_EQ(a.auth_max, w.auth_max);
    EXPECT_TRUE(same(a.fs_list_path, w.list)) << (a.fs_list_path ? a.fs_list_path : "(null)");
    EXPECT_EQ(a.fs_list_max, w.list_max);
    EXPECT_TRUE(same(a.fs_dl_path, w.dl)) << (a.fs_dl_path ? a.fs_dl_path : "(null)");
    EXPECT_EQ(a.fs_dl_max, w.dl_max);
    EXPECT_TRUE(same(a.task_path, w.task)) << (a.task_path ? a.task_path : "(null)");
    EXPECT_EQ(a.task_max, w.task_max);
}

TEST(WireApiInfo, CasesTable) {
    for (const ApiCase &c : api_cases()) {
        SCOPED_TRACE(c.what);
        // Poisoned: every field must be written.
        dsmpl_apis a{nullptr, 99, nullptr, 99, nullptr, 99, nullptr, 99};
        char msg[128] = "untouched";
        // The handle may hold null for a body that does not parse. That null goes on to
        // dsmpl_parse_apis, which must answer it like a root that is no object.
        const dsmpl_doc doc(dsmpl_read(c.body.data(), c.body.size()));
        EXPECT_EQ(dsmpl_parse_apis(doc.get(), &a, msg, sizeof msg), c.msg ? RTPLG_E_PROTOCOL : 0);
        expect_apis(a, c.want);
        // On success the buffer must keep its earlier text; the parser writes a message for
        // failures alone.
        EXPECT_STREQ(msg, c.msg ? c.msg : "untouched");
        dsmpl_apis_free(&a);
        // Runs after failed parses too, so dsmpl_apis_free has to accept a struct with nothing in
        // it and leave the max fields at 0 as well as the paths null.
        expect_apis(a, kNone);
    }
}

// A null pointer with a nonzero length must be refused before any byte is read, and the null
// document then gives the same text as a body that is no object.
TEST(WireApiInfo, NullBody) {
    dsmpl_apis a{};
    char msg[128];
    EXPECT_EQ(dsmpl_read(nullptr, 4), nullptr);
    EXPECT_EQ(dsmpl_parse_apis(nullptr, &a, msg, sizeof msg), RTPLG_E_PROTOCOL);
    EXPECT_STREQ(msg, kApisNotObject);
    expect_apis(a, kNone);
}

// ---------------------------------------------------------------------------
// Login.

struct LoginCase {
    const char *what;
    std::string body;
    const char *msg; // null: success, the sid is the data.sid text
    // Compared only on success; the failing rows leave it empty because there the output must be
    // null.
    std::string sid;
};

// The argument is raw JSON, so the caller supplies the quotes: login("123") makes the sid a
// number, while a quoted argument makes it a string.
std::string login(const std::string &sid_json) {
    return R"({"data":{"sid":)" + sid_json + R"(},"success":true})";
}

std::vector<LoginCase> login_cases() {
    // Static because the rows keep pointers to these texts and the rows outlive this call.
    static constexpr char bad[] = "the login returned a malformed sid";
    static constexpr char big[] = "the login returned an oversized sid";
    static constexpr char none[] = "the login answer has no sid";
    // The two sides of the length limit: 256 bytes are accepted and 257 are refused. The different
    // letters keep the two apart in a failure report.
    const std::string l256(256, 'a'), l257(257, 'b');
    return {
        {"letters, digits and the five marks", login(R"("aZ09,-.:_x")"), nullptr, "aZ09,-.:_x"},
        {"a DSM 7 style id", login(R"("Xy_9-abcDEF0123456789")"), nullptr, "Xy_9-abcDEF0123456789"},
        {"256 bytes", login('"' + l256 + '"'), nullptr, l256},
        {"257 bytes", login('"' + l257 + '"'), big, ""},
        {"long and malformed: malformed first", login('"' + l257 + " \""), bad, ""},
        {"space", login(R"("ab cd")"), bad, ""},
        {"slash", login(R"("ab/cd")"), bad, ""},
        {"plus", login(R"("ab+cd")"), bad, ""},
        {"equals", login(R"("abcd=")"), bad, ""},
        {"percent", login(R"("ab%20")"), bad, ""},
        {"quote", login(R"("ab\"cd")"), bad, ""},
        {"non-ASCII", login(R"("ab\u00e9")"), bad, ""},
        {"escaped NUL", login(R"("ab\u0000cd")"), bad, ""},
        {"empty", login(R"("")"), none, ""},
        {"a number", login("123"), none, ""},
        {"no data", R"({"success":true})", none, ""},
        {"data an array", R"({"success":true,"data":["sid"]})", none, ""},
        {"first sid counts", R"({"success":true,"data":{"sid":5,"sid":"ok"}})", none, ""},
        {"failure envelope", R"({"success":false,"error":{"code":400}})",
         "the login answer is not a success envelope", ""},
        {"success as a string", R"({"success":"true","data":{"sid":"a"}})",
         "the login answer is not a success envelope", ""},
        {"empty root", "{}", "the login answer is not a success envelope", ""},
        {"root an array", "[]", "the login answer is not a JSON object", ""},
        {"not JSON", "{", "the login answer is not a JSON object", ""},
    };
}

TEST(WireLogin, CasesTable) {
    for (const LoginCase &c : login_cases()) {
        SCOPED_TRACE(c.what);
        char *sid = reinterpret_cast<char *>(1); // poisoned
        char msg[128] = "untouched";
        const dsmpl_doc doc(dsmpl_read(c.body.data(), c.body.size()));
        // The null third argument says that no device token is wanted; the id must be returned all
        // the same.
        const int rc = dsmpl_parse_login(doc.get(), &sid, nullptr, msg, sizeof msg);
        if (!c.msg) {
            EXPECT_EQ(rc, 0);
            // Fatal, because building a std::string from a null pointer below is undefined.
            ASSERT_NE(sid, nullptr);
            EXPECT_EQ(std::string(sid), c.sid);
            EXPECT_STREQ(msg, "untouched");
            // The id belongs to the caller and is released with free. The failing rows have
            // nothing to release, since the output must be null there.
            free(sid);
        } else {
            EXPECT_EQ(rc, RTPLG_E_PROTOCOL);
            EXPECT_EQ(sid, nullptr);
            EXPECT_STREQ(msg, c.msg);
        }
    }
}

TEST(WireLogin, NullBody) {
    char *sid = nullptr;
    char msg[64];
    EXPECT_EQ(dsmpl_parse_login(nullptr, &sid, nullptr, msg, sizeof msg), RTPLG_E_PROTOCOL);
    EXPECT_STREQ(msg, "the login answer is not a JSON object");
    EXPECT_EQ(sid, nullptr);
}

// The device token comes from the same read as the id: data.did, else
// data.device_id; an empty or over-long one is no token.
TEST(WireLogin, DeviceTokenTable) {
    // Both strings live until the end of the test, because a row keeps the c_str pointer of
    // max_token as its expected value.
    const std::string long_token(1025, 't');
    const std::string max_token(1024, 't');
    // An empty or non-string did falls through to device_id, but an over-long did does not: its
    // row carries a valid device_id and still expects no token.
    const struct {
        const char *what;
        std::string data;
        const char *want; // null: no token
    } cases[] = {
        {"did", R"("did":"D1")", "D1"},
        {"device_id", R"("device_id":"D2")", "D2"},
        {"did wins", R"("device_id":"D2","did":"D1")", "D1"},
        {"empty did, then device_id", R"("did":"","device_id":"D2")", "D2"},
        {"did not a string", R"("did":5,"device_id":"D2")", "D2"},
        {"none", R"("x":1)", nullptr},
        {"1024 bytes", R"("did":")" + max_token + R"(")", max_token.c_str()},
        {"over 1024 bytes", R"("did":")" + long_token + R"(","device_id":"D2")", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The row's members follow a valid sid, so the login itself succeeds in each case and only
        // the token varies.
        const std::string body = R"({"success":true,"data":{"sid":"S1",)" + c.data + "}}";
        const dsmpl_doc doc(dsmpl_read(body.data(), body.size()));
        char *sid = nullptr;
        char *token = reinterpret_cast<char *>(1); // poisoned
        char msg[64] = "untouched";
        // A missing or refused token is no error: the call returns 0 and leaves the message alone.
        ASSERT_EQ(dsmpl_parse_login(doc.get(), &sid, &token, msg, sizeof msg), 0);
        EXPECT_STREQ(sid, "S1");
        if (c.want)
            EXPECT_STREQ(token, c.want);
        else
            EXPECT_EQ(token, nullptr);
        EXPECT_STREQ(msg, "untouched");
        free(sid);
        // Rows without a token pass null here, which free accepts.
        free(token);
    }
}

// ---------------------------------------------------------------------------
// Task ids.

// An answer without ids is a success with an empty list; the first id's
// length comes back beside the list.
TEST(WireTaskIds, CasesTable) {
    // Ids are written as quoted JSON strings with commas between them. first_n counts the quotes
    // and escapes: t1 takes 4 bytes, and the id with an escaped quote and backslash takes 9. That
    // length is needed because an id may itself contain a comma, as in "a,b". If tasks is an array
    // it decides alone, even when empty or without usable ids; otherwise the root's id is used.
    // Entries without a non-empty string id are skipped.
    const struct {
        const char *data;
        const char *want; // the ids written, "" for none
        size_t first_n;
    } cases[] = {
        {R"({"tasks":[{"id":"t1"},{"id":"t2"}]})", R"("t1","t2")", 4},
        {R"({"tasks":[1,{"id":5},{"id":""},{},{"id":"t3"}]})", R"("t3")", 4},
        {R"({"tasks":[{"id":"a\"b\\c"}]})", R"("a\"b\\c")", 9},
        {R"({"tasks":[{"id":"a,b"},{"id":"c"}]})", R"("a,b","c")", 5},
        {R"({"tasks":[{"id":"t1","id":"t9"}]})", R"("t1")", 4},
        {R"({"tasks":[{"id":5,"id":"t9"}]})", "", 0},
        {R"({"tasks":[],"id":"t4"})", "", 0},
        {R"({"tasks":[1,2],"id":"t4"})", "", 0},
        {R"({"tasks":"x","id":"t4"})", R"("t4")", 4},
        {R"({"tasks":{"id":"t5"},"id":"t4"})", R"("t4")", 4},
        {R"({"id":"dbid_123"})", R"("dbid_123")", 10},
        {R"({"id":""})", "", 0},
        {R"({"id":7})", "", 0},
        {R"({})", "", 0},
        {R"([{"id":"t1"}])", "", 0},
        {R"("t1")", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        // Read with yyjson directly, since dsmpl_parse_task_ids takes a root value and not a
        // document as the other parsers do.
        dsmpl_doc doc(yyjson_read(c.data, strlen(c.data), 0));
        ASSERT_TRUE(doc);
        dsmpl_buf ids{};
        size_t first_n = 99;
        char msg[64] = "untouched";
        EXPECT_EQ(dsmpl_parse_task_ids(yyjson_doc_get_root(doc.get()), &ids, &first_n, msg,
                                       sizeof msg),
                  0);
        // The pointer may still be null when no id was added, and the length is taken from n, so
        // the check does not depend on a terminator.
        EXPECT_EQ(std::string(ids.p ? ids.p : "", ids.n), c.want);
        EXPECT_EQ(first_n, c.first_n);
        EXPECT_STREQ(msg, "untouched");
        dsmpl_buf_free(&ids);
    }
    // A null root is also a success with no ids, unlike the API-info and login parsers, which fail
    // on a null document. The poisoned first_n must still become 0.
    dsmpl_buf ids{};
    size_t first_n = 99;
    char msg[64] = "untouched";
    EXPECT_EQ(dsmpl_parse_task_ids(nullptr, &ids, &first_n, msg, sizeof msg), 0);
    EXPECT_EQ(ids.n, 0u);
    EXPECT_EQ(first_n, 0u);
}

// The caller can open a JSON array first and have the ids added to it. No comma is put before the
// first id, the closing bracket is left to the caller, and first_n is the length of "t1" with its
// quotes, 4, without the bracket already there.
TEST(WireTaskIds, AppendsAfterExistingText) {
    // 35 is the exact length of the literal; it has to change with the text.
    dsmpl_doc doc(yyjson_read(R"({"tasks":[{"id":"t1"},{"id":"t2"}]})", 35, 0));
    dsmpl_buf ids{};
    ASSERT_EQ(dsmpl_buf_add(&ids, "[", 1), 0);
    size_t first_n = 0;
    char msg[64];
    EXPECT_EQ(dsmpl_parse_task_ids(yyjson_doc_get_root(doc.get()), &ids, &first_n, msg, sizeof msg),
              0);
    EXPECT_EQ(std::string(ids.p, ids.n), R"(["t1","t2")");
    EXPECT_EQ(first_n, 4u);
    dsmpl_buf_free(&ids);
}

} // namespace
