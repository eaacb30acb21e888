// Per-thread result slots and the simple exports.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/sanitizer.h"
#include "dsmpl_internal.h"
#include "test_host_support.h"

namespace {

// Runs `f` to its end before returning, so `f` may capture the caller's locals by reference. The
// join also waits for the thread's thread-local destructors, which the test of released slot texts
// depends on.
template <class F>
void on_new_thread(F f) {
    std::thread t(f);
    t.join();
}

TEST(HostSlots, FreshThreadReadsEmptyTexts) {
    // Filled on the calling thread first, so that slots shared between threads would show this
    // text in the new one.
    dsmpl_publish(RTPLG_E_NETWORK, "earlier failure", "{}");
    on_new_thread([] {
        ASSERT_NE(dsmpl_last_error(), nullptr);
        ASSERT_NE(dsmpl_result_json(), nullptr);
        EXPECT_STREQ(dsmpl_last_error(), "");
        EXPECT_STREQ(dsmpl_result_json(), "");
        EXPECT_STREQ(dsmpl_fake_last_url(), "");
    });
    EXPECT_STREQ(dsmpl_last_error(), "earlier failure");
}

TEST(HostSlots, PublishFillsErrorAndResult) {
    const struct {
        int rc;
        const char *err, *json;
        const char *want_err, *want_json;
    } cases[] = {
        {RTPLG_OK, "ignored on success", "{\"a\":1}", "", "{\"a\":1}"},
        {RTPLG_OK, nullptr, nullptr, "", ""},
        {RTPLG_E_NETWORK, "no transport", "", "no transport", ""},
        {RTPLG_E_BUFFER, "output buffer too small", "{}", "output buffer too small", "{}"},
        {RTPLG_E_AUTH, nullptr, nullptr, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rc);
        // Both slots start with old text, so a case that expects an empty string shows that
        // publishing cleared the slot. In the first case the code is RTPLG_OK, so the error text
        // is dropped and only the JSON is stored.
        dsmpl_publish(RTPLG_E_CONFIG, "stale", "stale");
        dsmpl_publish(c.rc, c.err, c.json);
        EXPECT_STREQ(dsmpl_last_error(), c.want_err);
        EXPECT_STREQ(dsmpl_result_json(), c.want_json);
    }
}

TEST(HostSlots, SlotPutAcceptsItsOwnText) {
    dsmpl_slot_put(&t_result, "self");
    // The source is the slot's own text, so it has to be copied before the old block is released
    // or overwritten.
    dsmpl_slot_put(&t_result, t_result.text);
    EXPECT_STREQ(dsmpl_result_json(), "self");
}

TEST(HostSlots, ConstantQueries) {
    dsmpl_publish(RTPLG_E_CONFIG, "x", "y");
    EXPECT_STREQ(dsmpl_version(), "1.0.0");
    EXPECT_STREQ(dsmpl_runtime_type(), "SYNOLOGY");
    EXPECT_EQ(dsmpl_caps(), 47);
    EXPECT_STREQ(dsmpl_last_error(), "x"); // the queries change no slot
    EXPECT_STREQ(dsmpl_result_json(), "y");
}

TEST(HostSlots, FullUrl) {
    const struct {
        const char *settings;
        const char *want; // null: failure with `err`
        const char *err;
    } cases[] = {
        {R"({"Host":"nas","UserName":"u"})", "http://nas:5000", ""},
        {R"({"Host":"nas"})", "http://nas:5000", ""},
        {R"({"FullUrl":" HTTPS://NAS:5001/ "})", "https://NAS:5001", ""},
        {nullptr, nullptr, "settings are NULL"},
        {R"({"RuntimeType":"synology","Host":"nas"})", nullptr, "RuntimeType is not SYNOLOGY"},
        {R"({"URL":"   "})", nullptr, "URL (or Host / ServerUrl / HostName) is required"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings ? c.settings : "(null)");
        // This pointer is read again only in the failing cases, where the call must leave the
        // scratch text alone.
        const char *kept = dsmpl_redact("http://kept/");
        dsmpl_publish(RTPLG_E_CONFIG, "stale", "stale");
        const char *got = dsmpl_full_url(c.settings);
        EXPECT_STREQ(dsmpl_last_error(), c.err);
        if (c.want) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.want);
            EXPECT_STREQ(dsmpl_result_json(), c.want);
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_STREQ(dsmpl_result_json(), "");
            EXPECT_STREQ(kept, "http://kept/"); // t_scratch untouched by a failure
        }
    }
}

