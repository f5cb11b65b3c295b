# The shared library's interface: what it exports (checked on cross builds
# too: the host's binutils read the target's objects), and that an installed
# copy can be found and linked by a consumer (CMake package and pkg-config).
# (clang's UndefinedBehaviorSanitizer exports the type information of every
# function type the library calls through, for its function check: the
# uninstrumented builds and GCC's sanitizer build check the exports.)
if(NOT (VARKEL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    add_test(NAME exports
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_exports.sh $<TARGET_FILE:varkel>)
endif()
if(CMAKE_CROSSCOMPILING)
    return()
endif()
# Consumers built outside this build load the instrumented library of a
# sanitizer build, and need its runtimes.
set(varkel_consumer_environment "")
if(VARKEL_INSTRUMENT_FLAGS)
    string(REPLACE ";" " " flags "${VARKEL_INSTRUMENT_FLAGS}")
    string(REPLACE ";" " " link_flags "${VARKEL_INSTRUMENT_LINK_FLAGS}")
    set(varkel_consumer_environment "CFLAGS=${flags}" "CXXFLAGS=${flags}" "LDFLAGS=${link_flags}")
endif()
add_test(NAME install_consumers
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.sh ${PROJECT_BINARY_DIR}
            ${CMAKE_CURRENT_SOURCE_DIR}/install ${CMAKE_INSTALL_LIBDIR} ${CMAKE_CXX_COMPILER} ${CMAKE_C_COMPILER})
set_tests_properties(install_consumers PROPERTIES RUN_SERIAL TRUE LABELS install
    ENVIRONMENT "${varkel_consumer_environment}")

# The project as another one's subdirectory, and under its oldest CMake's policies.
add_test(NAME subproject
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_subproject.sh ${PROJECT_SOURCE_DIR}
            ${CMAKE_CXX_COMPILER} ${CMAKE_C_COMPILER} -DVARKEL_SANITIZE=${VARKEL_SANITIZE})
add_test(NAME cmake_policies
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_policies.sh ${PROJECT_SOURCE_DIR}
            ${CMAKE_CXX_COMPILER} ${CMAKE_C_COMPILER} -DVARKEL_SANITIZE=${VARKEL_SANITIZE})
set_tests_properties(subproject cmake_policies PROPERTIES LABELS install)
set_tests_properties(subproject PROPERTIES ENVIRONMENT "${varkel_consumer_environment}")

# One version in the header, the library, the tool and every package file.
add_executable(print_version install/print_version.c)
target_link_libraries(print_version PRIVATE varkel)
add_test(NAME version
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_version.sh ${PROJECT_SOURCE_DIR}/include/varkel.h
            ${PROJECT_BINARY_DIR} $<TARGET_FILE:print_version> $<$<TARGET_EXISTS:varkel_tool>:$<TARGET_FILE:varkel_tool>>)
set_tests_properties(version PROPERTIES LABELS install)

if(TARGET varkel_tool)
    add_test(NAME manpage
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_manpage.sh ${PROJECT_SOURCE_DIR}/doc/varkel.1
                $<TARGET_FILE:varkel_tool>)
    set_tests_properties(manpage PROPERTIES LABELS manpage SKIP_RETURN_CODE 77)

    # The Debian packages, unpacked and used: consumers, examples and the tool.
    if(VARKEL_BUILD_EXAMPLES)
        add_test(NAME packages
            COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_packages.sh ${PROJECT_BINARY_DIR}
                    ${PROJECT_SOURCE_DIR} ${CMAKE_INSTALL_LIBDIR} ${CMAKE_CXX_COMPILER} ${CMAKE_C_COMPILER})
        set_tests_properties(packages PROPERTIES LABELS package SKIP_RETURN_CODE 77 RUN_SERIAL TRUE TIMEOUT 600
            ENVIRONMENT "${varkel_consumer_environment}")
    endif()
endif()

# Each script installs what it uses: the demo only the build tools.
add_test(NAME setup_by_need COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_setup.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(setup_by_need PROPERTIES LABELS install)
