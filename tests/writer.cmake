# The writer: its records field by field, the failures of adding, sizes and
# offsets beyond 4 GiB, and archives checked by the common ZIP tools.
add_library(varkel_writer_testutil STATIC ${CMAKE_CURRENT_LIST_DIR}/test_writer_util.cpp)
target_link_libraries(varkel_writer_testutil PUBLIC varkel_testlib)

varkel_add_test(test_writer ${CMAKE_CURRENT_LIST_DIR}/test_writer.cpp)
target_link_libraries(test_writer PRIVATE varkel_writer_testutil)

# Each ZIP64 case reads a sparse file of about 4 GiB once or twice, seconds
# apiece, so the cases run as shards that ctest can run side by side.
set(VARKEL_ZIP64_SHARDS 6)
varkel_add_test(test_writer_zip64 ${CMAKE_CURRENT_LIST_DIR}/test_writer_zip64.cpp LABELS zip64)
target_link_libraries(test_writer_zip64 PRIVATE varkel_writer_testutil)
set_tests_properties(test_writer_zip64 PROPERTIES
    ENVIRONMENT "GTEST_TOTAL_SHARDS=${VARKEL_ZIP64_SHARDS};GTEST_SHARD_INDEX=0")
math(EXPR last_shard "${VARKEL_ZIP64_SHARDS} - 1")
foreach(shard RANGE 1 ${last_shard})
    add_test(NAME test_writer_zip64_${shard} COMMAND test_writer_zip64)
    set_tests_properties(test_writer_zip64_${shard} PROPERTIES LABELS zip64
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${VARKEL_ZIP64_SHARDS};GTEST_SHARD_INDEX=${shard}")
endforeach()
# The shard with the encrypted 4 GiB entry, the slowest test of all: ctest,
# which knows no run times on a clean build, starts it first.
set_tests_properties(test_writer_zip64_3 PROPERTIES COST 2000)

# Archives checked by unzip, 7zz, bsdtar and Python's zipfile. The same
# binary writes a real archive beyond 4 GiB under the `large` label.
varkel_add_test(test_writer_interop ${CMAKE_CURRENT_LIST_DIR}/test_writer_interop.cpp)
set_tests_properties(test_writer_interop PROPERTIES ENVIRONMENT "GTEST_FILTER=-LargeArchive.*")
add_test(NAME test_writer_large COMMAND test_writer_interop --gtest_filter=LargeArchive.*)
set_tests_properties(test_writer_large PROPERTIES LABELS large TIMEOUT 1800)

# Entries from open streams, the switches for modes and UTF-8 names, names
# refused, clamped times and a failing random source.
varkel_add_test(test_writer_stream ${CMAKE_CURRENT_LIST_DIR}/test_writer_stream.cpp)
target_link_libraries(test_writer_stream PRIVATE varkel_writer_testutil varkel_reader_testutil)
