# FFmpeg loaded by the first codec that needs it, and codecs without it when
# it cannot be loaded. A program of its own: it must start without FFmpeg.
phone_test(video_ffmpeg_load_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ffmpeg_load_test.cpp LIBS video logx)
