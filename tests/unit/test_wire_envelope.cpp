// The answer envelope, the HTTP status map and the DSM error-code map.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "dsmpl_internal.h"

namespace {

// Known text put in a message buffer before a call, so that a call that writes nothing can be told
// from one that writes an empty string.
constexpr char kPoison[] = "untouched";

// A message buffer that starts out poisoned. Each case makes a new one, so text left by an earlier
// case cannot satisfy a later check.
struct Msg {
    char b[256];
    Msg() { snprintf(b, sizeof b, "%s", kPoison); }
    bool untouched() const { return strcmp(b, kPoison) == 0; }
};

// How an envelope call should come out. `msg` null: nothing written.
struct EnvCase {
    const char *body;
    int rc;
    // What the code output holds, which is separate from rc: a success that also carries an error
    // object gives rc 0 and 400 here, and a negative code is reported although the result is a
    // protocol error.
    int err_code;
    const char *msg;
    bool has_data; // *data non-null on success
};

constexpr char kNotObject[] = "the answer is not a JSON object";
// Also the text for an answer whose success is missing or is not the JSON value true, when it has
// no positive integer code either.
constexpr char kNoCode[] = "the answer says success:false with no error code";

// Success needs the boolean true: 1 and "true" do not count, and neither does a member spelled
// Success. The first member of a name decides, so false followed by true is a failure. A code must
// be an integer; 105.0 and "105" leave the output at 0. A failure is accepted without a success
// member as long as its code is usable. After the object a newline may follow, but other text
// makes the whole answer unreadable.
const EnvCase kEnvCases[] = {
    {R"({"success":true})", 0, 0, nullptr, false},
    {R"({"success":true,"data":{}})", 0, 0, nullptr, true},
    {R"({"success":true,"data":[1]})", 0, 0, nullptr, true},
    {R"({"success":"true","data":{}})", RTPLG_E_PROTOCOL, 0, kNoCode, false},
    {R"({"success":1})", RTPLG_E_PROTOCOL, 0, kNoCode, false},
    {R"({"success":false,"error":{"code":119}})", 119, 119, nullptr, false},
    {R"({"error":{"code":408}})", 408, 408, nullptr, false},
    {R"({"success":false,"error":{"code":105.0}})", RTPLG_E_PROTOCOL, 0, kNoCode, false},
    {R"({"success":false,"error":{"code":"105"}})", RTPLG_E_PROTOCOL, 0, kNoCode, false},
    {R"({"success":false,"error":{"code":0}})", RTPLG_E_PROTOCOL, 0, kNoCode, false},
    {R"({"success":false,"error":[{"code":119}]})", RTPLG_E_PROTOCOL, 0, kNoCode, false},
    {R"({"success":false,"error":{"code":119,"code":120}})", 119, 119, nullptr, false},
    {R"({})", RTPLG_E_PROTOCOL, 0, kNoCode, false},
    {R"({"success":true,"error":{"code":400}})", 0, 400, nullptr, false},
    {R"({"success":false,"success":true})", RTPLG_E_PROTOCOL, 0, kNoCode, false},
    {R"({"Success":true})", RTPLG_E_PROTOCOL, 0, kNoCode, false},
    // A negative code is no DSM code: it would read as a status.
    {R"({"success":false,"error":{"code":-5}})", RTPLG_E_PROTOCOL, -5, kNoCode, false},
    // Only the low 32 bits of the code count: 2^32 + 119.
    {R"({"success":false,"error":{"code":4294967415}})", 119, 119, nullptr, false},
    {R"([1,2])", RTPLG_E_PROTOCOL, 0, kNotObject, false},
    {R"("ok")", RTPLG_E_PROTOCOL, 0, kNotObject, false},
    {"", RTPLG_E_PROTOCOL, 0, kNotObject, false},
    {R"({"success":true)", RTPLG_E_PROTOCOL, 0, kNotObject, false},
    {"{\"success\":true}\n", 0, 0, nullptr, false},
    {R"({"success":true} x)", RTPLG_E_PROTOCOL, 0, kNotObject, false},
};

// The table's `rc` is the judgement of the answer itself: 0, a DSM code or
// a status. The reader returns a DSM code as the status it maps to for the
// API that answered, with that mapping's text, and the code beside it.
TEST(WireEnvelope, CasesTable) {
    // The judgement of the envelope must not depend on the API; only the mapping of a code does.
    // The cast on the last entry is needed because a bare nullptr has another type than the
    // strings, and the list's type could not be deduced.
    for (const char *api : {"SYNO.FileStation.List", "SYNO.API.Auth",
                            "SYNO.DownloadStation.Task", static_cast<const char *>(nullptr)}) {
        for (const EnvCase &c : kEnvCases) {
            SCOPED_TRACE(std::string(c.body) + " from " + (api ? api : "(null)"));
            Msg m;
            const dsmpl_doc doc(dsmpl_read(c.body, strlen(c.body)));
            // Any non-null address will do; it is compared and not followed. Success without data
            // and failure must both overwrite it with null.
            yyjson_val *data = reinterpret_cast<yyjson_val *>(&m); // poisoned outputs
            int code = 12345;
            const int rc = dsmpl_envelope(doc.get(), api, &data, &code, m.b, sizeof m.b);
            Msg want;
            // A positive rc in the table is a raw DSM code, so the expected status and text come
            // from dsmpl_map_syno for the same API. This checks that the two functions agree; the
            // mapping itself is checked by the WireSynoMap tests. For example 408 must come back
            // with the Task text for the Task API and the File Station text for FileStation.List.
            const int want_rc = c.rc > 0 ? dsmpl_map_syno(c.rc, api, want.b, sizeof want.b) : c.rc;
            EXPECT_EQ(rc, want_rc);
            EXPECT_EQ(code, c.err_code);
            // Three outcomes: the mapped text for a DSM code, the fixed text for a malformed
            // answer, or an untouched buffer on success.
            if (c.rc > 0)
                EXPECT_STREQ(m.b, want.b);
            else if (c.msg)
                EXPECT_STREQ(m.b, c.msg);
            else
                EXPECT_TRUE(m.untouched()) << m.b;
            if (rc == 0) {
                EXPECT_EQ(data != nullptr, c.has_data);
                if (data) {
                    // The same pointer, not an equal value: data points into the document, so it
                    // can be used only while the document is alive.
                    EXPECT_EQ(data, yyjson_obj_get(yyjson_doc_get_root(doc.get()), "data"));
                }
            } else {
                EXPECT_EQ(data, nullptr);
            }
        }
    }
}

// Covers the path from a failed read to the envelope: both readers give null for a null body
// despite the nonzero length, and the envelope must then reset the poisoned code and data as well
// as write its message.
TEST(WireEnvelope, NullDocumentIsNotAnObject) {
    Msg m;
    int code = 7;
    yyjson_val *data = reinterpret_cast<yyjson_val *>(1);
    EXPECT_EQ(dsmpl_read(nullptr, 10), nullptr);
    EXPECT_EQ(dsmpl_read_own(nullptr, 10), nullptr);
    EXPECT_EQ(dsmpl_envelope(nullptr, "SYNO.API.Auth", &data, &code, m.b, sizeof m.b),
              RTPLG_E_PROTOCOL);
    EXPECT_STREQ(m.b, kNotObject);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(data, nullptr);
}

// A response body need not end in a NUL, so the length alone marks its end.
TEST(WireEnvelope, ReadsExactlyLenBytesOfAnUnterminatedBody) {
    // The bytes after `len` are not part of the answer.
    const char body[] = "{\"success\":true}GARBAGE";
    Msg m;
    // The object takes exactly 16 bytes: braces 2, the quoted name 9, the colon 1 and true 4.
    const dsmpl_doc exact(dsmpl_read(body, 16));
    // With null data and code outputs the call still judges the answer; the outputs are optional.
    EXPECT_EQ(dsmpl_envelope(exact.get(), nullptr, nullptr, nullptr, m.b, sizeof m.b), 0);
    // One byte more takes in the G, which is trailing text after the object, so there is no
    // document at all.
    const dsmpl_doc more(dsmpl_read(body, 17));
    EXPECT_EQ(more.get(), nullptr);
    EXPECT_EQ(dsmpl_envelope(more.get(), nullptr, nullptr, nullptr, m.b, sizeof m.b),
              RTPLG_E_PROTOCOL);
}

// Whether the code is asked for changes nothing: a failure with a code is
// that code's status and text.
TEST(WireEnvelope, FailureCodeIsMappedWithoutTheCodeOutput) {
    const char *body = R"({"success":false,"error":{"code":119}})";
    const dsmpl_doc doc(dsmpl_read(body, strlen(body)));
    Msg m;
    // Code 119 becomes an authentication status even though nobody receives the number itself.
    EXPECT_EQ(dsmpl_envelope(doc.get(), "SYNO.API.Auth", nullptr, nullptr, m.b, sizeof m.b),
              RTPLG_E_AUTH);
    EXPECT_STREQ(m.b, "SYNO error 119 (SID not found)");
}

// The body does contain a data object, but a caller must not take it for a result: data is set to
// null while the code, 106, is still handed out. The call also accepts a null message buffer of
// size 0.
TEST(WireEnvelope, AFailureHandsOutNoData) {
    const char *body = R"({"success":false,"data":{"a":1},"error":{"code":106}})";
    const dsmpl_doc doc(dsmpl_read(body, strlen(body)));
    yyjson_val *data = reinterpret_cast<yyjson_val *>(1);
    int code = 5;
    EXPECT_EQ(dsmpl_envelope(doc.get(), nullptr, &data, &code, nullptr, 0), RTPLG_E_AUTH);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(code, 106);
}

// Eight bytes hold seven characters and the terminator, which gives "the ans". With size 0 not
// even a terminator may be written, although the pointer is valid.
TEST(WireEnvelope, MessageIsCutToTheBufferAndNeverWrittenForZero) {
    char small[8];
    // Filled without a terminator, so the comparison below depends on the one the call writes.
    memset(small, 'x', sizeof small);
    const dsmpl_doc doc(dsmpl_read("[]", 2));
    EXPECT_EQ(dsmpl_envelope(doc.get(), nullptr, nullptr, nullptr, small, sizeof small),
              RTPLG_E_PROTOCOL);
    EXPECT_STREQ(small, "the ans");
    // Refilled, because the first call has changed the buffer; the check on the first byte means
    // something only if it is x again.
    memset(small, 'x', sizeof small);
    EXPECT_EQ(dsmpl_envelope(doc.get(), nullptr, nullptr, nullptr, small, 0), RTPLG_E_PROTOCOL);
    EXPECT_EQ(small[0], 'x');
}

// The 2xx range is a success; 401 and 403 are authentication, 429 is the rate limit, and 0, 408
// and everything tried from 500 up are network errors. The other numbers are protocol errors,
// including redirects and negative values: -404 is not read as 404.
TEST(WireStatusMap, HttpStatusTable) {
    const struct {
        long long http;
        // What the caller wants a 404 or 410 to become: with -2 they give not found, with -5 a
        // protocol error. The other rows keep it at -2.
        int not_found;
        int want;
    } cases[] = {
        {200, -2, RTPLG_OK},          {204, -2, RTPLG_OK},          {299, -2, RTPLG_OK},
        {100, -2, RTPLG_E_PROTOCOL},  {199, -2, RTPLG_E_PROTOCOL},  {300, -2, RTPLG_E_PROTOCOL},
        {302, -2, RTPLG_E_PROTOCOL},  {400, -2, RTPLG_E_PROTOCOL},  {401, -2, RTPLG_E_AUTH},
        {403, -2, RTPLG_E_AUTH},      {404, -2, RTPLG_E_NOTFOUND},  {404, -5, RTPLG_E_PROTOCOL},
        {410, -2, RTPLG_E_NOTFOUND},  {410, -5, RTPLG_E_PROTOCOL},  {429, -2, RTPLG_E_RATE},
        {408, -2, RTPLG_E_NETWORK},   {0, -2, RTPLG_E_NETWORK},     {499, -2, RTPLG_E_PROTOCOL},
        {500, -2, RTPLG_E_NETWORK},   {503, -2, RTPLG_E_NETWORK},   {999, -2, RTPLG_E_NETWORK},
        {-1, -2, RTPLG_E_PROTOCOL},   {-404, -2, RTPLG_E_PROTOCOL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.http);
        EXPECT_EQ(dsmpl_map_status(c.http, c.not_found), c.want);
    }
}

// The APIs the mapping is tried with. kInfo has no meanings of its own for 400 to 410, so it
// stands for "any other API" and must answer like kList.
constexpr const char *kAuth = "SYNO.API.Auth";
constexpr const char *kTask = "SYNO.DownloadStation.Task";
constexpr const char *kList = "SYNO.FileStation.List";
constexpr const char *kInfo = "SYNO.API.Info";

// Codes 400 to 410 by API, with the texts of the API's guide. SYNO.API.Auth
// gives 400 to 410 meanings of its own (the credentials, account and address
// states a login answers with; it documents no 405), the Task API its own,
// and every other API keeps the File Station ones.
struct SynoCase {
    int code;
    // Null is allowed, for a call that does not know which API answered; it gets the File Station
    // meanings.
    const char *api;
    int status;
    // The whole message, because the two 2-step verification answers do not have the usual "SYNO
    // error" form.
    const char *msg;
};

// The same number can differ in status as well as text: 402 is a rate limit for File Station but
// an authentication error for Auth and Task, and 406 is a configuration error for Task alone.
// Auth's 405 gets the general text and not the File Station one, so its range does not fall back
// for a gap. From 411 on Auth uses the common meanings again. The last two rows differ from a real
// name in case and by a trailing space, and both get the File Station meaning.
const SynoCase kSynoByApi[] = {
    {400, kAuth, RTPLG_E_AUTH, "SYNO error 400 (No such account or incorrect password)"},
    {400, kTask, RTPLG_E_PROTOCOL, "SYNO error 400 (File upload failed)"},
    {400, kList, RTPLG_E_NOTFOUND, "SYNO error 400 (Invalid parameter of file operation)"},
    {401, kAuth, RTPLG_E_AUTH, "SYNO error 401 (Disabled account)"},
    {401, kTask, RTPLG_E_RATE, "SYNO error 401 (Max number of tasks reached)"},
    {401, kList, RTPLG_E_AUTH, "SYNO error 401 (Unknown error of file operation)"},
    {402, kAuth, RTPLG_E_AUTH, "SYNO error 402 (Permission denied)"},
    {402, kTask, RTPLG_E_AUTH, "SYNO error 402 (Destination denied)"},
    {402, kList, RTPLG_E_RATE, "SYNO error 402 (System is too busy)"},
    {402, kInfo, RTPLG_E_RATE, "SYNO error 402 (System is too busy)"},
    {402, nullptr, RTPLG_E_RATE, "SYNO error 402 (System is too busy)"},
    {403, kAuth, RTPLG_E_AUTH,
     "2FA required: SYNO.API.Auth answered 403 (2-step verification code required); give the "
     "current code as OtpCode"},
    {403, kTask, RTPLG_E_NOTFOUND, "SYNO error 403 (Destination does not exist)"},
    {403, kList, RTPLG_E_AUTH, "SYNO error 403 (Invalid user does this file operation)"},
    {404, kAuth, RTPLG_E_AUTH,
     "2FA required: SYNO.API.Auth answered 404 (Failed to authenticate 2-step verification "
     "code); give the current code as OtpCode"},
    {404, kTask, RTPLG_E_NOTFOUND, "SYNO error 404 (Invalid task id)"},
    {404, kList, RTPLG_E_AUTH, "SYNO error 404 (Invalid group does this file operation)"},
    {405, kAuth, RTPLG_E_PROTOCOL, "SYNO error 405 (Synology error)"},
    {405, kTask, RTPLG_E_PROTOCOL, "SYNO error 405 (Invalid task action)"},
    {405, kList, RTPLG_E_AUTH, "SYNO error 405 (Invalid user and group does this file operation)"},
    {406, kAuth, RTPLG_E_AUTH, "SYNO error 406 (2-step verification must be set up for this account)"},
    {406, kTask, RTPLG_E_CONFIG, "SYNO error 406 (No default destination)"},
    {406, kList, RTPLG_E_AUTH,
     "SYNO error 406 (Can't get user/group information from the account server)"},
    {407, kAuth, RTPLG_E_RATE, "SYNO error 407 (Blocked IP source)"},
    {407, kTask, RTPLG_E_PROTOCOL, "SYNO error 407 (Set destination failed)"},
    {407, kList, RTPLG_E_AUTH, "SYNO error 407 (Operation not permitted)"},
    {408, kAuth, RTPLG_E_AUTH, "SYNO error 408 (Expired password cannot be changed)"},
    {408, kTask, RTPLG_E_NOTFOUND, "SYNO error 408 (File does not exist)"},
    {408, kList, RTPLG_E_NOTFOUND, "SYNO error 408 (No such file or directory)"},
    {408, nullptr, RTPLG_E_NOTFOUND, "SYNO error 408 (No such file or directory)"},
    {408, kInfo, RTPLG_E_NOTFOUND, "SYNO error 408 (No such file or directory)"},
    {409, kAuth, RTPLG_E_AUTH, "SYNO error 409 (Password expired)"},
    {409, kTask, RTPLG_E_PROTOCOL, "SYNO error 409 (Non-supported file system)"},
    {409, kList, RTPLG_E_PROTOCOL, "SYNO error 409 (Non-supported file system)"},
    {409, nullptr, RTPLG_E_PROTOCOL, "SYNO error 409 (Non-supported file system)"},
    {410, kAuth, RTPLG_E_AUTH, "SYNO error 410 (Password must be changed)"},
    {410, kTask, RTPLG_E_PROTOCOL,
     "SYNO error 410 (Failed to connect internet-based file system (e.g., CIFS))"},
    {410, kList, RTPLG_E_PROTOCOL,
     "SYNO error 410 (Failed to connect internet-based file system (e.g., CIFS))"},
    {410, kInfo, RTPLG_E_PROTOCOL,
     "SYNO error 410 (Failed to connect internet-based file system (e.g., CIFS))"},
    {411, kAuth, RTPLG_E_PROTOCOL, "SYNO error 411 (Read-only file system)"},
    // The API name is matched exactly.
    {401, "syno.downloadstation.task", RTPLG_E_AUTH, "SYNO error 401 (Unknown error of file operation)"},
    {403, "SYNO.API.Auth ", RTPLG_E_AUTH, "SYNO error 403 (Invalid user does this file operation)"},
};

// Checks status and text together, since callers act on the first and show the second.
TEST(WireSynoMap, CodesThatDependOnTheApi) {
    for (const SynoCase &c : kSynoByApi) {
        SCOPED_TRACE(std::to_string(c.code) + " " + (c.api ? c.api : "(null)"));
        Msg m;
        EXPECT_EQ(dsmpl_map_syno(c.code, c.api, m.b, sizeof m.b), c.status);
        EXPECT_STREQ(m.b, c.msg);
    }
}

// Codes whose status and text are the same for every API.
const struct {
    // The rows from -7 on are codes without a meaning of their own. They lie beside or between the
    // known ones, such as 99 below 100 and 422 above 421, and must give the general text with a
    // protocol status.
    int code;
    int status;
    // Only the words inside the parentheses. The test adds the rest, so the row for 119 expects
    // "SYNO error 119 (SID not found)".
    const char *text;
} kSynoCommon[] = {
    {100, RTPLG_E_PROTOCOL, "Unknown error"},
    {101, RTPLG_E_PROTOCOL, "No parameter of API, method or version"},
    {102, RTPLG_E_PROTOCOL, "The requested API does not exist"},
    {103, RTPLG_E_PROTOCOL, "The requested method does not exist"},
    {104, RTPLG_E_PROTOCOL, "The requested version does not support the functionality"},
    {105, RTPLG_E_AUTH, "The logged in session does not have permission"},
    {106, RTPLG_E_AUTH, "Session timeout"},
    {107, RTPLG_E_AUTH, "Session interrupted by duplicate login"},
    {108, RTPLG_E_PROTOCOL, "Failed to upload the file"},
    {109, RTPLG_E_PROTOCOL, "network unstable or system busy"},
    {110, RTPLG_E_PROTOCOL, "network unstable or system busy"},
    {111, RTPLG_E_PROTOCOL, "network unstable or system busy"},
    {114, RTPLG_E_PROTOCOL, "Lost parameters for this API"},
    {117, RTPLG_E_NETWORK, "network unstable or system busy"}, // worth a retry
    {118, RTPLG_E_PROTOCOL, "network unstable or system busy"},
    {119, RTPLG_E_AUTH, "SID not found"},
    {150, RTPLG_E_AUTH, "request source IP does not match the login IP"},
    {160, RTPLG_E_AUTH, "insufficient application privilege"},
    {411, RTPLG_E_PROTOCOL, "Read-only file system"},
    {412, RTPLG_E_PROTOCOL, "Filename too long in the non-encrypted file system"},
    {413, RTPLG_E_PROTOCOL, "Filename too long in the encrypted file system"},
    {414, RTPLG_E_PROTOCOL, "File already exists"},
    {415, RTPLG_E_PROTOCOL, "Disk quota exceeded"},
    {416, RTPLG_E_PROTOCOL, "No space left on device"},
    {417, RTPLG_E_PROTOCOL, "Input/output error"},
    {418, RTPLG_E_PROTOCOL, "Illegal name or path"},
    {419, RTPLG_E_PROTOCOL, "Illegal file name"},
    {420, RTPLG_E_PROTOCOL, "Illegal file name on FAT file system"},
    {421, RTPLG_E_PROTOCOL, "Device or resource busy"},
    {599, RTPLG_E_NOTFOUND, "No such task of the file operation"},
    // Without its `errors` (dsmpl_envelope reads them), 1100 is its text alone.
    {1100, RTPLG_E_PROTOCOL, "Failed to create a folder"},
    {-7, RTPLG_E_PROTOCOL, "Synology error"},
    {0, RTPLG_E_PROTOCOL, "Synology error"},
    {99, RTPLG_E_PROTOCOL, "Synology error"},
    {112, RTPLG_E_PROTOCOL, "Synology error"},
    {116, RTPLG_E_PROTOCOL, "Synology error"},
    {120, RTPLG_E_PROTOCOL, "Synology error"},
    {151, RTPLG_E_PROTOCOL, "Synology error"},
    {161, RTPLG_E_PROTOCOL, "Synology error"},
    {399, RTPLG_E_PROTOCOL, "Synology error"},
    {422, RTPLG_E_PROTOCOL, "Synology error"},
    {598, RTPLG_E_PROTOCOL, "Synology error"},
    {600, RTPLG_E_PROTOCOL, "Synology error"},
    {1101, RTPLG_E_PROTOCOL, "Synology error"},
};

// Runs each common row against the APIs with codes of their own, the ones without, and null, so a
// code added to one API's range by mistake shows up here.
TEST(WireSynoMap, CodesWithOneMeaningForEveryApi) {
    for (const char *api : {kAuth, kTask, kList, kInfo, static_cast<const char *>(nullptr)}) {
        for (const auto &c : kSynoCommon) {
            SCOPED_TRACE(std::to_string(c.code) + " " + (api ? api : "(null)"));
            Msg m;
            EXPECT_EQ(dsmpl_map_syno(c.code, api, m.b, sizeof m.b), c.status);
            EXPECT_EQ(std::string(m.b), "SYNO error " + std::to_string(c.code) + " (" + c.text + ")");
        }
    }
}

// What a code says about the session and the login, beside its status:
// 106, 107, 119 and 150 (the session is bound to another address) end a
// session for every API, 105 only the id a call started with; the login
// refusals are SYNO.API.Auth's codes that refuse the credentials themselves
// (403 asks for a code, 405 is a failure); 1100 names its cause.
TEST(WireSynoMap, SessionAndLoginColumns) {
    // The code alone proves that the session has ended, whichever id the call used.
    constexpr unsigned gone = DSMPL_CODE_SESSION_GONE;
    // Code 105 can also mean that a valid session lacks a permission, so it carries the second
    // flag too, which limits the conclusion to the id a call started with.
    constexpr unsigned first = DSMPL_CODE_SESSION_GONE | DSMPL_CODE_GONE_IF_FIRST;
    constexpr unsigned refused = DSMPL_CODE_LOGIN_REFUSED;
    constexpr unsigned inner = DSMPL_CODE_INNER;
    const struct {
        int code;
        // The list column also serves kInfo and a null API, which must have the same flags as File
        // Station.
        unsigned auth, list, task; // the flags for SYNO.API.Auth, FileStation.List, the Task API
    } cases[] = {
        {100, 0, 0, 0},       {104, 0, 0, 0},       {105, first, first, first},
        {106, gone, gone, gone}, {107, gone, gone, gone}, {108, 0, 0, 0},
        {114, 0, 0, 0},       {117, 0, 0, 0},
        {119, gone, gone, gone}, {120, 0, 0, 0},       {150, gone, gone, gone},
        {160, 0, 0, 0},       {1100, inner, inner, inner}, {400, refused, 0, 0},
        {401, refused, 0, 0}, {402, refused, 0, 0}, {403, 0, 0, 0},
        {404, refused, 0, 0}, {405, 0, 0, 0},       {406, refused, 0, 0},
        {407, refused, 0, 0}, {408, refused, 0, 0}, {409, refused, 0, 0},
        {410, refused, 0, 0}, {411, 0, 0, 0},       {599, 0, 0, 0},
        {0, 0, 0, 0},         {-106, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // The whole value is compared, not single bits, so an extra flag fails as much as a
        // missing one. Code 160 shows why flags and status are separate: it is an authentication
        // error but has no flag, so it does not count as a lost session. The row for -106 shows
        // that a negative code is not taken for its positive twin.
        EXPECT_EQ(dsmpl_code_flags(c.code, kAuth), c.auth);
        EXPECT_EQ(dsmpl_code_flags(c.code, kList), c.list);
        EXPECT_EQ(dsmpl_code_flags(c.code, kInfo), c.list);
        EXPECT_EQ(dsmpl_code_flags(c.code, nullptr), c.list);
        EXPECT_EQ(dsmpl_code_flags(c.code, kTask), c.task);
    }
}

// A code whose answer names its cause in `errors` (1100): the first inner
// code and its text for the same API; the status stays the outer code's.
TEST(WireSynoMap, InnerCodeOfAnErrorsArray) {
    // The first entry of errors is used and later ones are ignored. Its text is looked up for the
    // same API: 408 reads "No such file or directory" for FileStation.List but "File does not
    // exist" for the Task API. An unknown inner code such as 9999 is still named, with the general
    // text. A negative or string code, an entry that is no object, or errors that is no array
    // leaves the outer text alone.
    const struct {
        const char *body;
        const char *api;
        const char *msg;
    } cases[] = {
        {R"({"success":false,"error":{"code":1100,"errors":[{"code":418,"path":"/v/:"}]}})", kList,
         "SYNO error 1100 (Failed to create a folder; inner error 418: Illegal name or path)"},
        {R"({"success":false,"error":{"code":1100,"errors":[{"code":408},{"code":414}]}})", kList,
         "SYNO error 1100 (Failed to create a folder; inner error 408: No such file or directory)"},
        {R"({"success":false,"error":{"code":1100,"errors":[{"code":408}]}})", kTask,
         "SYNO error 1100 (Failed to create a folder; inner error 408: File does not exist)"},
        {R"({"success":false,"error":{"code":1100,"errors":[{"code":9999}]}})", kList,
         "SYNO error 1100 (Failed to create a folder; inner error 9999: Synology error)"},
        // No usable inner code: the text alone.
        {R"({"success":false,"error":{"code":1100}})", kList, "SYNO error 1100 (Failed to create a folder)"},
        {R"({"success":false,"error":{"code":1100,"errors":[]}})", kList,
         "SYNO error 1100 (Failed to create a folder)"},
        {R"({"success":false,"error":{"code":1100,"errors":[{"code":-3}]}})", kList,
         "SYNO error 1100 (Failed to create a folder)"},
        {R"({"success":false,"error":{"code":1100,"errors":[{"code":"418"}]}})", kList,
         "SYNO error 1100 (Failed to create a folder)"},
        {R"({"success":false,"error":{"code":1100,"errors":[418]}})", kList,
         "SYNO error 1100 (Failed to create a folder)"},
        {R"({"success":false,"error":{"code":1100,"errors":{"code":418}}})", kList,
         "SYNO error 1100 (Failed to create a folder)"},
        // Only a code whose row says so names its cause.
        {R"({"error":{"code":120,"errors":{"name":"list_id","reason":"required"}},"success":false})",
         kTask, "SYNO error 120 (Synology error)"},
        {R"({"success":false,"error":{"code":408,"errors":[{"code":418}]}})", kList,
         "SYNO error 408 (No such file or directory)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        const dsmpl_doc doc(dsmpl_read(c.body, strlen(c.body)));
        Msg m;
        int code = 0;
        const int rc = dsmpl_envelope(doc.get(), c.api, nullptr, &code, m.b, sizeof m.b);
        // The status must be that of the outer code. With inner 408 the result stays the protocol
        // error of 1100 and does not become not found. The null buffer asks the mapper for the
        // status without a text.
        EXPECT_EQ(rc, dsmpl_map_syno(code, c.api, nullptr, 0));
        EXPECT_STREQ(m.b, c.msg);
    }
}

// A short buffer affects the text alone; the status is the same as with a full one, even at size
// 0.
TEST(WireSynoMap, MessageIsCutToTheBuffer) {
    // Twelve bytes hold the eleven characters of "SYNO error " and the terminator, so the cut
    // falls just before the number.
    char small[12];
    EXPECT_EQ(dsmpl_map_syno(119, kAuth, small, sizeof small), RTPLG_E_AUTH);
    EXPECT_STREQ(small, "SYNO error ");
    small[0] = 'x';
    EXPECT_EQ(dsmpl_map_syno(119, kAuth, small, 0), RTPLG_E_AUTH);
    EXPECT_EQ(small[0], 'x');
}

} // namespace

namespace {

// An answer to a known request: one that is no JSON object names the API and
// the request, its secrets masked; any other is judged as dsmpl_envelope does.
TEST(WireEnvelope, AnswerThatIsNoObjectNamesTheApiAndTheMaskedUrl) {
    // The value of passwd is what must not appear in a message. It stands between two other
    // parameters, so the test shows where the masking starts and stops.
    const char *url = "http://nas:5000/webapi/auth.cgi?api=SYNO.API.Auth&passwd=Se-cret-9&format=sid";
    // Only the value is replaced. The parameter's name and the ones around it stay, so the message
    // still tells which request failed.
    const char *masked = "http://nas:5000/webapi/auth.cgi?api=SYNO.API.Auth&passwd=***&format=sid";
    const struct {
        const char *body;
        int rc;
        // "not an object" is a marker, not the literal text: the expected message for those rows
        // is put together in the loop from the API and the masked URL. Null means that nothing is
        // written.
        const char *msg;
    } cases[] = {
        {"<html><body>Sorry</body></html>", RTPLG_E_PROTOCOL, "not an object"},
        {"[1]", RTPLG_E_PROTOCOL, "not an object"},
        {"", RTPLG_E_PROTOCOL, "not an object"},
        {R"({"success":true,"data":{}})", RTPLG_OK, nullptr},
        {R"({"success":false,"error":{"code":400}})", RTPLG_E_AUTH,
         "SYNO error 400 (No such account or incorrect password)"},
        {R"({"success":false})", RTPLG_E_PROTOCOL, kNoCode},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        const dsmpl_doc doc(dsmpl_read(c.body, strlen(c.body)));
        Msg m;
        int code = 7;
        yyjson_val *data = reinterpret_cast<yyjson_val *>(&m);
        // Both outputs are poisoned beforehand, so the checks below also show that the call sets
        // them itself.
        EXPECT_EQ(dsmpl_envelope_at(doc.get(), kAuth, url, &data, &code, m.b, sizeof m.b), c.rc);
        if (c.rc == RTPLG_OK) {
            EXPECT_TRUE(m.untouched()) << m.b;
            EXPECT_NE(data, nullptr);
        } else {
            EXPECT_EQ(data, nullptr);
        }
        // The URL appears only when the body is no object, as with an HTML page from a proxy. A
        // readable envelope keeps the plain message, so the row with success:false and no code
        // expects kNoCode without a URL.
        if (c.msg && strcmp(c.msg, "not an object") == 0) {
            EXPECT_EQ(std::string(m.b),
                      std::string("SYNO.API.Auth ") + masked + ": the answer is not a JSON object");
            // The poisoned 7 must be gone: no code could be read from such a body.
            EXPECT_EQ(code, 0);
        } else if (c.msg) {
            EXPECT_STREQ(m.b, c.msg);
        }
    }
}

// The message of a non-2xx answer: the step, the masked URL and the status,
// then a hint where the answer says what went wrong with the address (a
// redirect of plain HTTP; nginx's page for plain HTTP sent to an HTTPS port,
// on any port), else the body's first line.
TEST(WireHttpFailure, MessagesAndHints) {
    // The two hints begin with a semicolon because they directly follow the status number; a line
    // taken from the body follows a colon instead.
    constexpr char kRedirect[] =
        "; the NAS redirects to HTTPS: use https:// and its HTTPS port (5001 by default)";
    constexpr char kPlain[] = "; plain HTTP was sent to the HTTPS port: use https:// with this port";
    // The title line is what tells this page from another 400. Its line ends are CR LF, so taking
    // the first line must also drop the CR: the rows that fall back to the body expect just
    // "<html>".
    constexpr char kNginx400[] =
        "<html>\r\n<head><title>400 The plain HTTP request was sent to HTTPS port</title></head>\r\n"
        "<body>\r\n<center><h1>400 Bad Request</h1></center>\r\n</body>\r\n</html>\r\n";
    constexpr char kMoved[] =
        "<html>\r\n<head><title>301 Moved Permanently</title></head>\r\n</html>\r\n";
    // Named strings and not temporaries, because the rows hold references to them.
    const std::string http = "http://nas:5000/webapi/query.cgi?api=SYNO.API.Info";
    const std::string https = "https://nas:5001/webapi/query.cgi?api=SYNO.API.Info";
    // A port that is neither of the usual two, to show that the hint for plain HTTP does not
    // depend on the port number.
    const std::string odd = "http://nas:8443/webapi/query.cgi?api=SYNO.API.Info";
    const struct {
        const std::string &url;
        long long code;
        // Null is a response without a body, which differs from an empty one in the pointer that
        // is passed on; both must give the same message.
        const char *body;
        // Empty when there is neither a hint nor a first line to show, as for a 404 with an empty
        // body.
        std::string tail; // what follows "answered HTTP <code>"
    } cases[] = {
        {http, 301, kMoved, kRedirect},
        {http, 302, "", kRedirect},
        {http, 302, nullptr, kRedirect},
        // Over HTTPS a redirect is no "use HTTPS": the body's first line.
        {https, 301, kMoved, ": <html>"},
        {http, 307, kMoved, ": <html>"},
        {http, 400, kNginx400, kPlain},
        {odd, 400, kNginx400, kPlain},
        {https, 400, kNginx400, kPlain},
        // Recognised by its text on the 400 page only.
        {http, 400, "<html>\r\nBad Request\r\n</html>", ": <html>"},
        {http, 500, kNginx400, ": <html>"},
        {http, 500, "Internal error\nmore", ": Internal error"},
        {http, 404, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url + " " + std::to_string(c.code));
        // A local copy that stays alive during the call, since the response struct only points at
        // the bytes. A null body becomes an empty string here, which gives the size 0 that goes
        // with the null pointer below.
        std::string body = c.body ? c.body : "";
        dsmpl_resp r{c.code, c.body ? body.data() : nullptr, body.size()};
        Msg m;
        dsmpl_say_http_failure("api info", c.url.c_str(), &r, m.b, sizeof m.b);
        // Compares the full message, so order and punctuation count too. A 500 with two lines of
        // body must end in "answered HTTP 500: Internal error", without the second line. These
        // URLs hold no secret, so masking leaves them as they are.
        EXPECT_EQ(std::string(m.b),
                  "api info: " + c.url + " answered HTTP " + std::to_string(c.code) + c.tail);
    }
}

} // namespace
