# The coding glue's libraries: OpenH264 (H.264), libvpx (VP8, VP9), FFmpeg's
# libavcodec (H.263+, every decoder), libyuv (scaling, RGBA) and libswscale
# (RGBA from unusual decoder formats). Debian's libyuv has no pkg-config file.
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
target_include_directories(video SYSTEM PRIVATE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(video PRIVATE PkgConfig::OPENH264 PkgConfig::VPX PkgConfig::AVCODEC ${LIBYUV_LIBRARY})
