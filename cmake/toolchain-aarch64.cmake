# Cross-compiling for 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu); the
# programs run under qemu-user (qemu-aarch64, from qemu-user or qemu-user-static) with the cross
# C library as their root for the dynamic loader and its libraries.
#
# Libraries the tests and benchmarks link (GoogleTest, Google Benchmark, expat) come from the
# arm64 multiarch packages (libgtest-dev:arm64 ...) under /usr/lib/aarch64-linux-gnu; header-only
# packages are found where the host has them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(WYVELLE_CROSS_PREFIX aarch64-linux-gnu)
find_program(CMAKE_C_COMPILER NAMES ${WYVELLE_CROSS_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${WYVELLE_CROSS_PREFIX}-g++ REQUIRED)

# The loader and the C and C++ runtimes all come from the cross toolchain's root: the arm64
# multiarch packages bring a C library of their own (into /lib/aarch64-linux-gnu, listed in the
# host's loader cache), and a loader of one build with the C library of another hangs at the
# first thread. LD_LIBRARY_PATH is searched before that cache.
set(WYVELLE_CROSS_ROOT /usr/${WYVELLE_CROSS_PREFIX})
find_program(WYVELLE_QEMU NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WYVELLE_QEMU} -L ${WYVELLE_CROSS_ROOT} -E
    LD_LIBRARY_PATH=${WYVELLE_CROSS_ROOT}/lib)

# Host programs (the compilers, qemu) run as they are; libraries and packages only for the target:
# the library architecture keeps the search in the aarch64-linux-gnu folders of /usr.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config likewise reads only the target's .pc files (and the architecture-free ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${WYVELLE_CROSS_PREFIX}/pkgconfig:/usr/share/pkgconfig)
