# RTP payload formats of the video codecs.
phone_test(video_payload_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/payload_test.cpp LIBS video)
