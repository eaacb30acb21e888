# 32-bit ARM (ARMv7, hard float) with Debian's cross toolchain; tests run
# under qemu-arm-static. See toolchain-cross-linux.cmake.
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(DSMPL_CROSS_TRIPLET arm-linux-gnueabihf)
set(DSMPL_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-cross-linux.cmake)
