# Encode and decode cost of one 20 ms frame per audio codec, with FFmpeg's
# G.722 beside ours.
pkg_check_modules(AVC_BENCH REQUIRED IMPORTED_TARGET libavcodec libavutil)
phone_bench(codec_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.cpp LIBS media PkgConfig::AVC_BENCH)
