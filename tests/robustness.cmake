# Robustness: every allocation and every write failing in turn, and writers
# and readers on many threads at once (also run under ThreadSanitizer by
# scripts/test-sanitize.sh).
varkel_add_test(test_fault_sweeps ${CMAKE_CURRENT_LIST_DIR}/test_fault_sweeps.cpp)
target_link_libraries(test_fault_sweeps PRIVATE varkel_reader_testutil)
# The ZIP64 entry's runs each read a sparse file of 4 GiB once or twice.
add_test(NAME test_fault_sweeps_zip64 COMMAND test_fault_sweeps --gtest_filter=*Zip64*)
set_tests_properties(test_fault_sweeps_zip64 PROPERTIES LABELS zip64 TIMEOUT 600)
varkel_add_test(test_threads ${CMAKE_CURRENT_LIST_DIR}/test_threads.cpp)
target_link_libraries(test_threads PRIVATE varkel_reader_testutil)
# These tests create and read many small files: keep them in memory where
# the machine allows.
if(EXISTS /dev/shm AND IS_DIRECTORY /dev/shm)
    set(varkel_robustness_tmp TMPDIR=/dev/shm)
endif()
set_tests_properties(test_fault_sweeps PROPERTIES ENVIRONMENT "GTEST_FILTER=-*Zip64*;${varkel_robustness_tmp}")
set_tests_properties(test_threads test_fault_sweeps_zip64 PROPERTIES ENVIRONMENT "${varkel_robustness_tmp}")

# On a clean build ctest knows no run times yet: the slowest tests start first.
set_tests_properties(test_fault_sweeps_zip64 PROPERTIES COST 1400)
