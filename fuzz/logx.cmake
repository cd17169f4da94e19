phone_fuzzer(fuzz_logx_mask SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_logx_mask.cpp LIBS logx)
