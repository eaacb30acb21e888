// Fuzz target: the answer envelope, the error mapping, and the API-info,
// login and task-id readers, on one read of the answer.
//
// Input: one flag byte (bits 0-1 choose the API name for the error mapping),
// then the answer body. The body is handed over in a heap block of exactly
// its length, without a terminator, so a reader that looks past the length
// is caught by AddressSanitizer.
#include "fuzz_common.h"

#include "dsmpl_internal.h"

namespace {

const char *const k_apis[4] = {"SYNO.API.Auth", "SYNO.DownloadStation.Task",
                               "SYNO.FileStation.List", nullptr};

bool sid_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           c == ',' || c == '-' || c == '.' || c == ':' || c == '_';
}

void check_mapped(int code, const char *api) {
    char msg[256];
    memset(msg, 'P', sizeof msg);
    msg[sizeof msg - 1] = 0;
    int st = dsmpl_map_syno(code, api, msg, sizeof msg);
    FZ_CHECK(fz::known_status(st) && st != RTPLG_OK, "map_syno(%d) gives %d", code, st);
    FZ_CHECK(strnlen(msg, sizeof msg) < sizeof msg, "message not terminated");
    // Every code has a text.
    FZ_CHECK(strncmp(msg, "SYNO error ", 11) == 0 ||
                 strncmp(msg, "2FA required: SYNO.API.Auth answered ", 37) == 0,
             "map_syno message: %s", msg);
    // A small buffer gets a cut, terminated message; capacity 0 is left alone.
    char tiny[5] = {'T', 'T', 'T', 'T', 'T'};
    int st2 = dsmpl_map_syno(code, api, tiny, 0);
    FZ_CHECK(st2 == st && tiny[0] == 'T', "capacity 0 written or status differs");
    st2 = dsmpl_map_syno(code, api, tiny, 4);
    FZ_CHECK(st2 == st && (tiny[0] == 'T' || strnlen(tiny, 4) < 4), "cut message not terminated");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const char *api = k_apis[data[0] & 3];
    size_t len = size - 1;
    char *body = (char *)malloc(len ? len : 1);
    FZ_CHECK(body, "no memory");
    if (len) memcpy(body, data + 1, len);
    else body[0] = 0; // never read: the answer has no bytes
    bool utf8 = fz::utf8_valid(std::string_view(body, len));

    // The envelope, on the answer read once as a copy and once in place.
    dsmpl_doc owned(dsmpl_read(body, len));
    char *padded = (char *)malloc(len + 1 + YYJSON_PADDING_SIZE);
    FZ_CHECK(padded, "no memory");
    if (len) memcpy(padded, body, len);
    memset(padded + len, 0, 1 + YYJSON_PADDING_SIZE);
    dsmpl_doc in_place(dsmpl_read_own(padded, len));
    FZ_CHECK(!owned == !in_place, "the two reads disagree");
    yyjson_val *dv = (yyjson_val *)0x1;
    int err = -12345;
    char msg[256];
    memset(msg, 'P', sizeof msg);
    msg[sizeof msg - 1] = 0;
    int rc = dsmpl_envelope(owned.get(), api, &dv, &err, msg, sizeof msg);
    if (rc == 0) {
        FZ_CHECK(owned != nullptr, "success without a document");
    } else if (err > 0) {
        // A failure with a DSM code: that code's status and text for the API.
        char want[256];
        memset(want, 'P', sizeof want);
        want[sizeof want - 1] = 0;
        // A code that names its cause may add it before the closing parenthesis.
        const int st = dsmpl_map_syno(err, api, want, sizeof want);
        const size_t wn = strlen(want);
        const bool same = strcmp(msg, want) == 0 ||
                          ((dsmpl_code_flags(err, api) & DSMPL_CODE_INNER) && wn > 0 &&
                           strncmp(msg, want, wn - 1) == 0 &&
                           strncmp(msg + wn - 1, "; inner error ", 14) == 0);
        FZ_CHECK(rc == st && same && !dv, "failure envelope: err %d rc %d", err, rc);
        check_mapped(err, api);
    } else {
        FZ_CHECK(rc == RTPLG_E_PROTOCOL && !dv, "envelope status %d", rc);
        FZ_CHECK(strcmp(msg, "the answer is not a JSON object") == 0 ||
                     strcmp(msg, "the answer says success:false with no error code") == 0,
                 "envelope message: %s", msg);
        FZ_CHECK(utf8 || strcmp(msg, "the answer is not a JSON object") == 0,
                 "invalid UTF-8 accepted as JSON");
    }
    // The same answer without the optional outputs, and read in place.
    char msg2[256];
    int rc2 = dsmpl_envelope(owned.get(), api, nullptr, nullptr, msg2, sizeof msg2);
    FZ_CHECK(rc2 == rc, "envelope without outputs: %d vs %d", rc2, rc);
    int err2 = -1;
    rc2 = dsmpl_envelope(in_place.get(), api, nullptr, &err2, msg2, sizeof msg2);
    FZ_CHECK(rc2 == rc && err2 == err, "envelope read in place: %d vs %d", rc2, rc);

    // Task ids, from the data member of a success envelope.
    if (rc == 0) {
        dsmpl_buf ids{};
        size_t first_n = 99;
        int t = dsmpl_parse_task_ids(dv, &ids, &first_n, msg, sizeof msg);
        if (t == 0 && ids.n > 0) {
            std::string arr = "[" + std::string(ids.p, ids.n) + "]";
            fz::doc a(arr);
            FZ_CHECK(a.root() && yyjson_is_arr(a.root()) && yyjson_arr_size(a.root()) >= 1,
                     "task id list is not a JSON list of strings: %s", arr.c_str());
            size_t i, max;
            yyjson_val *v;
            yyjson_arr_foreach(a.root(), i, max, v) {
                FZ_CHECK(yyjson_is_str(v) && yyjson_get_len(v) > 0, "task id not a string");
            }
            // The first literal alone reads as the first string.
            fz::doc f(std::string(ids.p, first_n < ids.n ? first_n : ids.n));
            FZ_CHECK(first_n > 0 && first_n <= ids.n && f.root() && yyjson_is_str(f.root()) &&
                         strcmp(yyjson_get_str(f.root()),
                                yyjson_get_str(yyjson_arr_get_first(a.root()))) == 0,
                     "first id length %zu of %s", first_n, arr.c_str());
        } else if (t == 0) {
            FZ_CHECK(first_n == 0, "first id length %zu without ids", first_n);
        } else {
            FZ_CHECK(t == RTPLG_E_PROTOCOL && strcmp(msg, "out of memory") == 0,
                     "task ids %d: %s", t, msg);
        }
        dsmpl_buf_free(&ids);
    }

    // API info.
    dsmpl_apis a;
    memset(&a, 0x33, sizeof a);
    rc = dsmpl_parse_apis(owned.get(), &a, msg, sizeof msg);
    if (rc == 0) {
        // Auth and FileStation.List are required; the two optional APIs
        // read as a null path and version 0 when the server lacks them.
        FZ_CHECK(a.auth_path && *a.auth_path && a.fs_list_path && *a.fs_list_path,
                 "api paths missing after success");
        FZ_CHECK(!a.fs_dl_path || *a.fs_dl_path, "empty download path");
        FZ_CHECK(a.fs_dl_path || a.fs_dl_max == 0, "download version without a path");
        FZ_CHECK(!a.task_path || *a.task_path, "empty task path");
        FZ_CHECK(a.task_path || a.task_max == 0, "task version without a path");
    } else {
        FZ_CHECK(rc == RTPLG_E_PROTOCOL, "api info status %d", rc);
        FZ_CHECK(!a.auth_path && !a.fs_list_path && !a.fs_dl_path && !a.task_path &&
                     !a.auth_max && !a.fs_list_max && !a.fs_dl_max && !a.task_max,
                 "api info left fields after a failure");
        FZ_CHECK(strcmp(msg, "the api-info answer is not a JSON object") == 0 ||
                     strcmp(msg, "the api-info answer has no SYNO.API.Auth / FileStation.List / "
                                 "DownloadStation.Task") == 0,
                 "api info message: %s", msg);
    }
    dsmpl_apis_free(&a);
    dsmpl_apis_free(&a);

    // Login.
    char *sid = (char *)0x1;
    char *token = (char *)0x1;
    rc = dsmpl_parse_login(owned.get(), &sid, &token, msg, sizeof msg);
    if (rc == 0) {
        FZ_CHECK(sid, "no sid after success");
        FZ_CHECK(!token || (*token && strlen(token) <= 1024), "device token");
        free(token);
        size_t n = strlen(sid);
        FZ_CHECK(n >= 1 && n <= 256, "sid of %zu bytes", n);
        for (size_t i = 0; i < n; i++) FZ_CHECK(sid_char((unsigned char)sid[i]), "sid byte");
        free(sid);
    } else {
        FZ_CHECK(rc == RTPLG_E_PROTOCOL && sid == nullptr && token == nullptr, "login status %d",
                 rc);
        static const char *const lm[] = {
            "the login answer is not a JSON object", "the login answer is not a success envelope",
            "the login answer has no sid", "the login returned a malformed sid",
            "the login returned an oversized sid"};
        bool known = false;
        for (const char *m : lm) known |= strcmp(msg, m) == 0;
        FZ_CHECK(known, "login message: %s", msg);
    }

    // HTTP status mapping for a code taken from the input.
    unsigned long long u = 0;
    for (size_t i = 0; i < len && i < 8; i++) u = (u << 8) | (unsigned char)body[i];
    long long code = (long long)u;
    for (long long c : {code, code & 0x3FF, (long long)(0 - u)}) {
        int st = dsmpl_map_status(c, RTPLG_E_NOTFOUND);
        FZ_CHECK(fz::known_status(st) && st != RTPLG_E_BUFFER, "map_status(%lld) = %d", c, st);
        FZ_CHECK((st == RTPLG_OK) == (c >= 200 && c <= 299), "map_status(%lld) = %d", c, st);
    }
    check_mapped((int)code, api);
    in_place.reset();
    free(padded);
    free(body);
    return 0;
}
