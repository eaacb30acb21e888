// Values that do not fit in 32 bits, through the exports: file sizes above
// 4 GiB, modification times past January 2038, and HTTP statuses from a
// host transport whose low 32 bits look like a success. On 32-bit targets
// `long` and `size_t` have 32 bits, so any narrowing on the way shows here.
#include <stdint.h>

#include <string>

#include "test_dialect_fixture.h"

using namespace dialect_test;

namespace {

constexpr const char *kSettings = kFlatSettings;

class WideValues : public FlatCalls {};

TEST_F(WideValues, ListedSizesAndTimes) {
    const struct {
        const char *size, *mtime;  // as the NAS writes them
        const char *want;          // the record's size and mtime_ms
    } cases[] = {
        {"4294967295", "2147483647", R"("size":4294967295,"mtime_ms":2147483647000)"},
        {"4294967296", "2147483648", R"("size":4294967296,"mtime_ms":2147483648000)"},
        {"6442450945", "4294967295", R"("size":6442450945,"mtime_ms":-1)"},  // past 2099
        {"9007199254740993", "4099999999",
         R"("size":9007199254740993,"mtime_ms":4099999999000)"},
        {"9223372036854775807", "1700000000.5",
         R"("size":9223372036854775807,"mtime_ms":1700000000500)"},
        {"-4294967296", "-2147483649", R"("size":-1,"mtime_ms":-1)"},
        // Where the number writer changes its steps: 1, 2 and 8 digits, 8
        // and 16 digits split in parts, a part with leading zeros.
        {"0", "0.0009", R"("size":0,"mtime_ms":0)"},
        {"9", "0.01", R"("size":9,"mtime_ms":10)"},
        {"99", "0.1", R"("size":99,"mtime_ms":100)"},
        {"99999999", "99999.999", R"("size":99999999,"mtime_ms":99999999)"},
        {"100000000", "100000", R"("size":100000000,"mtime_ms":100000000)"},
        {"100000007", "1000000000", R"("size":100000007,"mtime_ms":1000000000000)"},
        {"9999999999999999", "1", R"("size":9999999999999999,"mtime_ms":1000)"},
        {"10000000000000000", "2", R"("size":10000000000000000,"mtime_ms":2000)"},
        {"1000000000000000001", "3", R"("size":1000000000000000001,"mtime_ms":3000)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string body = std::string(R"({"success":true,"data":{"total":1,"files":[)") +
                                 R"({"path":"/v/big.mkv","name":"big.mkv","isdir":false,)" +
                                 R"("additional":{"size":)" + c.size + R"(,"time":{"mtime":)" +
                                 c.mtime + "}}}]}}";
        ASSERT_EQ(dsmpl_parse_items(body.c_str(), "/v", out, sizeof out), RTPLG_OK)
            << dsmpl_last_error();
        EXPECT_NE(std::string(out).find(c.want), std::string::npos) << out;
    }
}

TEST_F(WideValues, StreamOfAFileAbove4GiB) {
    const long long size = (1LL << 32) + (1LL << 31) + 1;  // 6 GiB and a byte
    const entry e{"/video/big.mkv", false, size};
    script(folder_url("/video", "big.mkv"), 200, page_body({e}, 1));
    ASSERT_EQ(dsmpl_stream_url(kSettings, R"({"path":"/video/big.mkv"})", out, sizeof out),
              RTPLG_OK)
        << dsmpl_last_error();
    EXPECT_EQ(std::string(out), "{\"url\":\"" + dl_url("/video/big.mkv") +
                                    R"(","id":"/video/big.mkv","name":"big.mkv",)"
                                    R"("size":6442450945,"range":true})");
}

// A host transport hands back a status that only a cut to 32 bits would turn
// into 200 (or 401): the answer is refused as a server failure and the
// message names the status as it came.
TEST_F(WideValues, HttpStatusBeyond32Bits) {
    static long long status;
    const quendrel_io io{
        nullptr,
        [](void *, const char *, char **body, int64_t *code, char **) {
            *body = heap_copy(info_body());
            *code = status;
            return 0;
        },
        [](void *, const char *, const char *, const char *, char **, int64_t *, char **err) {
            *err = heap_copy("no POST here");
            return 1;
        },
        nullptr};
    const struct {
        long long code;
        const char *text;
    } cases[] = {
        {(1LL << 32) + 200, "answered HTTP 4294967496"},
        {(1LL << 32) + 401, "answered HTTP 4294967697"},
        {(1LL << 31) + 200, "answered HTTP 2147483848"},
    };
    ASSERT_EQ(dsmpl_set_io(&io), RTPLG_OK);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        status = c.code;
        dsmpl_cache_clear();
        EXPECT_EQ(dsmpl_list(kSettings, "/video", out, sizeof out), RTPLG_E_NETWORK);
        EXPECT_NE(std::string(dsmpl_last_error()).find(c.text), std::string::npos)
            << dsmpl_last_error();
    }
}

}  // namespace
