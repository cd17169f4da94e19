# The video codec table, the codec choice and the video SDP sections.
phone_test(media_video_offer_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_offer_test.cpp LIBS media)
