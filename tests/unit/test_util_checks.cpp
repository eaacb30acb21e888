// UTF-8 and path checks, base names, display-name cleaning and GUIDs.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>

#include "dsmpl_bytes.h"
#include "dsmpl_internal.h"

namespace {

std::string text(const dsmpl_buf &b) { return b.p ? std::string(b.p, b.n) : std::string(); }

TEST(UtilChecks, Utf8) {
    const struct {
        std::string bytes;
        int want;
    } cases[] = {
        {"", 1},
        {"plain", 1},
        {std::string("a\0b", 3), 1}, // the range, not a terminator, ends the text
        {"\xC3\xA9", 1},
        {"\xE2\x88\x95", 1},
        {"\xF0\x9F\x98\x80", 1},
        {"\xF4\x8F\xBF\xBF", 1}, // U+10FFFF
        {"\xED\x9F\xBF", 1},     // U+D7FF
        {"\xEE\x80\x80", 1},     // U+E000
        {"\xC0\x80", 0},         // overlong NUL
        {"\xC1\xBF", 0},
        {"\xE0\x9F\xBF", 0},     // overlong
        {"\xF0\x8F\xBF\xBF", 0}, // overlong
        {"\xED\xA0\x80", 0},     // surrogate
        {"\xED\xBF\xBF", 0},
        {"\xF4\x90\x80\x80", 0}, // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xF8\x88\x80\x80\x80", 0},
        {"\xFF", 0},
        {"\x80", 0},
        {"a\xBF", 0},
        {"\xE2\x82", 0}, // cut off at the end of the range
        {"\xC3", 0},
        {"\xC3\x28", 0}, // bad continuation
        {"\xE2\x28\xA1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(dsmpl_utf8_ok(c.bytes.data(), c.bytes.size()), c.want);
    }
    // A sequence that is complete only beyond the range fails.
    EXPECT_EQ(dsmpl_utf8_ok("\xC3\xA9", 1), 0);
    EXPECT_EQ(dsmpl_utf8_ok(nullptr, 0), 1);
}

TEST(UtilChecks, Path) {
    const std::string long_ok = "/" + std::string(2047, 'a');
    const std::string too_long = "/" + std::string(2048, 'a');
    const struct {
        const char *p;
        int want;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"/", 1},
        {"/video", 1},
        {"/video/Films/a b.mkv", 1},
        {"video/x", 0},
        {"//video", 0},
        {"/video//x", 1},
        {"/video/./x", 0},
        {"/video/../x", 0},
        {"/.", 0},
        {"/..", 0},
        {"/video/.", 0},
        {"/video/..", 0},
        {"/video/.hidden", 1},
        {"/video/...", 1},
        {"/video/..x", 1},
        {"/video/", 0},
        {"/video/x/", 0},
        {"/video\tx", 0},
        {"/video\x7fx", 0},
        {"/video\x1f", 0},
        {"/caf\xC3\xA9", 1},
        {"/caf\xC3", 0},
        {"/\xC0\xAF", 0},
        {long_ok.c_str(), 1},
        {too_long.c_str(), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.p ? std::string(c.p).substr(0, 40) : "(null)");
        EXPECT_EQ(dsmpl_path_ok(c.p), c.want);
        // The check by length is the same check.
        if (c.p) {
            EXPECT_EQ(dsmpl_path_ok_n(c.p, strlen(c.p)), c.want);
        }
    }
    // By length, a NUL is a control byte wherever it is; bytes that are not
    // UTF-8 fail it whether or not they come after eight ASCII bytes.
    for (const std::string &p :
         {std::string("/v/a\0b", 6), std::string("/v/a\0", 5), std::string("/\0", 2),
          std::string("/v/long-name\xE9.mkv"), std::string("/\xE9"),
          std::string("/v/long-name\xED\xA0\x80"), std::string("/v/0123456789abc\xC3")}) {
        SCOPED_TRACE(testing::PrintToString(p));
        EXPECT_EQ(dsmpl_path_ok_n(p.data(), p.size()), 0);
    }
    const char *good = "/v/long-name\xC3\xA9.mkv";
    EXPECT_EQ(dsmpl_path_ok_n(good, strlen(good)), 1);
}

// Answers other than list pages rely on yyjson's strict read for the UTF-8
// of their texts: it must refuse every string that dsmpl_utf8_ok refuses.
// The read of list pages lets the same strings through (the list reader
// checks them itself) but still refuses escaped lone surrogates.
TEST(UtilChecks, StrictJsonReadRefusesWhatTheUtf8CheckRefuses) {
    const char *bad[] = {
        "\xC3",         "caf\xC3 ",         "\xC0\xAF",         "\xE0\x80\xAF", "\xED\xA0\x80",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",             "\x80",           "\xE2\x88",
    };
    for (const char *b : bad) {
        const std::string raw = b;
        SCOPED_TRACE(testing::PrintToString(raw));
        ASSERT_FALSE(dsmpl_utf8_ok(raw.data(), raw.size()));
        const std::string json = "\"" + raw + "\"";
        yyjson_doc *d = yyjson_read(json.data(), json.size(), 0);
        EXPECT_EQ(d, nullptr);
        yyjson_doc_free(d);
        yyjson_doc *lax = dsmpl_read(json.data(), json.size(), k_dsmpl_read_page);
        ASSERT_NE(lax, nullptr);
        EXPECT_EQ(std::string(yyjson_get_str(yyjson_doc_get_root(lax)),
                              yyjson_get_len(yyjson_doc_get_root(lax))),
                  raw);
        yyjson_doc_free(lax);
    }
    for (const char *esc : {"\"\\ud800\"", "\"\\udc00x\"", "\"\\ud800\\u0041\""}) {
        SCOPED_TRACE(esc);
        yyjson_doc *d = yyjson_read(esc, strlen(esc), 0);
        EXPECT_EQ(d, nullptr);
        yyjson_doc_free(d);
        d = dsmpl_read(esc, strlen(esc), k_dsmpl_read_page);
        EXPECT_EQ(d, nullptr);
        yyjson_doc_free(d);
    }
}

TEST(UtilChecks, Basename) {
    EXPECT_STREQ(dsmpl_basename(nullptr), "");
    EXPECT_STREQ(dsmpl_basename("/video/a.mkv"), "a.mkv");
    EXPECT_STREQ(dsmpl_basename("/video/"), "");
    EXPECT_STREQ(dsmpl_basename("plain"), "plain");
    EXPECT_STREQ(dsmpl_basename("/"), "");
    const char *p = "/a/b";
    EXPECT_EQ(dsmpl_basename(p), p + 3); // a pointer into the argument
}

TEST(UtilChecks, NameClean) {
    const std::string n1024(1024, 'n');
    const std::string n1025(1025, 'n');
    const struct {
        const char *name;
        const char *fallback;
        std::string want;
    } cases[] = {
        {"movie.mkv", "fb", "movie.mkv"},
        {"a/b", "fb", "a\xE2\x88\x95" "b"},
        {"//", "fb", "\xE2\x88\x95\xE2\x88\x95"},
        {"a\tb\x01\x7f", "fb", "a_b__"},
        {"\x1f", "fb", "_"},
        {"caf\xC3\xA9", "fb", "caf\xC3\xA9"},
        {"...", "fb", "..."},
        {".", "fb", "fb"},
        {"..", "fb", "fb"},
        {"", "fb", "fb"},
        {nullptr, "fb", "fb"},
        {nullptr, "", "item"},
        {"", nullptr, "item"},
        {"bad\xC3", "fb", "fb"},
        {"bad\xC3", "f/b\t", "f/b\t"}, // the fallback is taken as it is
        {n1024.c_str(), "fb", n1024},
        {n1025.c_str(), "fb", "fb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.want));
        dsmpl_buf b{};
        ASSERT_EQ(dsmpl_name_clean(&b, c.name, c.fallback), 0);
        EXPECT_EQ(text(b), c.want);
        dsmpl_buf_free(&b);
        if (c.name && dsmpl_utf8_ok(c.name, strlen(c.name))) {
            ASSERT_EQ(dsmpl_name_clean_lax(&b, c.name, c.fallback), 0);
            EXPECT_EQ(text(b), c.want);
            dsmpl_buf_free(&b);
        }
    }
}

// A list entry's name comes with the length yyjson measured, and its
// fallback is the path's last component, looked for only when the name is
// unusable: the result must be the one of measuring the name up to its first
// NUL and taking the basename, as for a name given alone.
TEST(UtilChecks, NameCleanOfAnEntry) {
    const std::string n1024(1024, 'n'), n1025(1025, 'n');
    const std::string nul_in_short("ab\0cd", 5), nul_first("\0ab", 3);
    const std::string nul_in_long = std::string(10, 'x') + '\0' + std::string(1100, 'y');
    const std::string nul_after_1024 = n1024 + '\0' + "zz";
    const struct {
        const std::string *name; // null: the entry has no name
        const char *path;
        std::string want;
    } cases[] = {
        {nullptr, "/video/a.mkv", "a.mkv"},
        {nullptr, "/", "item"},
        {&n1024, "/v/f", n1024},
        {&n1025, "/v/f", "f"},
        {&nul_in_short, "/v/f", "ab"},    // a NUL ends the name
        {&nul_first, "/v/f", "f"},        // ... here before its first byte
        {&nul_in_long, "/v/f", "xxxxxxxxxx"},
        {&nul_after_1024, "/v/f", n1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.want));
        dsmpl_buf b{};
        const char *name = c.name ? c.name->c_str() : nullptr;
        ASSERT_EQ(dsmpl_name_clean_entry(&b, name, c.name ? c.name->size() : 0, c.path,
                                         strlen(c.path)),
                  0);
        EXPECT_EQ(text(b), c.want);
        dsmpl_buf_free(&b);
    }
    // Names given alone: the entry form gives the same, with the path's
    // last component where the fallback was "fb".
    const char *names[] = {"movie.mkv", "a/b", "//", "a\tb\x01\x7f", "\x1f", "caf\xC3\xA9",
                           "...", ".", "..", ""};
    for (const char *n : names) {
        SCOPED_TRACE(n);
        dsmpl_buf a{}, e{};
        ASSERT_EQ(dsmpl_name_clean_lax(&a, n, "fb"), 0);
        ASSERT_EQ(dsmpl_name_clean_entry(&e, *n ? n : nullptr, strlen(n), "/v/fb", 5), 0);
        EXPECT_EQ(text(e), text(a));
        dsmpl_buf_free(&a);
        dsmpl_buf_free(&e);
    }
}

// The one-pass scan of a text: each class exact wherever its byte sits (in
// a short text, a word, a block, or the overlapping last one), and a slash
// before a dot never missed.
TEST(UtilChecks, TextClassesFindEveryByteWhereverItSits) {
    using namespace dsmpl_bytes;
    const auto reference = [](const std::string &t) {
        unsigned f = 0;
        for (size_t i = 0; i < t.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(t[i]);
            if (c < 0x20 || c == 0x7F) f |= k_found_control;
            if (c >= 0x80) f |= k_found_high;
            if (c == '"' || c == '\\') f |= k_found_quote;
            if (c == '/') f |= k_found_slash;
            if (c == '.' && i > 0 && t[i - 1] == '/') f |= k_found_slash_dot;
        }
        return f;
    };
    const auto check = [&](const std::string &t) {
        const unsigned got =
            text_classes(reinterpret_cast<const unsigned char *>(t.data()), t.size());
        const unsigned want = reference(t);
        EXPECT_EQ(got & ~k_found_slash_dot, want & ~k_found_slash_dot) << testing::PrintToString(t);
        if (want & k_found_slash_dot) {
            EXPECT_TRUE(got & k_found_slash_dot) << testing::PrintToString(t);
        }
    };
    const std::string singles[] = {std::string(1, '\0'), "\x1f", "\x7f", "\x80", "\xff",
                                   "\"",                 "\\",   "/",    "/.",   "."};
    for (size_t n = 0; n <= 50; ++n) {
        const std::string plain(n, 'x');
        EXPECT_EQ(text_classes(reinterpret_cast<const unsigned char *>(plain.data()), n), 0u);
        for (const std::string &b : singles)
            for (size_t at = 0; at + b.size() <= n; ++at)
                check(plain.substr(0, at) + b + plain.substr(at + b.size()));
    }
    // Texts mixed from the classes' bytes, as a property.
    const char alphabet[] = {'a', '/', '.', '"', '\\', '\x01', '\x7f', '\xc3', '\xa9', '\0', ' '};
    uint32_t seed = 12345;
    for (int round = 0; round < 20000; ++round) {
        seed = seed * 1103515245u + 12345u;
        std::string t(seed % 71, 'a');
        for (char &c : t) {
            seed = seed * 1103515245u + 12345u;
            c = alphabet[(seed >> 16) % sizeof alphabet];
        }
        check(t);
    }
}

// The path check tells which paths are their own JSON literal between
// quotes: the ones the items document carries unescaped.
TEST(UtilChecks, PathCheckTellsAPlainLiteral) {
    const struct {
        const char *path;
        bool plain;
    } cases[] = {
        {"/video/a.mkv", true},
        {"/video/Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC/a b.mkv", true},
        {"/video/a\"b.mkv", false},
        {"/video/a\\b.mkv", false},
        {"/video/long folder name beyond sixteen bytes/and \"a quote\" late.mkv", false},
        {"/", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        bool plain = !c.plain;
        ASSERT_EQ(dsmpl_path_ok_n(c.path, strlen(c.path), &plain), 1);
        EXPECT_EQ(plain, c.plain);
    }
}

// The display name of an entry is the cleaned name, borrowed where the name
// is clean already, with whether it needs an escape.
TEST(UtilChecks, NameOfAnEntryIsItsCleanedName) {
    const std::string n1024(1024, 'n'), n1025(1025, 'n');
    const std::string names[] = {"movie.mkv", "Say \"hi\"", "back\\slash", "a/b", "//",
                                 "a\tb\x01\x7f", "\x1f", "caf\xC3\xA9", "\xE9t\xE9", "...",
                                 ".", "..", "", std::string("ab\0cd", 5), n1024, n1025,
                                 "Show.Name.S01E02.1080p.mkv"};
    for (const std::string &n : names) {
        SCOPED_TRACE(testing::PrintToString(n));
        dsmpl_buf want{}, scratch{};
        const char *name = n.empty() ? nullptr : n.c_str();
        ASSERT_EQ(dsmpl_name_clean_entry(&want, name, n.size(), "/v/fb", 5), 0);
        dsmpl_view got{};
        ASSERT_EQ(dsmpl_name_entry(&scratch, name, n.size(), "/v/fb", 5, &got), 0);
        EXPECT_EQ(std::string(got.p, got.n), text(want));
        EXPECT_EQ(got.plain, dsmpl_json_plain_len(got.p, got.n) == got.n);
        if (text(want) == n) {
            EXPECT_EQ(got.p, name) << "a clean name is used where it lies";
        }
        dsmpl_buf_free(&want);
        dsmpl_buf_free(&scratch);
    }
}

// A list entry's name that is not UTF-8 (a legacy code page, a cut sequence,
// an encoded surrogate) keeps its good bytes: each stray byte becomes U+FFFD.
TEST(UtilChecks, NameCleanLaxReplacesEachStrayByte) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string n1024 = std::string(1023, 'n') + "\xE9";
    const struct {
        std::string name;
        std::string want;
    } cases[] = {
        {"caf\xE9.mkv", "caf" + fffd + ".mkv"},            // Latin-1
        {"\x8F\xE3\x82\xA2", fffd + "\xE3\x82\xA2"},     // a stray byte, then a good one
        {"a\xC3", "a" + fffd},                              // cut at the end
        {"\xE2\x82x", fffd + fffd + "x"},                   // cut inside
        {"\xED\xA0\x80", fffd + fffd + fffd},               // an encoded surrogate
        {"\xC0\xAF/\t", fffd + fffd + "\xE2\x88\x95_"},   // an overlong slash, a slash, a tab
        {"long name with a stray byte: \xFF", "long name with a stray byte: " + fffd},
        {n1024, std::string(1023, 'n') + fffd},             // the length counts the input
        {n1024 + "x", "fb"},
        {"\xE9\xE9", fffd + fffd},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        dsmpl_buf b{};
        ASSERT_EQ(dsmpl_name_clean_lax(&b, c.name.c_str(), "fb"), 0);
        EXPECT_EQ(text(b), c.want);
        EXPECT_TRUE(dsmpl_utf8_ok(b.p, b.n));
        dsmpl_buf_free(&b);
        // The strict cleaner takes the fallback for the same names.
        ASSERT_EQ(dsmpl_name_clean(&b, c.name.c_str(), "fb"), 0);
        EXPECT_EQ(text(b), "fb");
        dsmpl_buf_free(&b);
    }
}

// The cleaned name is reserved at once; the capacity must be the one that
// appending it byte by byte reaches, in particular when the need equals it.
TEST(UtilChecks, NameCleanGrowsLikeByteAppends) {
    const struct {
        size_t prefill;
        const char *name;
        size_t want_cap;
    } cases[] = {
        {250, "a/b", 256}, // 250 + 5 + 1 = 256
        {251, "a/b", 512},
        {0, "", 256},      // fallback path: "item"
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefill);
        dsmpl_buf b{};
        const std::string pre(c.prefill, 'p');
        ASSERT_EQ(dsmpl_buf_add(&b, pre.data(), pre.size()), 0);
        ASSERT_EQ(dsmpl_name_clean(&b, c.name, nullptr), 0);
        EXPECT_EQ(b.cap, c.want_cap);
        EXPECT_EQ(b.p[b.n], '\0');
        dsmpl_buf_free(&b);
    }
}

