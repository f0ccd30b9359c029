# Compiler flags shared by every target of the project.
add_library(wyvelle_warnings INTERFACE)
target_compile_options(wyvelle_warnings INTERFACE -Wall -Wextra)
if(WYVELLE_WERROR)
    target_compile_options(wyvelle_warnings INTERFACE -Werror)
endif()

# The library, the wyvelle command and the examples are held to more: no shadowed names, no
# silent narrowing, no extensions, no C casts. Tests and benchmarks stay at wyvelle_warnings.
add_library(wyvelle_strict_warnings INTERFACE)
target_link_libraries(wyvelle_strict_warnings INTERFACE wyvelle_warnings)
target_compile_options(wyvelle_strict_warnings INTERFACE
    -Wshadow -Wconversion -Wpedantic $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>)

if(WYVELLE_SANITIZE)
    add_compile_options(-fsanitize=${WYVELLE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${WYVELLE_SANITIZE})
endif()

# wyvelle_subdirectories(<folder>... [ELSEWHERE <folder>...]): adds the folders in the order given.
# A folder beside them with a CMakeLists.txt that is in neither list fails the configure, so that
# a new or renamed folder is never left out of the build without a word. ELSEWHERE names the
# folders that the same CMakeLists.txt adds under a condition, or that another one adds.
macro(wyvelle_subdirectories)
    cmake_parse_arguments(wyvelle_sub "" "" "ELSEWHERE" ${ARGN})
    foreach(wyvelle_sub_dir IN LISTS wyvelle_sub_UNPARSED_ARGUMENTS)
        add_subdirectory(${wyvelle_sub_dir})
    endforeach()
    file(GLOB wyvelle_sub_found RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
        ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    foreach(wyvelle_sub_file IN LISTS wyvelle_sub_found)
        get_filename_component(wyvelle_sub_dir ${wyvelle_sub_file} DIRECTORY)
        if(NOT wyvelle_sub_dir IN_LIST wyvelle_sub_UNPARSED_ARGUMENTS
           AND NOT wyvelle_sub_dir IN_LIST wyvelle_sub_ELSEWHERE)
            message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${wyvelle_sub_dir} has a "
                "CMakeLists.txt, but ${CMAKE_CURRENT_LIST_FILE} does not name the folder")
        endif()
    endforeach()
endmacro()
