# Shared part of the Debian cross toolchain files (toolchain-<triplet>.cmake).
# The including file sets DSMPL_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR and
# DSMPL_CROSS_QEMU before including this one.
#
# Compilers: Debian's cross g++ (crossbuild-essential-<arch>), which compiles
# and links against its own C library and C++ runtime.
# Target packages (yyjson, GoogleTest): the multiarch ones, installed as
# <package>:<arch> under /usr/lib/<triplet>.
# Running: user-mode qemu with "/" as its library prefix, so that an emulated
# program gets the dynamic loader and every library, the C library and the
# C++ runtime included, from the multiarch directories /lib/<triplet> and
# /usr/lib/<triplet>, never from the cross toolchain's /usr/<triplet>.
# QEMU_LD_PREFIX in the environment cannot change that.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${DSMPL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DSMPL_CROSS_TRIPLET}-g++)
set(CMAKE_AR ${DSMPL_CROSS_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${DSMPL_CROSS_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${DSMPL_CROSS_TRIPLET}-strip CACHE FILEPATH "")

# Packages are found in the multiarch directories of this triplet only
# (<prefix>/lib/<triplet>/cmake/...), never in the build machine's own.
set(CMAKE_LIBRARY_ARCHITECTURE ${DSMPL_CROSS_TRIPLET})
set(CMAKE_IGNORE_PREFIX_PATH /usr/local)

find_program(DSMPL_CROSS_QEMU_PATH ${DSMPL_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DSMPL_CROSS_QEMU_PATH} -L /)

# g++ notes on ARM that passing some aggregates changed in GCC 7.1; nothing
# here is linked with code built by older compilers.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
