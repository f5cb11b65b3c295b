# The flat interface, from C++ and from a C program.
varkel_add_test(test_store_stream test_store_stream.cpp)

# The C program links the shared library the way a C caller would.
add_executable(test_store_stream_c test_store_stream_c.c)
target_link_libraries(test_store_stream_c PRIVATE varkel)
target_compile_options(test_store_stream_c PRIVATE -std=c99 -pedantic -Werror)
set_target_properties(test_store_stream_c PROPERTIES LINKER_LANGUAGE C)
add_test(NAME test_store_stream_c COMMAND test_store_stream_c)

# The writer's switches through a handle, and the reader for C.
varkel_add_test(test_store_stream_reader test_store_stream_reader.cpp)
target_link_libraries(test_store_stream_reader PRIVATE varkel_writer_testutil varkel_reader_testutil)
