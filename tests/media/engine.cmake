# Audio call engine: RTP parsing, playout ring, receive and send paths, SDP
# text model, audio offer and answer, and calls between two engines.
file(GLOB _engine_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/engine_*_test.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/sdp_*_test.cpp)
phone_test(media_engine_test SOURCES ${_engine_tests} LIBS media)
