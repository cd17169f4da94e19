# Cost of one log line (format, mask, write to a log file that rotates
# and archives while the benchmark runs).
phone_bench(logx_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/logx_bench.cpp LIBS logx)
