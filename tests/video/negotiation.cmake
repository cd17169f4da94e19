# The codec agreement of a video call: offers, answers, sections and logs.
phone_test(video_negotiation_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/negotiation_test.cpp LIBS video)
