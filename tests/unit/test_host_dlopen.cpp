// The shared object as a host sees it: loaded at run time, every export
// looked up by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string.h>

#include "rtplg.h"

namespace {

// Loads the shared object with dlopen and reaches its functions through dlsym alone, so an export
// that is absent or has a mangled C++ name is caught here. One test walks the list below; the
// other casts symbols to function types and calls them. The transport and the scripted routes live
// inside the loaded object and outlast a test, so the call test sets them up itself and clears
// both at the end.
constexpr const char *k_exports[] = {
    "rtplg_get",          "dsmpl_list",          "dsmpl_validate",     "dsmpl_stream_url",
    "dsmpl_download",     "dsmpl_allow_writes",  "dsmpl_result_json",  "dsmpl_last_error",
    "dsmpl_version",      "dsmpl_runtime_type",  "dsmpl_caps",         "dsmpl_full_url",
    "dsmpl_parse_items",  "dsmpl_redact",        "dsmpl_forget_tokens", "dsmpl_set_io",
    "dsmpl_use_curl",     "dsmpl_use_fake",      "dsmpl_fake_reset",   "dsmpl_fake_set",
    "dsmpl_fake_fail",    "dsmpl_fake_calls",    "dsmpl_fake_last_body", "dsmpl_fake_last_url",
};
static_assert(sizeof k_exports / sizeof k_exports[0] == 24);

class HostDlopen : public ::testing::Test {
protected:
    // Loaded once and kept, as a host keeps it.
    void SetUp() override {
        // The static makes dlopen run once per process, and nothing closes the handle, so pointers
        // from it stay valid. RTLD_NOW reports an unresolved symbol here instead of at some later
        // call.
        static void *const so = dlopen(DSMPL_SO_PATH, RTLD_NOW | RTLD_LOCAL);
        so_ = so;
        // A fatal failure in SetUp skips the test body, so dlsym is not called with a null handle.
        ASSERT_NE(so_, nullptr) << dlerror();
    }
    // F must spell the export's exact signature, because the cast checks nothing.
    template <class F>
    F sym(const char *name) {
        return reinterpret_cast<F>(dlsym(so_, name));
    }
    void *so_ = nullptr;
};

TEST_F(HostDlopen, EveryExportResolvesByName) {
    for (const char *name : k_exports) {
        SCOPED_TRACE(name);
        EXPECT_NE(dlsym(so_, name), nullptr) << dlerror();
    }
    // Internals stay hidden.
    EXPECT_EQ(dlsym(so_, "dsmpl_publish"), nullptr);
    // The mangled form of dsmpl_publish(int, const char *, const char *); 13 is the length of the
    // name.
    EXPECT_EQ(dlsym(so_, "_Z13dsmpl_publishiPKcS0_"), nullptr);
}

TEST_F(HostDlopen, CallsThroughTheLoadedObject) {
    using str_fn = const char *(*)();
    using int_fn = int (*)();
    EXPECT_STREQ(sym<str_fn>("dsmpl_version")(), "1.0.0");
    EXPECT_STREQ(sym<str_fn>("dsmpl_runtime_type")(), "SYNOLOGY");
    // 47 is 0x2F, the mask that the handler table carries in caps.
    EXPECT_EQ(sym<int_fn>("dsmpl_caps")(), 47);
    const rtplg_handler *h = sym<const rtplg_handler *(*)()>("rtplg_get")();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->caps, 0x2Fu);
    EXPECT_STREQ(h->runtime_type, "SYNOLOGY");

    EXPECT_STREQ(sym<const char *(*)(const char *)>("dsmpl_full_url")(R"({"Host":"nas"})"),
                 "http://nas:5000");

    auto set_io = sym<int (*)(const quendrel_io *)>("dsmpl_set_io");
    auto list = sym<int (*)(const char *, const char *, char *, int)>("dsmpl_list");
    auto last_error = sym<str_fn>("dsmpl_last_error");
    ASSERT_EQ(set_io(nullptr), RTPLG_OK);
    char out[64];
    EXPECT_EQ(list(R"({"Host":"nas","UserName":"u"})", "/video", out, sizeof out),
              RTPLG_E_NETWORK);
    EXPECT_STREQ(out, "{\"error\":\"no transport\"}");
    EXPECT_STREQ(last_error(), "no transport");

    auto use_fake = sym<int_fn>("dsmpl_use_fake");
    auto fake_set = sym<int (*)(const char *, const char *, int, const char *)>("dsmpl_fake_set");
    auto fake_calls = sym<int (*)(const char *, const char *)>("dsmpl_fake_calls");
    auto fake_reset = sym<void (*)()>("dsmpl_fake_reset");
    fake_reset();
    ASSERT_EQ(use_fake(), RTPLG_OK);
    EXPECT_EQ(fake_set("get", "u", 200, "x"), RTPLG_E_CONFIG);
    EXPECT_EQ(list(R"({"Host":"nas","UserName":"u"})", "/video", out, sizeof out),
              RTPLG_E_PROTOCOL); // API info answered 404
    // One request in total: the list stopped at its first 404.
    EXPECT_EQ(fake_calls(nullptr, nullptr), 1);
    EXPECT_EQ(sym<int_fn>("dsmpl_use_curl")(), RTPLG_E_NOTSUPPORTED);
    fake_reset();
    set_io(nullptr);
}

} // namespace
