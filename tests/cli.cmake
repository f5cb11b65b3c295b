# The varkel command, driven from Python: one test per group of cases. In a
# cross build the tool runs through the emulator, by way of a small wrapper,
# since the tests start it from the host's Python.
find_package(Python3 COMPONENTS Interpreter)
if(TARGET varkel_tool AND Python3_Interpreter_FOUND)
    set(varkel_cli $<TARGET_FILE:varkel_tool>)
    if(CMAKE_CROSSCOMPILING)
        if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
            return()
        endif()
        list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "' '" emulator)
        set(varkel_cli ${CMAKE_CURRENT_BINARY_DIR}/varkel-emulated)
        get_target_property(tool_dir varkel_tool RUNTIME_OUTPUT_DIRECTORY)
        get_target_property(tool_name varkel_tool OUTPUT_NAME)
        file(WRITE ${varkel_cli}.new/varkel-emulated "#!/bin/sh\nexec '${emulator}' '${tool_dir}/${tool_name}' \"$@\"\n")
        file(COPY ${varkel_cli}.new/varkel-emulated DESTINATION ${CMAKE_CURRENT_BINARY_DIR}
            FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    endif()
    foreach(group Create Read Extract Name Interop Password Progress Usage Member Compressed Restore Leftover)
        add_test(NAME cli_${group}
            COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cli/test_cli.py ${group}Tests)
        set_tests_properties(cli_${group} PROPERTIES
            ENVIRONMENT "VARKEL=${varkel_cli}" LABELS cli TIMEOUT 300)
    endforeach()
    foreach(group Operand Change Race Output Attribute Path Link Password Help)
        add_test(NAME cli_create_${group}
            COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cli/test_cli_create.py Create${group}Tests)
        set_tests_properties(cli_create_${group} PROPERTIES
            ENVIRONMENT "VARKEL=${varkel_cli}" LABELS cli TIMEOUT 300)
    endforeach()
    foreach(group Ambiguous Placement Unusual)
        add_test(NAME cli_shapes_${group}
            COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cli/test_cli_shapes.py ${group}Tests)
        set_tests_properties(cli_shapes_${group} PROPERTIES
            ENVIRONMENT "VARKEL=${varkel_cli}" LABELS cli TIMEOUT 300)
    endforeach()
endif()
