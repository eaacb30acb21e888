// dsmpl_platform.cpp - the two things the C libraries of the library's
// targets offer under different names, each behind one function: the wipe
// of secrets (dsmpl_wipe) and random bytes (dsmpl_random_bytes, and the
// process's seed drawn from them once).
//
// The floor is Android's C library at API 24: it has arc4random_buf, but
// neither explicit_bzero (at no level), memset_explicit (from 34) nor
// getrandom (from 28). Each call below is chosen at compile time from what
// the target's headers declare; where nothing better exists a portable path
// does the same work.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "dsmpl_internal.h"

// ---- The wipe: memset_explicit (C23; Android from API 34), explicit_bzero
// (glibc from 2.25, musl, FreeBSD, OpenBSD, DragonFly), or the portable
// memset below. DSMPL_PORTABLE_WIPE forces the portable one, so that the
// tests of freed blocks can run against it on any host.
#if defined(DSMPL_PORTABLE_WIPE)
#define DSMPL_WIPE_PORTABLE 1
#elif defined(__ANDROID__)
#if __ANDROID_API__ >= 34
#define DSMPL_WIPE_MEMSET_EXPLICIT 1
#else
#define DSMPL_WIPE_PORTABLE 1
#endif
#elif defined(__GLIBC__)
#if __GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 25)
#define DSMPL_WIPE_EXPLICIT_BZERO 1
#else
#define DSMPL_WIPE_PORTABLE 1
#endif
#elif defined(__linux__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__DragonFly__)
// A Linux C library that is neither glibc nor bionic is musl (which names
// itself by no macro); musl has explicit_bzero from 1.1.20.
#define DSMPL_WIPE_EXPLICIT_BZERO 1
#else
#define DSMPL_WIPE_PORTABLE 1
#endif

// ---- Random bytes: arc4random_buf where the C library has it, else
// getrandom where it is declared, else neither; behind both, /dev/urandom and
// then a mix of clocks and addresses.
//
// arc4random_buf: Android at every level, glibc from 2.36, the BSDs, macOS.
#if defined(__ANDROID__) || defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || \
    defined(__NetBSD__) || defined(__DragonFly__) ||                                           \
    (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 36)))
#define DSMPL_HAVE_ARC4RANDOM 1
#endif
// getrandom: Android from API 28, glibc from 2.25, musl.
#if (defined(__ANDROID__) && __ANDROID_API__ >= 28) ||                                       \
    (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 25))) || \
    (defined(__linux__) && !defined(__GLIBC__) && !defined(__ANDROID__))
#define DSMPL_HAVE_GETRANDOM 1
#include <sys/random.h>
#endif

namespace {

#if DSMPL_WIPE_PORTABLE
// The compiler cannot see which function a volatile pointer holds, so it
// cannot drop the stores as dead when the block is freed right after; the
// barrier tells it the bytes at `p` are read afterwards.
void *(*const volatile k_opaque_memset)(void *, int, size_t) = memset;

void wipe_portable(void *p, size_t n) {
    k_opaque_memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}
#endif

// Fills from the C library's random call. false when there is none, or when
// getrandom failed (a kernel without it, a seccomp filter that refuses it).
// arc4random_buf reports no failure: its C library reads the kernel's pool
// (with /dev/urandom behind it) and ends the process only when neither
// gives anything.
bool fill_libc(void *p, size_t n) {
#if DSMPL_HAVE_ARC4RANDOM
    arc4random_buf(p, n);
    return true;
#elif DSMPL_HAVE_GETRANDOM
    auto *o = static_cast<unsigned char *>(p);
    while (n > 0) {
        const ssize_t got = getrandom(o, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        o += got;
        n -= static_cast<size_t>(got);
    }
    return true;
#else
    (void)p;
    (void)n;
    return false;
#endif
}

// Fills from /dev/urandom with plain open/read (no stdio buffer, no stream
// lock). false when the device cannot be read whole.
bool fill_device(void *p, size_t n) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    auto *o = static_cast<unsigned char *>(p);
    while (n > 0) {
        const ssize_t got = read(fd, o, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        o += got;
        n -= static_cast<size_t>(got);
    }
    close(fd);
    return n == 0;
}

// splitmix64's finaliser: every input bit reaches every output bit.
uint64_t mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

uint64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The last resort: not secret, but different for every call of a process
// (a counter), between processes (the clocks, the addresses of this call's
// stack and of the caller's block, which address randomisation moves) and
// between threads.
constinit uint64_t g_mix_calls = 0; // atomic

void fill_mix(void *p, size_t n) {
    const uint64_t call = __atomic_add_fetch(&g_mix_calls, 1, __ATOMIC_RELAXED);
    int local = 0;
    uint64_t st = clock_ns(CLOCK_REALTIME) ^ mix64(clock_ns(CLOCK_MONOTONIC)) ^
                  mix64(reinterpret_cast<uintptr_t>(p)) ^
                  mix64(reinterpret_cast<uintptr_t>(&local) + call) ^
                  mix64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&g_mix_calls)) ^
                        static_cast<uint64_t>(getpid()));
    auto *o = static_cast<unsigned char *>(p);
    while (n > 0) {
        st += 0x9e3779b97f4a7c15ull; // splitmix64's step
        const uint64_t w = mix64(st);
        const size_t k = n < 8 ? n : 8;
        memcpy(o, &w, k);
        o += k;
        n -= k;
    }
}

pthread_once_t g_seed_once = PTHREAD_ONCE_INIT;
uint64_t g_seed; // written once, under g_seed_once (and by the tests' hook)

void draw_seed() { dsmpl_random_bytes(&g_seed, sizeof g_seed); }

} // namespace

void dsmpl_wipe(void *p, size_t n) {
    if (!p || !n) return;
#if DSMPL_WIPE_MEMSET_EXPLICIT
    memset_explicit(p, 0, n);
#elif DSMPL_WIPE_EXPLICIT_BZERO
    explicit_bzero(p, n);
#else
    wipe_portable(p, n);
#endif
}

const char *dsmpl_wipe_kind(void) {
#if DSMPL_WIPE_MEMSET_EXPLICIT
    return "memset_explicit";
#elif DSMPL_WIPE_EXPLICIT_BZERO
    return "explicit_bzero";
#else
    return "portable";
#endif
}

void dsmpl_random_bytes(void *p, size_t n) {
    if (!p || !n) return;
    if (fill_libc(p, n) || fill_device(p, n)) return;
    fill_mix(p, n);
}

int dsmpl_random_from(dsmpl_random_source src, void *p, size_t n) {
    switch (src) {
    case dsmpl_random_libc:
        return fill_libc(p, n);
    case dsmpl_random_device:
        return fill_device(p, n);
    case dsmpl_random_mix:
        fill_mix(p, n);
        return 1;
    }
    return 0;
}

uint64_t dsmpl_process_seed(void) {
    pthread_once(&g_seed_once, draw_seed);
    return __atomic_load_n(&g_seed, __ATOMIC_RELAXED);
}

void dsmpl_process_seed_set(uint64_t seed) {
    pthread_once(&g_seed_once, draw_seed);
    __atomic_store_n(&g_seed, seed, __ATOMIC_RELAXED);
}
