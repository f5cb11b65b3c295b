# Object layout, and what differs on 32-bit targets; both run on every build.
varkel_add_test(test_layout test_layout.cpp)
varkel_add_test(test_arm32 test_arm32.cpp)
