# The shared library's interface: what it exports (checked on cross builds
# too: the host's binutils read the target's objects), and that an installed
# copy can be found and linked by a consumer (CMake package and pkg-config).
add_test(NAME exports
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_exports.sh $<TARGET_FILE:varkel>)
if(NOT CMAKE_CROSSCOMPILING)
    add_test(NAME install_consumers
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.sh
                ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/install ${CMAKE_CXX_COMPILER} ${CMAKE_C_COMPILER})
    set_tests_properties(install_consumers PROPERTIES RUN_SERIAL TRUE)
endif()
