# The coding glue's libraries: OpenH264 (H.264), libvpx (VP8, VP9), FFmpeg's
# libavcodec (H.263+, every decoder), libyuv (scaling, RGBA) and libswscale
# (RGBA from unusual decoder formats). Debian's libyuv has no pkg-config file.
# FFmpeg's headers only: its libraries are loaded by the first codec that
# needs them (ffmpeg_lib.cpp), so the program does not link them.
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
pkg_check_modules(AVCODEC REQUIRED libavcodec libavutil libswscale)
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
target_include_directories(video SYSTEM PRIVATE ${LIBYUV_INCLUDE_DIR} ${AVCODEC_INCLUDE_DIRS})
target_link_libraries(video PRIVATE PkgConfig::OPENH264 PkgConfig::VPX ${LIBYUV_LIBRARY} ${CMAKE_DL_LIBS})
