# Wyvelle.dll, the 32-bit Windows product, made from the same objects as the Linux library.
#
# The export table comes from Wyvelle.def alone (nothing is marked dllexport, so the linker
# exports nothing by itself): the four Create and Destroy functions by ordinal without names, the
# extension's functions at ordinals 5 to 26 under their C names, module name "Wyvelle.dll". They
# are all __cdecl, whose only decoration is the leading underscore of 32-bit symbols; the .def
# names them without it, and the table carries the plain C names.
#
# The compiler's runtimes (libgcc, libstdc++, winpthread) are linked in statically, so the DLL
# needs nothing but system DLLs on the application's machine.
add_library(wyvelle SHARED $<TARGET_OBJECTS:wyvelle_obj> ${CMAKE_CURRENT_LIST_DIR}/Wyvelle.def)
add_library(wyvelle::wyvelle ALIAS wyvelle)
set_target_properties(wyvelle PROPERTIES
    OUTPUT_NAME Wyvelle
    PREFIX ""
    SUFFIX ".dll"
    IMPORT_PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_link_libraries(wyvelle PRIVATE winmm advapi32)
target_link_options(wyvelle PRIVATE -static -static-libgcc -static-libstdc++
    -Wl,--no-undefined
    # The static runtimes bring their own debug information; a release DLL ships without it.
    $<$<NOT:$<CONFIG:Debug,RelWithDebInfo>>:-s>)

# The static library serves in-tree programs built for Windows.
target_link_libraries(wyvelle_static PUBLIC winmm advapi32)
