# Video encode and decode frames per second per codec at 640x480 and
# 1280x720, and the RGBA conversion and scaling cost (libyuv, as the video
# path does it, beside libswscale), and the CPU per minute of a pair of
# call engines (VP8, H.264, 640x480 at 25 fps).
pkg_check_modules(SWS_BENCH REQUIRED IMPORTED_TARGET libswscale libavutil)
phone_bench(video_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_bench.cpp LIBS video media PkgConfig::SWS_BENCH)
