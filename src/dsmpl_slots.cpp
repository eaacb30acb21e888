// dsmpl_slots.cpp - the per-thread slots: the texts a call hands back to the
// host on the calling thread, released when the thread ends.
//
// Each slot is one dsmpl_slot: its text and, for a document's block, what
// the block may be used for next. The result slot lends its block to the
// thread's next document (dsmpl_slot_lend) and takes the finished document's
// block back (dsmpl_slot_take), so a thread's listings after the first write
// into memory whose pages are already in place.
#include <stdint.h>
#include <string.h>

#include "dsmpl_internal.h"

// Plain structures of thread_local storage: nothing the C++ runtime must
// construct or destroy. Their texts are released when the thread ends by the
// destructor of one pthread key, armed on the thread's first store.
constinit thread_local dsmpl_slot t_error = {};
constinit thread_local dsmpl_slot t_result = {};
constinit thread_local dsmpl_slot t_scratch = {};
constinit thread_local dsmpl_slot t_ret = {};

namespace {

// Blocks larger than this are not kept for the thread's next document, so
// that one huge listing does not pin its memory beyond the slot's lifetime.
constexpr size_t k_keep_max = size_t{64} << 20;

// A kept block more than this many times the size its document needs is
// shrunk to the block a fresh buffer would have for that document (at most
// twice the need): a thread that listed a large folder once does not keep
// its block while it lists small ones, and a thread that lists large folders
// again and again keeps a block it reuses (its documents fill it).
constexpr size_t k_keep_slack = 4;

// The capacity a buffer grown from empty reaches for `need` bytes: 256 times
// a power of two.
size_t fresh_cap(size_t need) {
    size_t c = 256;
    while (c < need) c *= 2;
    return c;
}

pthread_once_t g_slot_once = PTHREAD_ONCE_INIT;
pthread_key_t g_slot_key;
bool g_slot_key_ok; // written once under g_slot_once
constinit thread_local bool t_armed = false;

// Releases the text of a slot, wiped first when it holds a secret.
void release(dsmpl_slot *s) {
    if (s->secret && s->text) dsmpl_wipe(s->text, strlen(s->text));
    free(s->text);
    *s = dsmpl_slot{};
}

void release_slots(void *) {
    release(&t_error);
    release(&t_result);
    release(&t_scratch);
    release(&t_ret);
    // A later store on this thread (another key's destructor calling in)
    // arms the key again, and the next destructor round releases it.
    t_armed = false;
}

void make_slot_key() { g_slot_key_ok = pthread_key_create(&g_slot_key, release_slots) == 0; }

void arm_slots() {
    if (t_armed) return;
    pthread_once(&g_slot_once, make_slot_key);
    // Any non-null value makes the destructor run; it reads the slots directly.
    if (g_slot_key_ok && pthread_setspecific(g_slot_key, &t_armed) == 0) t_armed = true;
}

// If the host unloads the library while threads that stored results still run,
// their exit must not call into unmapped code.
__attribute__((destructor)) void drop_slot_key() {
    if (g_slot_key_ok) pthread_key_delete(g_slot_key);
}

bool points_into(const void *p, const char *block, size_t n) {
    const auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(block);
    return p && a >= b && a - b < n;
}

} // namespace

void dsmpl_slot_put(dsmpl_slot *s, const char *text) {
    char *copy = dsmpl_strdup(text ? text : ""); // copy first: text may be the slot's
    release(s);
    s->text = copy;
    arm_slots();
}

void dsmpl_slot_adopt(dsmpl_slot *s, char *text) {
    if (s->text != text) release(s);
    s->text = text;
    s->keep = 0;
    arm_slots();
}

void dsmpl_slot_take(dsmpl_slot *s, dsmpl_buf *doc) {
    if (doc->p && !doc->secret && doc->cap <= k_keep_max && doc->cap / k_keep_slack > doc->n + 1) {
        // realloc moves nothing when it shrinks in place; a failure leaves
        // the block as it was.
        const size_t c = fresh_cap(doc->n + 1);
        if (c < doc->cap) {
            if (void *p = realloc(doc->p, c)) {
                doc->p = static_cast<char *>(p);
                doc->cap = c;
            }
        }
    }
    dsmpl_slot_adopt(s, doc->p);
    s->secret = doc->p && doc->secret;
    if (doc->p && !doc->secret && doc->cap <= k_keep_max) s->keep = doc->cap;
    *doc = dsmpl_buf{};
}

void dsmpl_slot_lend(dsmpl_slot *s, dsmpl_buf *b, const void *in_use, const void *in_use2) {
    if (b->p || !s->text || s->keep == 0) return;
    if (points_into(in_use, s->text, s->keep) || points_into(in_use2, s->text, s->keep)) return;
    b->p = s->text;
    b->cap = s->keep;
    b->n = 0;
    b->p[0] = '\0';
    *s = dsmpl_slot{};
}

void dsmpl_publish(int rc, const char *err, const char *json) {
    dsmpl_slot_put(&t_error, rc != RTPLG_OK ? err : "");
    dsmpl_slot_put(&t_result, json);
}
