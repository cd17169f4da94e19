# SDES-SRTP key exchange and protection, the RTCP packets and session, and
# telephone events, alone and between two engines on 127.0.0.1.
file(GLOB _srtp_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/srtp_*.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/rtcp_*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/dtmf_*.cpp)
phone_test(media_srtp_test SOURCES ${_srtp_tests} LIBS media)
