// alloc_hook.h - a test-only allocator that fails chosen allocations.
//
// The test binary replaces malloc, calloc, realloc and free (by defining them
// and forwarding to the C library, or, in sanitizer builds, by linking with
// -Wl,--wrap so that only the library's own calls pass through the hook).
// Nothing is counted or failed unless the calling thread has armed the hook,
// so the test framework's own allocations are never affected.
#ifndef DSMPL_ALLOC_HOOK_H
#define DSMPL_ALLOC_HOOK_H

#include <stddef.h>

namespace ah {

enum mode {
    once,      // only the k-th allocation fails
    from_then, // the k-th and every later allocation fail
};

// Starts counting allocations on this thread; the fail_at-th fails (0: none).
void arm(long fail_at, mode m = once);
// Stops counting; returns the number of allocations seen while armed.
long disarm();
// Whether the armed run reached its failure point.
bool hit();
// Blocks currently allocated through the hook (all threads, armed or not).
long live();
// True when the hook covers the JSON library's allocations too (interposed
// malloc); false under --wrap, where only the library's own calls count.
bool covers_json();

// Watches the blocks this thread frees, with free() or by a realloc() that
// moves them, for the bytes of `needle` (at most 255 of them; null stops
// watching).
void watch(const char *needle);
// The number of blocks freed while still holding the needle since watch().
long watched();

} // namespace ah

#endif // DSMPL_ALLOC_HOOK_H
