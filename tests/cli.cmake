# The varkel command, driven from Python: one test per group of cases.
find_package(Python3 COMPONENTS Interpreter)
if(TARGET varkel_tool AND Python3_Interpreter_FOUND AND NOT CMAKE_CROSSCOMPILING)
    foreach(group Create Read Extract Password Progress Usage)
        add_test(NAME cli_${group}
            COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cli/test_cli.py ${group}Tests)
        set_tests_properties(cli_${group} PROPERTIES
            ENVIRONMENT "VARKEL=$<TARGET_FILE:varkel_tool>" LABELS cli TIMEOUT 300)
    endforeach()
endif()