TEST(HostSlots, FullUrlTextLivesUntilTheThreadStoresAgain) {
    const char *first = dsmpl_full_url(R"({"Host":"one"})");
    ASSERT_NE(first, nullptr);
    std::string other;
    on_new_thread([&] {
        const char *p = dsmpl_full_url(R"({"Host":"two"})");
        // Copied while the other thread is still running, because its slot texts end with it and
        // its next call replaces this one. The null check is needed since a std::string cannot be
        // built from a null pointer.
        other = p ? p : "(null)";
        dsmpl_full_url(R"({"Host":"three"})");
    });
    EXPECT_EQ(other, "http://two:5000");
    EXPECT_STREQ(first, "http://one:5000"); // other threads never touch this slot
    // From here on `first` may point to released or rewritten memory, so it is not read again.
    const char *second = dsmpl_full_url(R"({"Host":"four"})");
    EXPECT_STREQ(second, "http://four:5000");
    EXPECT_STREQ(dsmpl_result_json(), "http://four:5000");
}

// A thread's next document is written into the block of its previous one;
// a host that passes the previous result text back in as an argument gets
// the same outcome as with a copy of that text.
TEST(HostSlots, NextDocumentReusesThePreviousBlockUnlessItIsAnArgument) {
    host_test::nas n;
    const quendrel_io io = host_test::nas_table<1>(&n);
    const rtplg_handler *h = rtplg_get();
    // These tests have no fixture to clear the tokens, so the test does it at both ends.
    dsmpl_forget_tokens();
    // Called through the handler, a null output buffer gives RTPLG_E_BUFFER, yet the complete
    // document is left in the result slot. The flat export returns RTPLG_OK for the same
    // arguments.
    ASSERT_EQ(h->list(&io, host_test::k_settings, "/video", nullptr, 0), RTPLG_E_BUFFER);
    // `first` copies the text while `block` keeps only its address; the next listing can then be
    // checked separately for the same block and the same content.
    const std::string first = dsmpl_result_json();
    const char *block = dsmpl_result_json();
    ASSERT_EQ(h->list(&io, host_test::k_settings, "/video", nullptr, 0), RTPLG_E_BUFFER);
    EXPECT_EQ(dsmpl_result_json(), block) << "a new block for the same document";
    EXPECT_EQ(first, dsmpl_result_json());

    struct outcome {
        int rc;
        std::string err, res, url;
    };
    // Runs one listing and copies everything it leaves behind, since the next call overwrites the
    // slots. The last logged URL shows which folder text was really sent.
    auto list = [&](const char *folder) {
        char out[4096];
        outcome o;
        o.rc = h->list(&io, host_test::k_settings, folder, out, sizeof out);
        o.err = dsmpl_last_error();
        o.res = dsmpl_result_json();
        o.url = host_test::t_log.empty() ? "" : host_test::t_log.back().url;
        return o;
    };
    const outcome with_copy = list(first.c_str());
    // The listing above replaced the slot's content, so the document is produced again before its
    // own text is passed as the folder.
    ASSERT_EQ(h->list(&io, host_test::k_settings, "/video", nullptr, 0), RTPLG_E_BUFFER);
    // The argument now points into the block that the next document would normally be written to.
    // Reusing it would overwrite the folder while it is still being read, so the call has to write
    // elsewhere.
    const outcome with_slot = list(dsmpl_result_json());
    EXPECT_EQ(with_slot.rc, with_copy.rc);
    EXPECT_EQ(with_slot.err, with_copy.err);
    EXPECT_EQ(with_slot.res, with_copy.res);
    EXPECT_EQ(with_slot.url, with_copy.url);

    // A failure empties the slot; the next document still arrives whole.
    n.fail_on = "method=list&";
    EXPECT_EQ(list("/video").rc, RTPLG_E_NETWORK);
    EXPECT_STREQ(dsmpl_result_json(), "");
    n.fail_on = nullptr;
    EXPECT_EQ(list("/video").res, first);
    dsmpl_forget_tokens();
}

