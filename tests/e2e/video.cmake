# Video calls of the Phone on 127.0.0.1: two of our phones through kamailio
# (each codec, a lossy relay), baresip with fakevideo and linphone with its
# still picture, both ways.
phone_test(video_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_e2e_test.cpp
  LIBS sip core media video
  LABELS e2e)
target_compile_definitions(video_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
# Encoding and decoding in real time on both ends.
phone_realtime_tests(video_e2e_test ".")
