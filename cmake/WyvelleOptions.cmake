# Compiler flags shared by every target of the project.
add_library(wyvelle_warnings INTERFACE)
target_compile_options(wyvelle_warnings INTERFACE -Wall -Wextra)
if(WYVELLE_WERROR)
    target_compile_options(wyvelle_warnings INTERFACE -Werror)
endif()

# The library and the examples are held to more: no shadowed names, no silent narrowing, no
# extensions, no C casts. Tools, tests and benchmarks stay at wyvelle_warnings.
add_library(wyvelle_strict_warnings INTERFACE)
target_link_libraries(wyvelle_strict_warnings INTERFACE wyvelle_warnings)
target_compile_options(wyvelle_strict_warnings INTERFACE
    -Wshadow -Wconversion -Wpedantic $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>)

if(WYVELLE_SANITIZE)
    add_compile_options(-fsanitize=${WYVELLE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${WYVELLE_SANITIZE})
endif()