// The result slot keeps a finished document's block and lends it to the
// next document only when nothing still reads it and it holds no secret.
TEST(HostSlots, TheKeptBlockIsLentOnlyWhenItIsFree) {
    // How the slot came by its content. Only a document handed over from a non-secret buffer
    // leaves a block that can be lent.
    enum class given { document, secret_document, adopted_text, empty_document };
    // Where the arguments of the next call point, relative to the kept block.
    enum class in_use { nothing, start, inside, last_byte, just_past, second_argument };
    const struct {
        const char *what;
        given g;
        in_use u;
        // Whether the receiving buffer already owns memory; lending over it would lose that block.
        bool borrower_has_block;
        bool lent;
    } cases[] = {
        {"a plain document, nothing in use", given::document, in_use::nothing, false, true},
        {"a document that holds a secret", given::secret_document, in_use::nothing, false, false},
        {"a text adopted as it is", given::adopted_text, in_use::nothing, false, false},
        {"an empty document", given::empty_document, in_use::nothing, false, false},
        {"an argument at the block's start", given::document, in_use::start, false, false},
        {"an argument inside the block", given::document, in_use::inside, false, false},
        {"an argument at its last byte", given::document, in_use::last_byte, false, false},
        {"an argument just past the block", given::document, in_use::just_past, false, true},
        {"the second argument inside", given::document, in_use::second_argument, false, false},
        {"a borrower that has a block", given::document, in_use::nothing, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dsmpl_buf doc{};
        char *block = nullptr;
        size_t cap = 0;
        if (c.g == given::adopted_text) {
            block = dsmpl_strdup("{\"text\":1}");
            // The slot takes ownership of the duplicated string, so the test does not free it. A
            // bare string carries no known capacity, and `cap` stays 0.
            dsmpl_slot_adopt(&t_result, block);
        } else if (c.g != given::empty_document) {
            doc.secret = c.g == given::secret_document;
            ASSERT_EQ(dsmpl_buf_adds(&doc, "{\"items\":[]}"), 0);
            // Address and capacity are noted before the hand-over, because taking the document
            // empties `doc`.
            block = doc.p;
            cap = doc.cap;
            dsmpl_slot_take(&t_result, &doc);
            EXPECT_EQ(doc.p, nullptr);
            EXPECT_EQ(doc.cap, 0u);
        } else {
            dsmpl_slot_take(&t_result, &doc);
        }
        // The slot holds the very same block, not a copy. For the empty document both sides are
        // null.
        EXPECT_EQ(t_result.text, block);
        const char *p = nullptr, *p2 = nullptr;
        switch (c.u) {
        case in_use::nothing: break;
        case in_use::start: p = block; break;
        case in_use::inside: p = block + 3; break;
        // The range in use is measured by capacity, not by text length. The text takes 12 bytes
        // plus its terminator, but with a capacity of 256 an argument at offset 255 still blocks
        // lending, while offset 256 lies outside the block and does not.
        case in_use::last_byte: p = block + cap - 1; break;
        case in_use::just_past: p = block + cap; break;
        case in_use::second_argument: p2 = block + 1; break;
        }
        dsmpl_buf next{};
        if (c.borrower_has_block) {
            ASSERT_EQ(dsmpl_buf_adds(&next, "x"), 0);
        }
        // Null, or the block the borrower already had; a refused loan must leave it unchanged.
        char *own = next.p;
        dsmpl_slot_lend(&t_result, &next, p, p2);
        if (c.lent) {
            EXPECT_EQ(next.p, block);
            EXPECT_EQ(next.cap, cap);
            // The block arrives with its capacity intact but its text cut to nothing, so the
            // borrower starts writing at offset 0.
            EXPECT_EQ(next.n, 0u);
            EXPECT_STREQ(next.p, "");
            EXPECT_STREQ(dsmpl_result_json(), ""); // until the document is taken back
            // Taken back, the block is kept again for the document after it.
            ASSERT_EQ(dsmpl_buf_adds(&next, "{\"items\":[1]}"), 0);
            dsmpl_slot_take(&t_result, &next);
            // The new text is 13 bytes and fits the capacity, so no growth moves the block and the
            // slot gets the same address back.
            EXPECT_EQ(t_result.text, block);
            EXPECT_EQ(t_result.keep, cap);
        } else {
            EXPECT_EQ(next.p, own);
            EXPECT_EQ(t_result.text, block);
        }
        // After a successful loan the buffer was emptied by the hand-over, so this releases
        // something only where the borrower had a block of its own.
        dsmpl_buf_free(&next);
        // Empties the slot, so that the next case does not start with this one's text.
        dsmpl_publish(RTPLG_OK, nullptr, "");
    }
}

// A block larger than the slot keeps for the next document is released with
// the text it holds, not lent.
TEST(HostSlots, AHugeBlockIsNotKept) {
    dsmpl_buf doc{};
    // 64 << 20 is 67108864 bytes, and the assertion below makes sure the capacity ends up above
    // that although the text is only two bytes long. Capacity, not length, decides whether a block
    // is kept.
    ASSERT_EQ(dsmpl_buf_reserve(&doc, size_t{64} << 20), 0);
    ASSERT_EQ(dsmpl_buf_adds(&doc, "{}"), 0);
    ASSERT_GT(doc.cap, size_t{64} << 20);
    dsmpl_slot_take(&t_result, &doc);
    EXPECT_STREQ(dsmpl_result_json(), "{}");
    // A `keep` of 0 marks a text that can be read but whose block is not available to the next
    // document.
    EXPECT_EQ(t_result.keep, 0u);
    dsmpl_buf next{};
    dsmpl_slot_lend(&t_result, &next, nullptr, nullptr);
    EXPECT_EQ(next.p, nullptr);
    EXPECT_STREQ(dsmpl_result_json(), "{}");
    dsmpl_publish(RTPLG_OK, nullptr, "");
}

// A NAS with a large folder (/big) and a one-entry folder (/one).
struct two_folders {
    std::string big;
    two_folders() {
        big = R"({"success":true,"data":{"total":6000,"offset":0,"files":[)";
        for (int i = 0; i < 6000; ++i)
            big += (i ? "," : "") + std::string(R"({"path":"/big/movie-)") + std::to_string(i) +
                   R"(.mkv","name":"movie-)" + std::to_string(i) +
                   R"(.mkv","isdir":false,"additional":{"size":123456789}})";
        big += "]}}";
    }
    // Chooses the answer by searching the URL, where the slash of a folder arrives encoded as %2F.
    // Requests other than these two listings get the shared default answer. The body is duplicated
    // for each request because the receiver gives it back through `release`, which calls free.
    static int get(void *ctx, const char *url, char **body, int64_t *code, char **) {
        const auto *n = static_cast<const two_folders *>(ctx);
        const std::string u = url;
        const char *b = host_test::answer_for(u);
        if (u.find("method=list&") != std::string::npos && u.find("folder_path=%2Fbig") != std::string::npos)
            b = n->big.c_str();
        else if (u.find("folder_path=%2Fone") != std::string::npos)
            b = R"({"success":true,"data":{"total":1,"files":[{"path":"/one/a.mkv","name":"a.mkv"}]}})";
        *body = strdup(b);
        *code = 200;
        return 0;
    }
    // The posted data plays no part in the answer, so a POST is handled exactly like a GET of the
    // same URL.
    static int post(void *ctx, const char *url, const char *, const char *, char **body,
                    int64_t *code, char **err) {
        return get(ctx, url, body, code, err);
    }
    static void release(void *, void *p) { free(p); }
};

