phone_fuzzer(fuzz_cti_events SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_cti_events.cpp LIBS core)
