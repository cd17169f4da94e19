# Encoders, decoders, scaling and RGBA conversion.
phone_test(video_codec_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codec_test.cpp LIBS video fmt::fmt)