// Heap bytes in use, mapped blocks included (glibc counts every arena).
size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A thread that listed a large folder once keeps a block sized for the small
// documents it makes next, not for the large one; one that lists the large
// folder again and again writes each time into the same block.
TEST(HostSlots, AKeptBlockShrinksToTheDocumentsThatFollow) {
    two_folders nas;
    const quendrel_io io{&nas, two_folders::get, two_folders::post, two_folders::release};
    const rtplg_handler *h = rtplg_get();
    dsmpl_forget_tokens();
    constexpr int k_threads = 16;
    // Counts arrivals over the whole test and is never reset, so the successive meeting points
    // wait for 16, 32, 48 and 64.
    std::atomic<int> arrived{0};
    std::atomic<size_t> peak{0}, after{0};
    // Holds each thread until `n` arrivals have been counted. The thread bodies use EXPECT and not
    // ASSERT for this reason: a thread that returned early would never arrive, and the others
    // would spin forever.
    const auto wait_for = [&arrived](int n) {
        arrived.fetch_add(1);
        while (arrived.load() < n) std::this_thread::yield();
    };
    std::string big_doc, one_doc;
    // Room for the copy of the large document is allocated before the first heap reading, so that
    // copy does not count as a block held by the library.
    big_doc.reserve(size_t{2} << 20);
    const size_t before = heap_in_use();
    std::vector<std::thread> threads;
    std::vector<size_t> keep_big(k_threads), keep_one(k_threads), keep_again(k_threads);
    std::vector<int> same_block(k_threads), same_small_block(k_threads), whole(k_threads);
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([&, t] {
            // A digest, not a copy: the heap figures below count the library's blocks.
            const auto digest = [] { return std::hash<std::string_view>{}(dsmpl_result_json()); };
            EXPECT_EQ(h->list(&io, host_test::k_settings, "/big", nullptr, 0), RTPLG_E_BUFFER);
            const size_t first = digest();
            const char *block = dsmpl_result_json();
            // Only thread 0 writes the shared strings, and they are read after the join, so they
            // need no lock.
            if (t == 0) big_doc = block;
            EXPECT_EQ(h->list(&io, host_test::k_settings, "/big", nullptr, 0), RTPLG_E_BUFFER);
            // The address alone would not show that the text is whole, and the digest alone would
            // not show that the block was reused.
            same_block[t] = dsmpl_result_json() == block && first == digest();
            keep_big[t] = t_result.keep;
            wait_for(k_threads);
            // Thread 0 measures between two meeting points. The others have finished their large
            // listings and cannot go on until it arrives at the second, so all sixteen large
            // blocks are held at that moment. The reading of `after` works the same way.
            if (t == 0) peak = heap_in_use();
            wait_for(2 * k_threads);
            EXPECT_EQ(h->list(&io, host_test::k_settings, "/one", nullptr, 0), RTPLG_E_BUFFER);
            const char *small = dsmpl_result_json();
            // A real copy is needed here, because the second small listing is written over the
            // text that `small` points to.
            const std::string one = small;
            keep_one[t] = t_result.keep;
            EXPECT_EQ(h->list(&io, host_test::k_settings, "/one", nullptr, 0), RTPLG_E_BUFFER);
            same_small_block[t] = dsmpl_result_json() == small && one == dsmpl_result_json();
            wait_for(3 * k_threads);
            if (t == 0) after = heap_in_use();
            wait_for(4 * k_threads);
            // The large folder again: the block grows back, the document is whole.
            EXPECT_EQ(h->list(&io, host_test::k_settings, "/big", nullptr, 0), RTPLG_E_BUFFER);
            whole[t] = first == digest();
            // The capacity must have grown again from the small block, which could not hold the
            // large document.
            keep_again[t] = t_result.keep;
            if (t == 0) one_doc = one;
        });
    for (std::thread &th : threads) th.join();
    ASSERT_GT(big_doc.size(), size_t{1} << 20);
    EXPECT_EQ(one_doc.rfind(R"({"items":[{"name":"a.mkv","path":"/one/a.mkv",)", 0), 0u) << one_doc;
    // Below 256, the text and its terminator fit into the smallest block expected further down.
    ASSERT_LT(one_doc.size(), 256u);
    for (int t = 0; t < k_threads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(same_block[t]) << "a repeated large listing took a new block";
        EXPECT_GT(keep_big[t], big_doc.size());
        // Growth may leave spare room, but no more than four times the text with its terminator: a
        // document of 1.2 MiB may keep about 4.8 MiB at most.
        EXPECT_LE(keep_big[t], 4 * (big_doc.size() + 1));
        // The block a fresh buffer would have for the small document.
        EXPECT_EQ(keep_one[t], 256u);
        EXPECT_TRUE(same_small_block[t]);
        EXPECT_TRUE(whole[t]);
        EXPECT_GT(keep_again[t], big_doc.size());
    }
#ifndef DSMPL_SANITIZED
    // Sixteen large blocks were held, and then none.
    EXPECT_GT(peak - before, k_threads * big_doc.size());
    // Each large document is over 1 MiB, so sixteen held blocks would exceed 16 MiB. The 4 MiB
    // allowance leaves room for small blocks and allocator overhead, but not for all threads
    // keeping theirs.
    EXPECT_LT(after - before, size_t{4} << 20) << "the large blocks are still held";
#else
    (void)before;
#endif
    dsmpl_forget_tokens();
}

