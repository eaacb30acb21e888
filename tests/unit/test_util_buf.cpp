// Growable buffer, JSON string and percent encoders, formatted appends and
// the string duplicators.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "../support/reference.h"
#include "../support/sanitizer.h"
#include "dsmpl_internal.h"

namespace {

std::string text(const dsmpl_buf &b) { return b.p ? std::string(b.p, b.n) : std::string(); }

// A buffer of exactly `cap` bytes holding `n` bytes of 'x'.
dsmpl_buf filled(size_t cap, size_t n) {
    dsmpl_buf b{};
    if (cap) {
        b.p = static_cast<char *>(malloc(cap));
        memset(b.p, 'x', n);
        b.p[n] = '\0';
    }
    b.n = n;
    b.cap = cap;
    return b;
}

TEST(UtilBuf, GrowthRuleCapacities) {
    const struct {
        size_t cap, n, add, want_cap;
    } cases[] = {
        {0, 0, 0, 256},     // nothing appended still allocates and terminates
        {0, 0, 255, 256},   // need 256 == cap
        {0, 0, 256, 512},   // need 257
        {256, 254, 1, 256}, // need 256: no growth
        {256, 255, 1, 512}, // need 257
        {256, 100, 500, 1024},
        {512, 0, 511, 512},
        {512, 0, 512, 1024},
        {256, 0, 5000, 8192},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "cap " << c.cap << " n " << c.n << " add " << c.add);
        dsmpl_buf b = filled(c.cap, c.n);
        const std::string more(c.add, 'y');
        ASSERT_EQ(dsmpl_buf_add(&b, more.data(), more.size()), 0);
        EXPECT_EQ(b.cap, c.want_cap);
        EXPECT_EQ(b.n, c.n + c.add);
        EXPECT_EQ(text(b), std::string(c.n, 'x') + more);
        EXPECT_EQ(b.p[b.n], '\0');
        dsmpl_buf_free(&b);
        EXPECT_EQ(b.p, nullptr);
        EXPECT_EQ(b.n, 0u);
        EXPECT_EQ(b.cap, 0u);
    }
}

TEST(UtilBuf, EmptyTextOnEmptyBufferAllocates) {
    dsmpl_buf b{};
    ASSERT_EQ(dsmpl_buf_adds(&b, ""), 0);
    ASSERT_NE(b.p, nullptr);
    EXPECT_EQ(b.n, 0u);
    EXPECT_EQ(b.cap, 256u);
    EXPECT_EQ(b.p[0], '\0');
    dsmpl_buf_free(&b);
    dsmpl_buf_free(&b); // a zeroed buffer is safe to free again
}

TEST(UtilBuf, AddOfZeroBytesDoesNotReadSource) {
    dsmpl_buf b{};
    ASSERT_EQ(dsmpl_buf_add(&b, nullptr, 0), 0);
    EXPECT_EQ(b.n, 0u);
    dsmpl_buf_free(&b);
}

// A huge length or capacity is refused before anything is reallocated: the
// block pointer here is not a heap block, so any realloc would crash.
TEST(UtilBuf, SizeOverflowIsRefusedWithoutReallocating) {
    char dummy[8] = "keep";
    const size_t top = ~(SIZE_MAX >> 1); // the top bit of size_t
    const struct {
        size_t n, cap, add;
    } cases[] = {
        {top - 1, top, 1},                 // the candidate already has its top bit set
        {top - 2, top, 2},                 //
        {10, 256, ~size_t{0} - 5},         // n + add + 1 wraps around
        {~size_t{0} - 1, ~size_t{0}, 1},   // n + 1 + 1 wraps around
        {(top >> 1) + 1, top, top},        // need beyond 2^63
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " cap " << c.cap << " add " << c.add);
        dsmpl_buf b{dummy, c.n, c.cap, false};
        EXPECT_EQ(dsmpl_buf_add(&b, dummy, c.add), -1);
        EXPECT_EQ(b.p, dummy);
        EXPECT_EQ(b.n, c.n);
        EXPECT_EQ(b.cap, c.cap);
    }
    // Every encoder goes through the same refusal (the query pair reads the
    // content for a '?' first, so it needs a real block and is left out).
    dsmpl_buf b{dummy, top - 1, top, false};
    EXPECT_EQ(dsmpl_buf_adds(&b, "a"), -1);
    EXPECT_EQ(dsmpl_buf_addf(&b, "%d", 1), -1);
    EXPECT_EQ(dsmpl_buf_json_str(&b, "a"), -1);
    EXPECT_EQ(dsmpl_buf_json_str(&b, nullptr), -1);
    EXPECT_EQ(dsmpl_buf_addq(&b, "v"), -1);
    EXPECT_EQ(dsmpl_name_clean(&b, "name", nullptr), -1);
    EXPECT_EQ(b.n, top - 1);
    EXPECT_STREQ(dummy, "keep");
}

