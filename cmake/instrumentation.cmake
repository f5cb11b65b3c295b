# Sanitizers (VARKEL_SANITIZE), for GCC and clang alike, in one place: every
# target of the build, the library included, carries the same
# instrumentation. With VARKEL_BUILD_FUZZ, fuzz/CMakeLists.txt adds
# libFuzzer's coverage to the library's code and the harnesses.
#
# Sets VARKEL_SHARED_LIBRARY_UNDEFINED, the shared library's link options on
# undefined symbols, and VARKEL_INSTRUMENT_FLAGS and
# VARKEL_INSTRUMENT_LINK_FLAGS, the compiler and linker flags that a program
# built outside this build (an install consumer) needs to load the
# instrumented library.
set(VARKEL_SHARED_LIBRARY_UNDEFINED -Wl,--no-undefined)
set(VARKEL_INSTRUMENT_FLAGS "")
set(VARKEL_INSTRUMENT_LINK_FLAGS "")

if(VARKEL_BUILD_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VARKEL_BUILD_FUZZ needs clang (libFuzzer)")
endif()

if(VARKEL_SANITIZE)
    set(VARKEL_INSTRUMENT_FLAGS -fsanitize=${VARKEL_SANITIZE})
    set(VARKEL_INSTRUMENT_LINK_FLAGS ${VARKEL_INSTRUMENT_FLAGS})
    add_compile_options(${VARKEL_INSTRUMENT_FLAGS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(${VARKEL_INSTRUMENT_FLAGS})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # clang keeps the sanitizers' C++ parts (UndefinedBehaviorSanitizer's
        # vptr check, AddressSanitizer's operator new) in runtimes of their
        # own, which need the C++ library, and its C driver links neither;
        # but a C program that loads this library runs C++ code. So every
        # link takes the C++ runtimes, and a C link ends with the C++ library.
        list(APPEND VARKEL_INSTRUMENT_LINK_FLAGS -fsanitize-link-c++-runtime -lstdc++)
        add_link_options(-fsanitize-link-c++-runtime)
        set(CMAKE_C_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES} -lstdc++")
    endif()
endif()

# GCC links its sanitizer runtimes as shared libraries into every object,
# so the shared library is complete. clang links them, and libFuzzer's
# coverage hooks, statically into executables alone: the library leaves their
# symbols to the program that loads it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (VARKEL_SANITIZE OR VARKEL_BUILD_FUZZ))
    set(VARKEL_SHARED_LIBRARY_UNDEFINED -Wl,-z,undefs)
endif()
