// A shared object that scripts/check-android-symbols.sh must reject: operator
// new comes from the C++ runtime, which the library does not use.
#include <new>
extern "C" void *grab(unsigned n) { return ::operator new(n, std::nothrow); }
