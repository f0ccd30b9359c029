# libwyvelle.so: the product on Linux. Only the C functions of the public header leave it (the
# version script lists them); hidden visibility keeps the rest private and the version script
# makes sure of it, also for anything a compiler or the standard library would otherwise export.
add_library(wyvelle SHARED $<TARGET_OBJECTS:wyvelle_obj>)
add_library(wyvelle::wyvelle ALIAS wyvelle)
set(wyvelle_map ${CMAKE_CURRENT_LIST_DIR}/libwyvelle.map)
set_target_properties(wyvelle PROPERTIES
    OUTPUT_NAME wyvelle
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${wyvelle_map})
target_link_options(wyvelle PRIVATE -Wl,--version-script=${wyvelle_map})
# Every symbol must resolve inside the library, except in sanitizer builds: clang leaves the
# sanitizer runtime to the executable, so a sanitized shared library has undefined references.
if(NOT WYVELLE_SANITIZE)
    target_link_options(wyvelle PRIVATE -Wl,--no-undefined -Wl,-z,defs)
endif()
find_package(Threads REQUIRED)
target_link_libraries(wyvelle PRIVATE Threads::Threads)
target_include_directories(wyvelle PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# Install components, one Debian package each (cmake/Packaging.cmake): runtime holds the library
# under its soname, development the rest a build against it needs, tools the wyvelle command.
# The static library is the same objects archived, for programs that ship as one file.
set_target_properties(wyvelle_static PROPERTIES OUTPUT_NAME wyvelle EXPORT_NAME static)
install(TARGETS wyvelle EXPORT wyvelleTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS wyvelle_static EXPORT wyvelleTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/wyvelle/wyvelle.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wyvelle COMPONENT development)

include(CMakePackageConfigHelpers)
set(wyvelle_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/wyvelle)
install(EXPORT wyvelleTargets NAMESPACE wyvelle:: DESTINATION ${wyvelle_cmake_dir}
    COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/wyvelleConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/wyvelleConfig.cmake
    INSTALL_DESTINATION ${wyvelle_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/wyvelleConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wyvelleConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/wyvelleConfigVersion.cmake
    DESTINATION ${wyvelle_cmake_dir} COMPONENT development)

# The .pc file names the prefix the tree is installed to, which `cmake --install --prefix` may
# choose only then: it is written at install time, so that pkg-config prints plain paths (none at
# all for /usr, which it leaves out). A tree moved after that is found with
# `pkg-config --define-prefix`.
set(WYVELLE_PC_PREFIX "@WYVELLE_PC_PREFIX@") # left for the install
configure_file(${PROJECT_SOURCE_DIR}/cmake/wyvelle.pc.in ${CMAKE_CURRENT_BINARY_DIR}/wyvelle.pc.in
    @ONLY)
install(CODE "set(WYVELLE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(${CMAKE_CURRENT_BINARY_DIR}/wyvelle.pc.in ${CMAKE_CURRENT_BINARY_DIR}/wyvelle.pc
        @ONLY)" COMPONENT development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wyvelle.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
