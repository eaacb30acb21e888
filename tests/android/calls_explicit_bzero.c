/* A shared object that scripts/check-android-symbols.sh must reject: Android's
 * C library has no explicit_bzero. errno, which glibc spells
 * __errno_location and bionic __errno, must pass. */
#include <errno.h>
#include <string.h>
int wipe(void *p, size_t n) { explicit_bzero(p, n); return errno; }