// A real block whose recorded size is so large that doubling it asks realloc
// for half the address space: the resize fails and the buffer keeps block,
// length and text.
TEST(UtilBuf, FailedResizeKeepsTheOldBlock) {
#ifdef DSMPL_SANITIZED
    GTEST_SKIP() << "the sanitizer allocator aborts on such a request";
#else
    dsmpl_buf b{};
    ASSERT_EQ(dsmpl_buf_adds(&b, "kept"), 0);
    char *const block = b.p;
    const size_t huge = (SIZE_MAX >> 2) + 1;
    b.cap = huge;
    b.n = huge - 1;
    EXPECT_EQ(dsmpl_buf_add(&b, "x", 1), -1);
    EXPECT_EQ(dsmpl_buf_json_str(&b, "x"), -1);
    EXPECT_EQ(dsmpl_name_clean(&b, "abc", nullptr), -1);
    EXPECT_EQ(b.p, block);
    EXPECT_EQ(b.n, huge - 1);
    EXPECT_EQ(b.cap, huge);
    b.n = 4;
    b.cap = 256;
    EXPECT_EQ(text(b), "kept");
    dsmpl_buf_free(&b);
#endif
}

TEST(UtilBuf, JsonStringLiterals) {
    const struct {
        const char *in;
        const char *want;
    } cases[] = {
        {nullptr, "null"},
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"a\tb\"c\\d", "\"a\\tb\\\"c\\\\d\""},
        {"\n\r", "\"\\n\\r\""},
        {"\x01", "\"\\u0001\""},
        {"\x08\x0c", "\"\\u0008\\u000c\""},
        {"\x1f\x7f", "\"\\u001f\\u007f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"a/b", "\"a/b\""},
        {"\xff\x80", "\"\xff\x80\""},
        {"run one\trun two\x02run three", "\"run one\\trun two\\u0002run three\""},
        {"\"\"", "\"\\\"\\\"\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        dsmpl_buf b{};
        ASSERT_EQ(dsmpl_buf_json_str(&b, c.in), 0);
        EXPECT_EQ(text(b), c.want);
        dsmpl_buf_free(&b);
    }
}

TEST(UtilBuf, JsonStringEveryByte) {
    for (int c = 1; c < 256; ++c) {
        SCOPED_TRACE(c);
        const char in[2] = {static_cast<char>(c), '\0'};
        std::string want;
        switch (c) {
        case '\t': want = "\\t"; break;
        case '\n': want = "\\n"; break;
        case '\r': want = "\\r"; break;
        case '"': want = "\\\""; break;
        case '\\': want = "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char e[8];
                snprintf(e, sizeof e, "\\u%04x", c);
                want = e;
            } else {
                want = in;
            }
        }
        dsmpl_buf b{};
        ASSERT_EQ(dsmpl_buf_json_str(&b, in), 0);
        EXPECT_EQ(text(b), "\"" + want + "\"");
        dsmpl_buf_free(&b);
    }
}

// The escaper reads long texts 16 and 8 bytes at a time: every byte value at
// every place of a 40-byte text, and the length-taking form on the bytes
// before the text's end (a NUL among them is escaped).
TEST(UtilBuf, JsonStringFindsEveryByteWhereverItSits) {
    for (int c = 1; c < 256; ++c) {
        for (size_t at = 0; at < 40; ++at) {
            std::string in(40, 'a');
            in[at] = static_cast<char>(c);
            dsmpl_buf b{};
            ASSERT_EQ(dsmpl_buf_json_str(&b, in.c_str()), 0);
            ASSERT_EQ(text(b), ref::json_str(in)) << "byte " << c << " at " << at;
            b.n = 0;
            ASSERT_EQ(dsmpl_buf_json_strn(&b, in.data(), at + 1), 0);
            ASSERT_EQ(text(b), ref::json_str(in.substr(0, at + 1))) << "byte " << c << " at " << at;
            EXPECT_EQ(dsmpl_json_plain_len(in.data(), in.size()),
                      ref::json_str(std::string(1, in[at])).size() == 3 ? 40 : at);
            dsmpl_buf_free(&b);
        }
    }
    const std::string nul("a\0b", 3);
    dsmpl_buf b{};
    ASSERT_EQ(dsmpl_buf_json_strn(&b, nul.data(), nul.size()), 0);
    EXPECT_EQ(text(b), R"("a\u0000b")");
    dsmpl_buf_free(&b);
}

