# AES entries: the support layer's cryptography and the framing of one
# entry, then whole archives through writer and reader, and other tools'.
varkel_add_test(test_aes_crypto ${CMAKE_CURRENT_LIST_DIR}/test_aes_crypto.cpp)
varkel_add_test(test_aes_entries ${CMAKE_CURRENT_LIST_DIR}/test_aes_entries.cpp)
target_link_libraries(test_aes_entries PRIVATE varkel_reader_testutil)
# An AES entry of 4 GiB through writer and reader: seconds of work.
varkel_add_test(test_aes_zip64 ${CMAKE_CURRENT_LIST_DIR}/test_aes_zip64.cpp LABELS zip64)
set_tests_properties(test_aes_zip64 PROPERTIES COST 1500)
