phone_fuzzer(fuzz_config_load SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_config_load.cpp LIBS config)
