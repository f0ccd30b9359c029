# Cross-compiling the 32-bit Windows DLL with Debian's mingw-w64 (g++-mingw-w64-i686).
#
# The posix thread-model variant is used: the library itself needs only Win32 critical sections,
# but GoogleTest, cross-built for the Windows test programs, wants the C++ thread library.
# winpthread is linked statically with the other runtimes, so nothing of it is imported.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(WYVELLE_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${WYVELLE_MINGW_PREFIX}-gcc-posix ${WYVELLE_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${WYVELLE_MINGW_PREFIX}-g++-posix ${WYVELLE_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${WYVELLE_MINGW_PREFIX}-windres)
find_program(WYVELLE_MINGW_OBJDUMP NAMES ${WYVELLE_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${WYVELLE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No runtime DLL of the compiler may be needed next to any program or library we build.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
