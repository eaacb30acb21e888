// Messages cut to the runner's 768-byte buffer stay UTF-8, so the error
// document is still JSON that a host can read.
#include <gtest/gtest.h>

#include <string>

#include <yyjson.h>

#include "mini_nas.h"
#include "rtplg.h"

namespace {

bool utf8_ok(const std::string &s) {
    yyjson_doc *d = nullptr;
    std::string j = "\"" + s + "\"";
    // Only UTF-8 validity matters here; the texts hold no quotes.
    d = yyjson_read_opts(const_cast<char *>(j.data()), j.size(), 0, nullptr, nullptr);
    bool ok = d != nullptr;
    yyjson_doc_free(d);
    return ok;
}

TEST(ErrorMessages, LongMessageCutInsideACharacterBreaksTheErrorDocument) {
    mini::counters c;
    quendrel_io io = mini::table(&c);
    std::string name;
    for (int i = 0; i < 1000; i++) name += "\xc3\xa9"; // é
    for (int shift = 0; shift < 2; shift++) {
        std::string path = "/f/" + std::string(shift, 'x') + name;
        std::string entry = "{\"path\":\"" + path + "\"}";
        char out[4096];
        dsmpl_forget_tokens();
        int rc = rtplg_get()->stream_url(&io, mini::settings(3, true).c_str(), entry.c_str(), out,
                                         sizeof out);
        ASSERT_EQ(rc, RTPLG_E_NOTFOUND) << dsmpl_last_error();
        std::string msg = dsmpl_last_error();
        EXPECT_EQ(msg.compare(0, 8, "item /f/"), 0) << msg;
        EXPECT_TRUE(utf8_ok(msg)) << "message of " << msg.size() << " bytes is not UTF-8";
        yyjson_doc *d = yyjson_read_opts(out, strlen(out), 0, nullptr, nullptr);
        EXPECT_NE(d, nullptr) << "the error document is not JSON";
        yyjson_doc_free(d);
    }
    dsmpl_forget_tokens();
}

} // namespace
