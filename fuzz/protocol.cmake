phone_fuzzer(fuzz_launch_link SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_launch_link.cpp LIBS protocol)
