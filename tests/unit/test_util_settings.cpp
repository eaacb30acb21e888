// Settings documents and base-URL normalisation.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "dsmpl_internal.h"

namespace {

struct parsed {
    int rc;
    std::string msg;
    dsmpl_cfg c;
};

// Parses with a poisoned message buffer; the caller frees `c`.
parsed parse(const char *json, int creds = 0) {
    parsed p{};
    char msg[768];
    memset(msg, '#', sizeof msg);
    msg[sizeof msg - 1] = '\0';
    p.rc = dsmpl_cfg_parse(json, creds, &p.c, msg, sizeof msg);
    p.msg = msg;
    return p;
}

std::string or_null(const char *s) { return s ? s : "(null)"; }

TEST(UtilSettings, Addresses) {
    const struct {
        const char *json;
        const char *base;
        const char *webapi;
    } cases[] = {
        {R"({"FullUrl":"  HTTPS://NAS:5001/  "})", "https://NAS:5001", "https://NAS:5001/webapi"},
        {R"({"FullUrl":"   ","URL":"nas"})", "http://nas", "http://nas/webapi"},
        {R"({"FullUrl":"nas1","URL":"nas2"})", "http://nas1", "http://nas1/webapi"},
        {R"({"FullUrl":null,"URL":"nas2"})", "http://nas2", "http://nas2/webapi"},
        {R"({"FullUrl":"a","FullUrl":"b"})", "http://a", "http://a/webapi"},
        {R"({"FullUrl":"nas","Host":"h","Port":"bad","UseHttps":true})", "http://nas",
         "http://nas/webapi"},
        {R"({"Host":"nas","Port":5001,"UseHttps":true})", "https://nas:5001",
         "https://nas:5001/webapi"},
        {R"({"Host":"nas"})", "http://nas:5000", "http://nas:5000/webapi"},
        {R"({"Host":"nas:5001"})", "http://nas:5000", "http://nas:5000/webapi"},
        // Where a default port is added, it is the scheme's: 5000 for http,
        // 5001 for https (a scheme typed in the host counts like UseHttps).
        {R"({"Host":"https://nas","UseHttps":false})", "https://nas:5001",
         "https://nas:5001/webapi"},
        {R"({"Host":"nas","UseHttps":true})", "https://nas:5001", "https://nas:5001/webapi"},
        {R"({"Host":"https://nas"})", "https://nas:5001", "https://nas:5001/webapi"},
        {R"({"Host":"HTTPS://nas:5000/dsm"})", "https://nas:5001/dsm",
         "https://nas:5001/dsm/webapi"},
        {R"({"Host":"http://nas","UseHttps":true})", "http://nas:5000", "http://nas:5000/webapi"},
        {R"({"Host":"nas:5000","UseHttps":true})", "https://nas:5001", "https://nas:5001/webapi"},
        {R"({"Host":"[fe80::1]","UseHttps":"yes"})", "https://[fe80::1]:5001",
         "https://[fe80::1]:5001/webapi"},
        {R"({"Host":"nas","Port":5000,"UseHttps":true})", "https://nas:5000",
         "https://nas:5000/webapi"},
        {R"({"Host":"nas","Port":5001.0,"UseHttps":true})", "https://nas:5001",
         "https://nas:5001/webapi"},
        {R"({"FullUrl":"https://nas"})", "https://nas", "https://nas/webapi"},
        {R"({"FullUrl":"https://nas","Host":"h","UseHttps":true})", "https://nas",
         "https://nas/webapi"},
        {R"({"Host":"[fe80::1]"})", "http://[fe80::1]:5000", "http://[fe80::1]:5000/webapi"},
        {R"({"Host":"[fe80::1]:81","Port":82})", "http://[fe80::1]:82",
         "http://[fe80::1]:82/webapi"},
        {R"({"Host":"nas","Port":"05001"})", "http://nas:05001", "http://nas:05001/webapi"},
        {R"({"Host":"nas","Port":" 81 "})", "http://nas:81", "http://nas:81/webapi"},
        {R"({"Host":"nas","Port":5001.0})", "http://nas:5000", "http://nas:5000/webapi"},
        {R"({"Host":"nas","Port":null})", "http://nas:5000", "http://nas:5000/webapi"},
        {R"({"Host":"nas","Port":" ","ServerPort":"81"})", "http://nas:81", "http://nas:81/webapi"},
        {R"({"Host":"nas","ServerPort":65535})", "http://nas:65535", "http://nas:65535/webapi"},
        {R"({"ServerUrl":"a"})", "http://a:5000", "http://a:5000/webapi"},
        {R"({"Host":" ","ServerUrl":"","HostName":"c"})", "http://c:5000", "http://c:5000/webapi"},
        {R"({"Host":"u:p@nas/dsm/"})", "http://nas:5000/dsm", "http://nas:5000/dsm/webapi"},
        {R"({"Host":"nas:7/x","Port":8})", "http://nas:8/x", "http://nas:8/x/webapi"},
        {R"({"FullUrl":"http://nas:5000/webapi"})", "http://nas:5000/webapi",
         "http://nas:5000/webapi"},
        {R"({"FullUrl":"http://nas/webapi/"})", "http://nas/webapi", "http://nas/webapi"},
        {R"({"FullUrl":"http://nas:5000/dsm"})", "http://nas:5000/dsm",
         "http://nas:5000/dsm/webapi"},
        {R"({"FullUrl":"http://nas:5000/WEBAPI"})", "http://nas:5000/WEBAPI",
         "http://nas:5000/WEBAPI/webapi"},
        {R"({"FullUrl":"http://nas/xwebapi"})", "http://nas/xwebapi", "http://nas/xwebapi/webapi"},
        {R"({"FullUrl":5})", "http://5", "http://5/webapi"},
        {R"({"RuntimeType":"SYNOLOGY","FullUrl":"nas"})", "http://nas", "http://nas/webapi"},
        {R"({"RuntimeType":"","FullUrl":"nas"})", "http://nas", "http://nas/webapi"},
        {R"({"RuntimeType":null,"FullUrl":"nas"})", "http://nas", "http://nas/webapi"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        parsed p = parse(c.json);
        EXPECT_EQ(p.rc, RTPLG_OK) << p.msg;
        EXPECT_EQ(or_null(p.c.base), c.base);
        EXPECT_EQ(or_null(p.c.webapi), c.webapi);
        dsmpl_cfg_free(&p.c);
    }
}

TEST(UtilSettings, UseHttpsFlag) {
    const struct {
        const char *value; // JSON text
        bool https;
    } cases[] = {
        {"true", true},    {"1", true},         {"\"1\"", true},   {"\"True\"", true},
        {"\"YES\"", true}, {"\"on\"", true},    {"\"yes please\"", true},
        {"\"onward\"", true},
        {"false", false},  {"0", false},        {"\"0\"", false},  {"\"false\"", false},
        {"\"off\"", false}, {"\"no\"", false},  {"2", false},      {"\"\"", false},
        {"null", false},   {"\" true\"", false}, {"1.0", false},   {"\"11\"", false},
    };
    for (const auto &c : cases) {
        const std::string json = std::string(R"({"Host":"nas","UseHttps":)") + c.value + "}";
        SCOPED_TRACE(json);
        parsed p = parse(json.c_str());
        ASSERT_EQ(p.rc, RTPLG_OK) << p.msg;
        EXPECT_EQ(or_null(p.c.base), c.https ? "https://nas:5001" : "http://nas:5000");
        dsmpl_cfg_free(&p.c);
    }
    parsed p = parse(R"({"Host":"nas"})");
    EXPECT_EQ(or_null(p.c.base), "http://nas:5000");
    dsmpl_cfg_free(&p.c);
}

TEST(UtilSettings, Account) {
    parsed p = parse(R"({"FullUrl":"nas","UserName":" bob ","Password":"  ","ID":" id-1 "})", 1);
    ASSERT_EQ(p.rc, RTPLG_OK) << p.msg;
    EXPECT_EQ(or_null(p.c.user), "bob");
    EXPECT_EQ(or_null(p.c.password), "  ");
    EXPECT_EQ(or_null(p.c.id), "id-1");
    dsmpl_cfg_free(&p.c);
    EXPECT_EQ(p.c.base, nullptr);

    p = parse(R"({"FullUrl":"nas"})", 0);
    ASSERT_EQ(p.rc, RTPLG_OK);
    EXPECT_EQ(p.c.user, nullptr);
    EXPECT_EQ(or_null(p.c.password), "");
    EXPECT_EQ(p.c.id, nullptr);
    dsmpl_cfg_free(&p.c);

    p = parse(R"({"FullUrl":"nas","UserName":123,"Password":4567,"ID":"  "})", 1);
    ASSERT_EQ(p.rc, RTPLG_OK);
    EXPECT_EQ(or_null(p.c.user), "123");
    EXPECT_EQ(or_null(p.c.password), "4567");
    EXPECT_EQ(p.c.id, nullptr);
    dsmpl_cfg_free(&p.c);

    // Integers above the signed range keep their decimal text.
    p = parse(R"({"FullUrl":"nas","UserName":18446744073709551615,"Password":-12})", 1);
    ASSERT_EQ(p.rc, RTPLG_OK);
    EXPECT_EQ(or_null(p.c.user), "18446744073709551615");
    EXPECT_EQ(or_null(p.c.password), "-12");
    dsmpl_cfg_free(&p.c);

    p = parse(R"({"FullUrl":"nas","UserName":"bob","Password":true})", 1);
    ASSERT_EQ(p.rc, RTPLG_OK);
    EXPECT_EQ(or_null(p.c.password), "true");
    dsmpl_cfg_free(&p.c);

    p = parse(R"({"FullUrl":"nas","UserName":"bob","Password":[1]})", 1);
    ASSERT_EQ(p.rc, RTPLG_OK);
    EXPECT_EQ(or_null(p.c.password), "");
    dsmpl_cfg_free(&p.c);
}

// OtpCode, DeviceId and DeviceName: read like the other keys (first member,
// blank counts as absent), a code is 6 to 8 ASCII digits after trimming, and
// a device name has a default and a size and byte check.
TEST(UtilSettings, TwoStepKeys) {
    const std::string name128(128, 'n');
    const std::string name129(129, 'n');
    const std::string j128 = R"({"FullUrl":"nas","DeviceName":")" + name128 + "\"}";
    const std::string j129 = R"({"FullUrl":"nas","DeviceName":")" + name129 + "\"}";
    const char *def = "quendrel media player";
    const struct {
        const char *json;
        const char *msg;  // null: parses
        const char *otp = nullptr, *device_id = nullptr, *device_name = nullptr;
    } cases[] = {
        {R"({"FullUrl":"nas"})", nullptr, nullptr, nullptr, def},
        {R"({"FullUrl":"nas","OtpCode":"123456"})", nullptr, "123456", nullptr, def},
        {R"({"FullUrl":"nas","OtpCode":"  12345678 "})", nullptr, "12345678", nullptr, def},
        {R"({"FullUrl":"nas","OtpCode":"1234567","OtpCode":"x"})", nullptr, "1234567", nullptr,
         def},
        {R"({"FullUrl":"nas","OtpCode":"   "})", nullptr, nullptr, nullptr, def},
        {R"({"FullUrl":"nas","OtpCode":""})", nullptr, nullptr, nullptr, def},
        {R"({"FullUrl":"nas","OtpCode":"12345"})", "OtpCode must be 6 to 8 digits"},
        {R"({"FullUrl":"nas","OtpCode":"123456789"})", "OtpCode must be 6 to 8 digits"},
        {R"({"FullUrl":"nas","OtpCode":"12a456"})", "OtpCode must be 6 to 8 digits"},
        {R"({"FullUrl":"nas","OtpCode":"123 456"})", "OtpCode must be 6 to 8 digits"},
        {R"({"FullUrl":"nas","OtpCode":"\uff11\uff12\uff13\uff14\uff15\uff16"})",
         "OtpCode must be 6 to 8 digits"},
        {R"({"FullUrl":"nas","DeviceId":" tok-1 "})", nullptr, nullptr, "tok-1", def},
        {R"({"FullUrl":"nas","DeviceId":""})", nullptr, nullptr, nullptr, def},
        {R"({"FullUrl":"nas","DeviceName":"Salon TV \u00e9"})", nullptr, nullptr, nullptr,
         "Salon TV \xc3\xa9"},
        {R"({"FullUrl":"nas","DeviceName":" "})", nullptr, nullptr, nullptr, def},
        {j128.c_str(), nullptr, nullptr, nullptr, name128.c_str()},
        {j129.c_str(), "DeviceName is not usable"},
        {R"({"FullUrl":"nas","DeviceName":"a\tb"})", "DeviceName is not usable"},
        {R"({"FullUrl":"nas","DeviceName":"a\u007fb"})", "DeviceName is not usable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.json).substr(0, 80));
        parsed p = parse(c.json);
        if (c.msg) {
            EXPECT_EQ(p.rc, RTPLG_E_CONFIG);
            EXPECT_EQ(p.msg, c.msg);
            EXPECT_EQ(p.c.otp, nullptr);
            EXPECT_EQ(p.c.base, nullptr);
        } else {
            ASSERT_EQ(p.rc, RTPLG_OK) << p.msg;
            EXPECT_EQ(or_null(p.c.otp), or_null(c.otp));
            EXPECT_EQ(or_null(p.c.device_id), or_null(c.device_id));
            EXPECT_EQ(or_null(p.c.device_name), or_null(c.device_name));
        }
        dsmpl_cfg_free(&p.c);
    }
}

TEST(UtilSettings, Failures) {
    const std::string big = R"({"FullUrl":"nas","x":")" + std::string(1048576, 'a') + "\"}";
    const struct {
        const char *json;
        int creds;
        const char *msg;
    } cases[] = {
        {nullptr, 0, "settings are NULL"},
        {big.c_str(), 0, "settings are larger than 1 MiB"},
        {"", 0, "settings are not a JSON object"},
        {"[]", 0, "settings are not a JSON object"},
        {"\"nas\"", 0, "settings are not a JSON object"},
        {"{", 0, "settings are not a JSON object"},
        {R"({"FullUrl":"nas",})", 0, "settings are not a JSON object"},
        {R"(/*c*/{"FullUrl":"nas"})", 0, "settings are not a JSON object"},
        {R"({"FullUrl":"nas"} x)", 0, "settings are not a JSON object"},
        {R"({"RuntimeType":"synology","FullUrl":"nas"})", 0, "RuntimeType is not SYNOLOGY"},
        {R"({"RuntimeType":" SYNOLOGY","FullUrl":"nas"})", 0, "RuntimeType is not SYNOLOGY"},
        {R"({"RuntimeType":5,"FullUrl":"nas"})", 0, "RuntimeType is not SYNOLOGY"},
        {R"({"RuntimeType":"x","FullUrl":"ftp://nas"})", 1, "RuntimeType is not SYNOLOGY"},
        {R"({"FullUrl":"ftp://nas","URL":"nas"})", 0, "URL scheme is not http or https"},
        {R"({"URL":"http://nas:0"})", 1, "URL port is out of range"},
        {R"({})", 0, "URL (or Host / ServerUrl / HostName) is required"},
        {R"({"Host":"","ServerUrl":"","HostName":" "})", 0,
         "URL (or Host / ServerUrl / HostName) is required"},
        {R"({"Host":null,"Port":"x"})", 0, "URL (or Host / ServerUrl / HostName) is required"},
        {R"({"Host":"nas","Port":"0"})", 0, "Port is invalid"},
        {R"({"Host":"nas","Port":"65536"})", 0, "Port is invalid"},
        {R"({"Host":"nas","Port":"123456"})", 0, "Port is invalid"},
        {R"({"Host":"nas","Port":"50a"})", 0, "Port is invalid"},
        {R"({"Host":"nas","Port":-1})", 0, "Port is invalid"},
        {R"({"Host":"nas","Port":true})", 0, "Port is invalid"},
        {R"({"Host":"nas","Port":"+80"})", 0, "Port is invalid"},
        {R"({"Host":"nas","ServerPort":"00000"})", 0, "Port is invalid"},
        {R"({"Host":"na$s","Port":"0"})", 0, "Port is invalid"}, // before any host check
        {R"({"Host":"na$s"})", 0, "URL host contains an invalid character"},
        {R"({"Host":"ftp://nas"})", 0, "URL scheme is not http or https"},
        {R"({"Host":"nas:x"})", 0, "URL port is invalid"},
        {R"({"Host":"nas/?a"})", 0, "URL must not carry a query or a fragment"},
        {R"({"FullUrl":"nas"})", 1, "UserName is required"},
        {R"({"FullUrl":"nas","UserName":" \t"})", 1, "UserName is required"},
        {R"({"FullUrl":"nas","UserName":null})", 1, "UserName is required"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json ? std::string(c.json).substr(0, 60) : "(null)");
        dsmpl_cfg cfg;
        memset(&cfg, 0x5A, sizeof cfg); // the parse zeroes before it reads
        char msg[768];
        memset(msg, '#', sizeof msg);
        EXPECT_EQ(dsmpl_cfg_parse(c.json, c.creds, &cfg, msg, sizeof msg), RTPLG_E_CONFIG);
        EXPECT_STREQ(msg, c.msg);
        EXPECT_EQ(cfg.base, nullptr);
        EXPECT_EQ(cfg.webapi, nullptr);
        EXPECT_EQ(cfg.user, nullptr);
        EXPECT_EQ(cfg.password, nullptr);
        EXPECT_EQ(cfg.id, nullptr);
        dsmpl_cfg_free(&cfg);
    }
}

TEST(UtilSettings, SizeLimitIsOneMiB) {
    const std::string head = R"({"FullUrl":"nas","x":")";
    std::string exact = head + std::string(1048576 - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(exact.size(), 1048576u);
    parsed p = parse(exact.c_str());
    EXPECT_EQ(p.rc, RTPLG_OK) << p.msg;
    dsmpl_cfg_free(&p.c);
    exact.insert(exact.size() - 1, " ");
    p = parse(exact.c_str());
    EXPECT_EQ(p.msg, "settings are larger than 1 MiB");
}

// A base built from Host and Port is held to the URL limit with its port in
// place: "http://" + 2036 bytes + ":5000" is 2048 bytes, and so is
// "https://" + 2035 bytes + ":5001".
TEST(UtilSettings, BuiltAddressWithItsPortIsHeldToTheUrlLimit) {
    for (const bool https : {false, true}) {
        for (size_t extra = 0; extra < 2; extra++) {
            SCOPED_TRACE(testing::Message() << "https " << https << " extra " << extra);
            const std::string host((https ? 2035 : 2036) + extra, 'h');
            const std::string json = "{\"Host\":\"" + host + ":81\"" +
                                     (https ? ",\"UseHttps\":true}" : "}");
            parsed p = parse(json.c_str());
            if (extra == 0) {
                EXPECT_EQ(p.rc, RTPLG_OK) << p.msg;
                EXPECT_EQ(or_null(p.c.base),
                          (https ? "https://" : "http://") + host + (https ? ":5001" : ":5000"));
            } else {
                EXPECT_EQ(p.msg, "URL is longer than 2048 bytes");
            }
            dsmpl_cfg_free(&p.c);
        }
    }
}

TEST(UtilSettings, MessageBufferCapacity) {
    char msg[8];
    memset(msg, '#', sizeof msg);
    dsmpl_cfg c{};
    EXPECT_EQ(dsmpl_cfg_parse(nullptr, 0, &c, msg, 0), RTPLG_E_CONFIG);
    EXPECT_EQ(msg[0], '#');
    EXPECT_EQ(dsmpl_cfg_parse(nullptr, 0, &c, msg, sizeof msg), RTPLG_E_CONFIG);
    EXPECT_STREQ(msg, "setting");
    dsmpl_cfg_free(&c);
    dsmpl_cfg_free(&c);
}

TEST(UtilSettings, NormaliseBase) {
    const std::string ok2048 = "http://" + std::string(2041, 'h');
    const std::string long2049 = "http://" + std::string(2042, 'h');
    const std::string padded = "  \t" + ok2048 + "\r\n ";
    const struct {
        const char *in;
        const char *want; // the base, or the message when `fails`
        bool fails;
    } cases[] = {
        {"nas", "http://nas", false},
        {"nas:5001", "http://nas:5001", false},
        {"HTTP://Nas:05000/x", "http://Nas:05000/x", false},
        {"HtTpS://nas", "https://nas", false},
        {" \t\r\nhttp://nas \n", "http://nas", false},
        {"http://nas//", "http://nas", false},
        {"http://nas/a//b//", "http://nas/a//b", false},
        {"http://nas/", "http://nas", false},
        {"http://u:p@nas:1/x", "http://nas:1/x", false},
        {"http://a@b@nas", "http://nas", false},
        {"u@nas", "http://nas", false},
        {"http://[::1]", "http://[::1]", false},
        {"http://[::1]:5001/x", "http://[::1]:5001/x", false},
        {"http://[fe80::1%25eth0]", "http://[fe80::1%25eth0]", false},
        {"http://nas:65535", "http://nas:65535", false},
        {"http://n%41s_1~x.-y", "http://n%41s_1~x.-y", false},
        {"http://n\xC3\xA4s", "http://n\xC3\xA4s", false},
        {"http://nas/caf\xC3\xA9", "http://nas/caf\xC3\xA9", false},
        {ok2048.c_str(), ok2048.c_str(), false},
        {padded.c_str(), ok2048.c_str(), false},
        {nullptr, "URL is empty", true},
        {"", "URL is empty", true},
        {" \t\r\n", "URL is empty", true},
        {long2049.c_str(), "URL is longer than 2048 bytes", true},
        {"http://nas/a b", "URL contains a space or a control character", true},
        {"\vhttp://nas", "URL contains a space or a control character", true},
        {"http://nas/\x7f", "URL contains a space or a control character", true},
        {"http://nas/\"", "URL contains a space or a control character", true},
        {"http://nas/<", "URL contains a space or a control character", true},
        {"http://nas/>", "URL contains a space or a control character", true},
        {"http://nas/\\", "URL contains a space or a control character", true},
        {"ftp://a b", "URL contains a space or a control character", true},
        {"ftp://nas", "URL scheme is not http or https", true},
        {"x://nas", "URL scheme is not http or https", true},
        {"nas/a://b", "URL scheme is not http or https", true},
        {"http:/nas", "URL port is invalid", true}, // no scheme: host "http", empty port
        {"http://:5000", "URL has no host", true},
        {"http:///x", "URL has no host", true},
        {"http://", "URL has no host", true},
        {"http://u@/x", "URL has no host", true},
        {"http://u@:80", "URL has no host", true},
        {"http://[::1", "URL has an unterminated IPv6 literal", true},
        {"http://[::1/x]", "URL has an unterminated IPv6 literal", true},
        {"http://[::1]x", "URL host is malformed", true},
        {"http://[::1]:", "URL port is invalid", true},
        {"http://[::1]:0", "URL port is out of range", true},
        {"http://na$s", "URL host contains an invalid character", true},
        {"http://na+s", "URL host contains an invalid character", true},
        {"http://nas:", "URL port is invalid", true},
        {"http://nas:123456", "URL port is invalid", true},
        {"http://nas:5:1", "URL port is invalid", true},
        {"http://nas:-1", "URL port is invalid", true},
        {"http://nas:0", "URL port is out of range", true},
        {"http://nas:00000", "URL port is out of range", true},
        {"http://nas:65536", "URL port is out of range", true},
        {"http://nas:0/?a", "URL port is out of range", true},
        {"http://nas?x", "URL must not carry a query or a fragment", true},
        {"http://nas#f", "URL must not carry a query or a fragment", true},
        {"http://nas/?a=1", "URL must not carry a query or a fragment", true},
        {"http://nas/a@b?x", "URL must not carry a query or a fragment", true},
        {"http://nas/a@b", "URL path must not contain '@'", true},
        // Each step in its place: the scheme's case, user information before
        // an IPv6 literal, the host before its port, the port before the path.
        {"HTTPS://u@[::1]:443/a/", "https://[::1]:443/a", false},
        {"http://@nas", "http://nas", false},
        {"https://", "URL has no host", true},
        {"nas@", "URL has no host", true},
        {"http://na$s:0", "URL host contains an invalid character", true},
        {"http://[::1]x:0", "URL host is malformed", true},
        {"http://nas:x/a@b", "URL port is invalid", true},
        {"http://nas/#", "URL must not carry a query or a fragment", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in ? std::string(c.in).substr(0, 60) : "(null)");
        char msg[512];
        memset(msg, '#', sizeof msg);
        msg[sizeof msg - 1] = '\0';
        char *got = dsmpl_norm_base(c.in, msg, sizeof msg);
        if (c.fails) {
            EXPECT_EQ(got, nullptr);
            EXPECT_STREQ(msg, c.want);
        } else {
            EXPECT_EQ(or_null(got), c.want) << msg;
            EXPECT_EQ(msg[0], '#'); // success writes no message
        }
        free(got);
    }
}

} // namespace
