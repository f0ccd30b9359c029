# Debian packages, made by `cpack -G DEB` from a build configured with CMAKE_INSTALL_PREFIX=/usr
# (the package preset), one per install component:
#   libwyvelle0     the shared library under its soname
#   libwyvelle-dev  header, libwyvelle.so link, static library, CMake package files, pkg-config file
#   wyvelle         the wyvelle command, its man page, bash completion and systemd units
# each with its copyright file and Debian changelog in /usr/share/doc/<package>.
set(CPACK_PACKAGE_NAME wyvelle)
set(CPACK_PACKAGE_VENDOR "The Wyvelle developers")
# Who answers for the packages; a distributor building them sets the real address.
set(WYVELLE_PACKAGE_CONTACT "Wyvelle developers <wyvelle@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT ${WYVELLE_PACKAGE_CONTACT})
# No package-wide summary: each component's description starts with its own.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development tools)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# dpkg-shlibdeps names the C and C++ runtime packages; the library's own package comes from the
# shlibs file its package declares.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux/runtime${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libwyvelle${PROJECT_VERSION_MAJOR})
# The ldconfig trigger, as Debian wants it (CPack's own ldconfig calls stay beside it).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "packet-level forward error correction, shared library
Adds Reed-Solomon parity packets to a one-way stream of frames over a lossy
datagram link and rebuilds what was lost on the receiving side.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libwyvelle-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "packet-level forward error correction, development files
The C and C++ header, the static library, the CMake package
(find_package(wyvelle)) and the pkg-config file.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME wyvelle)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "packet-level forward error correction, the wyvelle command
Simulates what FEC buys on a lossy link (wyvelle sim), moves a file over UDP
(wyvelle send, wyvelle recv) and carries any application's UDP datagrams
across a lossy link, repaired (wyvelle encode, wyvelle decode), also as
systemd services, one per configuration file.")
# Component dependencies become exact-version Depends between the packages.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# What each package holds in /usr/share/doc/<package>: the copyright file and the Debian changelog
# (compressed, as Debian wants it), and for the command and the development files the README and
# examples.
set(WYVELLE_RELEASE_DATE "Wed, 30 Dec 2026 12:00:00 +0000") # of this version, for the changelog
set(wyvelle_docs ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${wyvelle_docs}/changelog.Debian
    @ONLY)
add_custom_command(OUTPUT ${wyvelle_docs}/changelog.Debian.gz ${wyvelle_docs}/README.md.gz
    COMMAND gzip -9 -n -c ${wyvelle_docs}/changelog.Debian > ${wyvelle_docs}/changelog.Debian.gz
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/README.md > ${wyvelle_docs}/README.md.gz
    DEPENDS ${wyvelle_docs}/changelog.Debian ${PROJECT_SOURCE_DIR}/README.md
    COMMENT "Compressing the packages' documentation")
add_custom_target(wyvelle_docs ALL DEPENDS ${wyvelle_docs}/changelog.Debian.gz
    ${wyvelle_docs}/README.md.gz)
foreach(pair runtime:${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}
             development:${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME}
             tools:${CPACK_DEBIAN_TOOLS_PACKAGE_NAME})
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${wyvelle_docs}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES ${wyvelle_docs}/README.md.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_TOOLS_PACKAGE_NAME} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/tools/wyvelle/service/encode-example.conf
    ${PROJECT_SOURCE_DIR}/tools/wyvelle/service/decode-example.conf
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_TOOLS_PACKAGE_NAME}/examples
    COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/examples/lossy_stream.cpp ${PROJECT_SOURCE_DIR}/examples/c_stream.c
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME}/examples
    COMPONENT development)

include(CPack)
