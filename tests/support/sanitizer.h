// sanitizer.h - DSMPL_SANITIZED is defined in builds under AddressSanitizer
// or ThreadSanitizer, whose runtimes own the allocator (tests that depend on
// glibc's allocator skip there).
#ifndef DSMPL_TEST_SANITIZER_H
#define DSMPL_TEST_SANITIZER_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DSMPL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DSMPL_SANITIZED 1
#endif
#endif

#endif // DSMPL_TEST_SANITIZER_H
