# The streaming reader: its input queue, its state machine over crafted
# archives, round trips through our writer, and archives of other tools.
add_library(varkel_reader_testutil STATIC ${CMAKE_CURRENT_LIST_DIR}/test_reader_util.cpp)
target_link_libraries(varkel_reader_testutil PUBLIC varkel_testlib)

foreach(part queue machine descriptor modes roundtrip interop shapes)
    varkel_add_test(test_reader_${part} ${CMAKE_CURRENT_LIST_DIR}/test_reader_${part}.cpp)
    target_link_libraries(test_reader_${part} PRIVATE varkel_reader_testutil)
endforeach()

# An entry beyond 4 GiB through writer and reader: seconds of work.
varkel_add_test(test_reader_zip64 ${CMAKE_CURRENT_LIST_DIR}/test_reader_zip64.cpp LABELS zip64)
set_tests_properties(test_reader_zip64 PROPERTIES COST 1500)

# The central directory check on its own, fed directories of our writer.
varkel_add_test(test_directory_check ${CMAKE_CURRENT_LIST_DIR}/test_directory_check.cpp)
target_link_libraries(test_directory_check PRIVATE varkel_reader_testutil)