TEST(UtilChecks, GuidNeedsRoomFor37Bytes) {
    char out[64];
    memset(out, '#', sizeof out);
    EXPECT_EQ(dsmpl_new_guid(out, 36), 0);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(dsmpl_new_guid(nullptr, 64), 0);
    ASSERT_EQ(dsmpl_new_guid(out, 37), 1);
    EXPECT_EQ(strlen(out), 36u);
    EXPECT_EQ(out[37], '#');
}

TEST(UtilChecks, GuidForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char g[37];
        ASSERT_EQ(dsmpl_new_guid(g, sizeof g), 1);
        SCOPED_TRACE(g);
        ASSERT_EQ(strlen(g), 36u);
        for (int k = 0; k < 36; ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(g[k], '-');
            } else {
                EXPECT_NE(strchr("0123456789abcdef", g[k]), nullptr);
            }
        }
        EXPECT_EQ(g[14], '4');
        EXPECT_NE(strchr("89ab", g[19]), nullptr);
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 200u);
}

} // namespace

TEST(Utf8Repair, DropsBytesOutsideWellFormedSequences) {
    const struct {
        const char *in, *want;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"cut \xC3", "cut "},                       // a message cut after a lead byte
        {"cut \xE2\x88", "cut "},                   // ... or inside a 3-byte sequence
        {"a\xE2\x88 b\xE2\x88\x95", "a b\xE2\x88\x95"}, // cut in the middle, whole at the end
        {"\x80x\xC0\x80y\xED\xA0\x80z", "xyz"},     // stray, overlong and surrogate bytes
        {"\xF4\x8F\xBF\xBF\xF4\x90\x80\x80", "\xF4\x8F\xBF\xBF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        dsmpl_utf8_repair(s.data());
        EXPECT_STREQ(s.c_str(), c.want);
    }
    dsmpl_utf8_repair(nullptr);
}

TEST(QuoteLine, FirstLineWithSecretsMasked) {
    char out[512];
    dsmpl_quote_line("\r\nGET http://nas/webapi/auth.cgi?account=u&passwd=p%40ss failed\r\nmore",
                     out, sizeof out);
    EXPECT_STREQ(out, "GET http://nas/webapi/auth.cgi?account=u&passwd=***");
    dsmpl_quote_line("connection refused", out, sizeof out);
    EXPECT_STREQ(out, "connection refused");
}
