# 64-bit ARM (ARMv8-A) with Debian's cross toolchain; tests run under
# qemu-aarch64-static. See toolchain-cross-linux.cmake.
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DSMPL_CROSS_TRIPLET aarch64-linux-gnu)
set(DSMPL_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-cross-linux.cmake)