TEST(UtilBuf, JsonStringAppendsToExistingText) {
    dsmpl_buf b{};
    ASSERT_EQ(dsmpl_buf_adds(&b, "{\"name\":"), 0);
    ASSERT_EQ(dsmpl_buf_json_str(&b, "a\"b"), 0);
    ASSERT_EQ(dsmpl_buf_adds(&b, "}"), 0);
    EXPECT_EQ(text(b), "{\"name\":\"a\\\"b\"}");
    dsmpl_buf_free(&b);
}

TEST(UtilBuf, PercentEncoding) {
    const struct {
        const char *in;
        const char *want;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"ABCXYZabcxyz0189-._~", "ABCXYZabcxyz0189-._~"},
        {"a b/c", "a%20b%2Fc"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"+&=?#%", "%2B%26%3D%3F%23%25"},
        {"\x01\x7f\xff", "%01%7F%FF"},
        {"[\"x\"]", "%5B%22x%22%5D"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        dsmpl_buf b{};
        ASSERT_EQ(dsmpl_buf_addq(&b, c.in), 0);
        ASSERT_NE(b.p, nullptr);
        EXPECT_EQ(text(b), c.want);
        dsmpl_buf_free(&b);
    }
}

TEST(UtilBuf, QueryPairs) {
    dsmpl_buf b{};
    ASSERT_EQ(dsmpl_buf_adds(&b, "http://nas/webapi/entry.cgi"), 0);
    ASSERT_EQ(dsmpl_buf_query(&b, "a", "1"), 0);
    ASSERT_EQ(dsmpl_buf_query(&b, "b", "2"), 0);
    ASSERT_EQ(dsmpl_buf_query(&b, "k", nullptr), 0);
    ASSERT_EQ(dsmpl_buf_query(&b, "path", "/x y"), 0);
    EXPECT_EQ(text(b), "http://nas/webapi/entry.cgi?a=1&b=2&k=&path=%2Fx%20y");
    dsmpl_buf_free(&b);

    // A '?' anywhere in the content, even first, continues the query.
    ASSERT_EQ(dsmpl_buf_adds(&b, "?"), 0);
    ASSERT_EQ(dsmpl_buf_query(&b, "a", "1"), 0);
    EXPECT_EQ(text(b), "?&a=1");
    dsmpl_buf_free(&b);

    // An empty buffer starts a query.
    ASSERT_EQ(dsmpl_buf_query(&b, "a", ""), 0);
    EXPECT_EQ(text(b), "?a=");
    dsmpl_buf_free(&b);
}

TEST(UtilBuf, FormattedAppendAroundTheStackArea) {
    for (size_t len : {0, 1, 510, 511, 512, 513, 5000}) {
        SCOPED_TRACE(len);
        const std::string s(len, 'q');
        dsmpl_buf b{};
        ASSERT_EQ(dsmpl_buf_adds(&b, "<"), 0);
        ASSERT_EQ(dsmpl_buf_addf(&b, "%s", s.c_str()), 0);
        EXPECT_EQ(text(b), "<" + s);
        dsmpl_buf_free(&b);
    }
    dsmpl_buf b{};
    const std::string tail(600, 'z');
    ASSERT_EQ(dsmpl_buf_addf(&b, "%d-%s-%lld", 42, tail.c_str(), -7LL), 0);
    EXPECT_EQ(text(b), "42-" + tail + "--7");
    dsmpl_buf_free(&b);
}

TEST(UtilBuf, FormattingErrorAppendsNothing) {
    // A lone surrogate cannot be converted to a multibyte text in the C locale.
    static const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
    dsmpl_buf b{};
    ASSERT_EQ(dsmpl_buf_adds(&b, "ok"), 0);
    EXPECT_EQ(dsmpl_buf_addf(&b, "%ls", bad), -1);
    EXPECT_EQ(text(b), "ok");
    dsmpl_buf_free(&b);
}

TEST(UtilBuf, Duplicators) {
    EXPECT_EQ(dsmpl_strdup(nullptr), nullptr);
    EXPECT_EQ(dsmpl_strndup(nullptr, 3), nullptr);

    dsmpl_text a(dsmpl_strdup("hello"));
    EXPECT_STREQ(a.get(), "hello");
    dsmpl_text e(dsmpl_strdup(""));
    EXPECT_STREQ(e.get(), "");
    dsmpl_text z(dsmpl_strndup("abc", 0));
    EXPECT_STREQ(z.get(), "");
    dsmpl_text two(dsmpl_strndup("abc", 2));
    EXPECT_STREQ(two.get(), "ab");
    // Exactly n bytes, even across a NUL.
    dsmpl_text nul(dsmpl_strndup("a\0b", 3));
    EXPECT_EQ(memcmp(nul.get(), "a\0b\0", 4), 0);
}

} // namespace
