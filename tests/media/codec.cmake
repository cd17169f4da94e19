# Audio codecs: table, G.711, G.722 (cross-checked against FFmpeg's
# independent adpcm_g722 coder), Opus.
pkg_check_modules(AVC REQUIRED IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(OPUS_PEER REQUIRED IMPORTED_TARGET opus)
phone_test(media_codec_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codec_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/g722_test.cpp
  LIBS media PkgConfig::AVC PkgConfig::OPUS_PEER)