// glibc serves large blocks with mmap when the threshold is fixed, and counts
// them globally: a thread whose slot texts outlive it shows up there.
TEST(HostSlots, SlotTextsReleasedWhenTheThreadEnds) {
#ifdef DSMPL_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks";
#else
    // Setting the threshold also turns off glibc's own adjustment of it, which would otherwise
    // raise it as mapped blocks are freed. Blocks above 64 KiB are then mapped and leave the count
    // as soon as they are freed. The setting lasts for the rest of the process.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    // Both strings are well above the 64 KiB threshold, so the slot texts made from them show up
    // in the mapped total.
    const std::string url(300 * 1024, 'a'); // dsmpl_redact's area: ~600 KiB
    const std::string big = "{\"x\":\"" + std::string(200 * 1024, 'b') + "\"}";
    const size_t before = mallinfo2().hblkhd;
    for (int i = 0; i < 20; i++)
        on_new_thread([&] {
            dsmpl_redact(url.c_str());
            dsmpl_publish(RTPLG_E_PROTOCOL, big.c_str(), big.c_str());
            // Written directly, so that this slot too holds a large text when the thread ends.
            dsmpl_slot_put(&t_ret, big.c_str());
        });
    const size_t after = mallinfo2().hblkhd;
    // The scratch areas alone would add about 20 * 600 = 12000 KiB if they were kept, far above
    // the 1024 KiB allowed here.
    EXPECT_LT(after, before + 1024 * 1024) << "slot texts of ended threads were kept";
#endif
}

} // namespace
