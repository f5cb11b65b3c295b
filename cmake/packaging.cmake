# Debian packages from the install components: `cpack -G DEB` in the build
# directory makes libvarkel0, libvarkel-dev and varkel. Run-time dependencies
# come from dpkg-shlibdeps; the three depend on each other at this version.
set(VARKEL_MAINTAINER "The libvarkel authors <maintainers@libvarkel.org>")
set(CPACK_PACKAGE_NAME varkel)
set(CPACK_PACKAGE_VENDOR "The libvarkel authors")
set(CPACK_PACKAGE_CONTACT "${VARKEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARKEL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped binaries, and no debug symbol packages: a build's debug
# information stays in the build directory.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE OFF)

set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET varkel_tool)
    list(APPEND CPACK_COMPONENTS_ALL tool)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE varkel)
set(VARKEL_DEB_SAME_VERSION "(= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvarkel${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "${PROJECT_DESCRIPTION}: shared library\nWrites ZIP archives of stored entries to stdio streams without seeking\n(ZIP64, CP437 names with a Unicode Path field, traditional encryption)\nand reads them as a push-driven stream.")
# A shlibs file (only the library package has a versioned library) tells
# packages built against it what to depend on.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ldconfig runs once per dpkg run, by trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvarkel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} ${VARKEL_DEB_SAME_VERSION}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "${PROJECT_DESCRIPTION}: development files\nThe header varkel.h, the libvarkel.so link, varkel.pc for pkg-config\nand the CMake package for find_package(varkel).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME varkel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} ${VARKEL_DEB_SAME_VERSION}")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "${PROJECT_DESCRIPTION}: the varkel command\nCreates, lists, tests and extracts stored ZIP archives, from files or\npipes, through libvarkel.")
# dpkg-shlibdeps must find libvarkel.so.0, which no installed package holds
# yet: it runs in each component's staging directory, beside which the library
# package's own is staged. (The tool's dependency on it is stated above.)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ../runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})

# Each package's /usr/share/doc/<package>: the licence as a machine-readable
# copyright file, and the Debian changelog, compressed as policy asks.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE VARKEL_COPYRIGHT REGEX "^Copyright ")
string(REGEX REPLACE "^Copyright (\\([cC]\\) )?" "" VARKEL_COPYRIGHT "${VARKEL_COPYRIGHT}")
# The licence's text below its copyright line, indented, blank lines as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE VARKEL_LICENSE_TEXT)
string(REGEX REPLACE "^.*\nCopyright [^\n]*\n\n" "" VARKEL_LICENSE_TEXT "${VARKEL_LICENSE_TEXT}")
string(REGEX REPLACE "\n+$" "" VARKEL_LICENSE_TEXT "${VARKEL_LICENSE_TEXT}")
string(REPLACE "\n\n" "\n.\n" VARKEL_LICENSE_TEXT "${VARKEL_LICENSE_TEXT}")
string(REPLACE "\n" "\n " VARKEL_LICENSE_TEXT " ${VARKEL_LICENSE_TEXT}")
configure_file(cmake/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
# The changelog's date is the configure time's, or SOURCE_DATE_EPOCH's.
string(TIMESTAMP VARKEL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(cmake/changelog.Debian.in ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
varkel_gzip(${PROJECT_BINARY_DIR}/debian/changelog.Debian ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

include(CPack)
