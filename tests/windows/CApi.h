/*
 * Keeps a single macro list of ordinals and names from which the table, the pointer members and
 * their lookups are generated, so a function is added in one place. The caller loads the DLL,
 * passes its module to bind, checks the result and then calls through the members, which are null
 * until then. The pointers are good only while that module stays loaded.
 */
#pragma once

// The extension's C functions bound from a loaded Wyvelle.dll, the way an application or a
// language binding binds them: by ordinal or by name, through GetProcAddress.

#include <windows.h>

#include <wyvelle/wyvelle.h>

// Every C function with its ordinal.
#define WYVELLE_C_FUNCTIONS(X)                                                                     \
    X(5, FecGetTickCount)                                                                          \
    X(6, FecEncoderSetSinkFunction)                                                                \
    X(7, FecEncoderSetStreamTag)                                                                   \
    X(8, FecEncoderInit)                                                                           \
    X(9, FecEncoderSendFrame)                                                                      \
    X(10, FecEncoderClose)                                                                         \
    X(11, FecEncoderSetClock)                                                                      \
    X(12, FecEncoderSetLatency)                                                                    \
    X(13, FecEncoderFlush)                                                                         \
    X(14, FecEncoderPoll)                                                                          \
    X(15, FecEncoderGetStats)                                                                      \
    X(16, FecEncoderSetOption)                                                                     \
    X(17, FecDecoderInit)                                                                          \
    X(18, FecDecoderClose)                                                                         \
    X(19, FecDecoderReceive)                                                                       \
    X(20, FecDecoderGetFrame)                                                                      \
    X(21, FecDecoderGetFrameInfo)                                                                  \
    X(22, FecDecoderSetClock)                                                                      \
    X(23, FecDecoderSetLatency)                                                                    \
    X(24, FecDecoderPoll)                                                                          \
    X(25, FecDecoderGetStats)                                                                      \
    X(26, FecDecoderSetOption)                                                                     \
    X(27, FecEncoderSetKey)                                                                        \
    X(28, FecDecoderSetKey)

// One row of the list as plain data, so that a test can loop over the exports, which the
// separately typed members do not allow.
struct CFunctionName {
    unsigned ordinal;
    const char* name;
};

// Ordinals 5 to 28 make 24 rows. The size is written out here and at the definition, so both must
// grow with the list; a surplus row does not compile.
extern const CFunctionName kCFunctions[24];

// One pointer per function, of the type the header declares; members are named as the functions.
struct CApi {
    // Selects what GetProcAddress is given: the number, packed by MAKEINTRESOURCEA, or the name as
    // a string.
    enum class Bind { ByOrdinal, ByName };

    // False when any function is missing.
    bool bind(HMODULE module, Bind how);

// The leading :: picks the function the header declares and not the member of the same name. The
// member's type thus takes over its parameters and calling convention.
#define WYVELLE_C_MEMBER(ordinal, name) decltype(&::name) name = nullptr;
    WYVELLE_C_FUNCTIONS(WYVELLE_C_MEMBER)
#undef WYVELLE_C_MEMBER
};
