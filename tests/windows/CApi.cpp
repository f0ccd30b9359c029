/*
 * Expands the function list twice, into the table of ordinals and names and into the lookups that
 * fill the pointers, so the two cannot come to name different functions.
 */
#include "CApi.h"

const CFunctionName kCFunctions[24] = {
#define WYVELLE_C_ENTRY(ordinal, name) {ordinal, #name},
    WYVELLE_C_FUNCTIONS(WYVELLE_C_ENTRY)
#undef WYVELLE_C_ENTRY
};

bool CApi::bind(HMODULE module, Bind how) {
    bool all = true;
    // Through a neutral function type, the one cast between function pointers that is clean.
#define WYVELLE_C_BIND(ordinal, name)                                                              \
    name = reinterpret_cast<decltype(name)>(reinterpret_cast<void (*)(void)>(                      \
        how == Bind::ByOrdinal ? GetProcAddress(module, MAKEINTRESOURCEA(ordinal))                 \
                               : GetProcAddress(module, #name)));                                  \
    all = all && name != nullptr;
    // A failed lookup does not stop the rest: later pointers are still filled.
    WYVELLE_C_FUNCTIONS(WYVELLE_C_BIND)
#undef WYVELLE_C_BIND
    return all;
}
