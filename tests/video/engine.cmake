# The video engine of one call: against a peer of the test's own, and
# between two engines over 127.0.0.1.
phone_test(video_engine_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_test.cpp
           ${CMAKE_CURRENT_SOURCE_DIR}/engine_call_test.cpp LIBS video media fmt::fmt)
