# Compiler flags shared by every target of the project.
add_library(wyvelle_warnings INTERFACE)
target_compile_options(wyvelle_warnings INTERFACE -Wall -Wextra)
if(WYVELLE_WERROR)
    target_compile_options(wyvelle_warnings INTERFACE -Werror)
endif()

if(WYVELLE_SANITIZE)
    add_compile_options(-fsanitize=${WYVELLE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${WYVELLE_SANITIZE})
endif()
