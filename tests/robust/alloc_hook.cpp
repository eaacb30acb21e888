// alloc_hook.cpp - see alloc_hook.h.
#include "alloc_hook.h"

#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

namespace {

// Plain thread-locals with constant initialisers: no allocation, no
// constructor, usable from inside malloc.
__thread int t_armed;
// Numbers the allocation calls of one armed run from 1. arm() restarts it and disarm() returns it.
__thread long t_count;
__thread long t_fail_at;
__thread int t_mode;
__thread int t_hit;
// Shared by all threads because a block may be freed on another thread than the one that allocated
// it. The thread-locals here serve one thread each.
std::atomic<long> g_live{0};
__thread char t_needle[256];
__thread size_t t_needle_n;
__thread long t_watched;

// Searches the whole usable size, which can exceed the size asked for. The block must still be
// allocated, and with no needle set the search is skipped.
bool holds(void *p) {
    return p && t_needle_n && memmem(p, malloc_usable_size(p), t_needle, t_needle_n);
}

// Counts a block about to be freed that still holds the watched bytes.
void look(void *p) {
    if (holds(p)) ++t_watched;
}

// realloc() that moves a block frees the old one as it was: counted like a
// free() when the old block held the watched bytes.
void look_moved(void *old, bool held, void *p) {
    if (held && p && p != old) ++t_watched;
}

// With arm(3, once), calls 1 and 2 pass, call 3 fails and call 4 passes; with from_then, call 4
// fails too. A fail_at of 0 only counts.
bool should_fail() {
    if (!t_armed) return false;
    long k = ++t_count;
    if (t_fail_at > 0 && (k == t_fail_at || (t_mode == ah::from_then && k > t_fail_at))) {
        t_hit = 1;
        return true;
    }
    return false;
}

} // namespace

namespace ah {

void arm(long fail_at, mode m) {
    t_count = 0;
    t_fail_at = fail_at;
    t_mode = m;
    t_hit = 0;
    t_armed = 1;
}

// Leaves t_hit alone, so hit() still answers for the run after disarming.
long disarm() {
    t_armed = 0;
    return t_count;
}

bool hit() { return t_hit != 0; }

long live() { return g_live.load(std::memory_order_relaxed); }

// Copies the needle, so the caller's string need not outlive the call. The tally restarts even
// when null turns watching off.
void watch(const char *needle) {
    t_needle_n = needle ? strnlen(needle, sizeof t_needle - 1) : 0;
    if (t_needle_n) memcpy(t_needle, needle, t_needle_n);
    t_watched = 0;
}

long watched() { return t_watched; }

} // namespace ah

#if defined(DSMPL_ALLOC_WRAP)

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);

void *__wrap_malloc(size_t n) {
    if (should_fail()) return nullptr;
    void *p = __real_malloc(n);
    if (p) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void *__wrap_calloc(size_t a, size_t b) {
    if (should_fail()) return nullptr;
    void *p = __real_calloc(a, b);
    if (p) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void *__wrap_realloc(void *old, size_t n) {
    // An injected failure returns before the real call, so the old block stays valid and counted,
    // as after a genuine realloc() failure.
    if (should_fail()) return nullptr;
    // Must be read before the real call, since a moved block is already freed when that returns.
    const bool held = holds(old);
    void *p = __real_realloc(old, n);
    look_moved(old, held, p);
    if (p && !old) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void __wrap_free(void *p) {
    look(p);
    if (p) g_live.fetch_sub(1, std::memory_order_relaxed);
    __real_free(p);
}
}

bool ah::covers_json() { return false; }

#else

extern "C" {
// The C library's own entry points; forwarding to malloc() here would re-enter the replacement
// without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n) {
    if (should_fail()) return nullptr;
    void *p = __libc_malloc(n);
    if (p) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void *calloc(size_t a, size_t b) {
    if (should_fail()) return nullptr;
    void *p = __libc_calloc(a, b);
    if (p) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void *realloc(void *old, size_t n) {
    if (should_fail()) return nullptr;
    const bool held = holds(old);
    void *p = __libc_realloc(old, n);
    look_moved(old, held, p);
    // Resizing an existing block leaves the total unchanged; only a null old pointer makes a new
    // one.
    if (p && !old) g_live.fetch_add(1, std::memory_order_relaxed);
    // In glibc, realloc() to size 0 frees the block and returns null, so it leaves the total here.
    if (!p && old && n == 0) g_live.fetch_sub(1, std::memory_order_relaxed);
    return p;
}
void free(void *p) {
    look(p);
    if (p) g_live.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(p);
}
// The aligned forms are counted too, so that free() stays balanced.
void *memalign(size_t a, size_t n) {
    // Does not go through should_fail(), so an armed run neither numbers nor fails aligned
    // requests.
    void *p = __libc_memalign(a, n);
    if (p) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void *aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) {
    void *p = memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

bool ah::covers_json() { return true; }

#endif
