# The payload formats and coders against the ffmpeg program over UDP on
# 127.0.0.1 (ffmpeg -f rtp into our depacketizers; our packets into ffmpeg
# reading an SDP file).
phone_test(video_interop_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/interop_test.cpp LIBS video fmt::fmt
  LABELS e2e)
