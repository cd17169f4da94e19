# The engine's receive path on arbitrary datagrams, and the SDP reader with
# the audio negotiation on arbitrary text.
phone_fuzzer(fuzz_rtp_receive SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_rtp_receive.cpp LIBS media
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_rtp_receive)
phone_fuzzer(fuzz_sdp SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sdp.cpp LIBS media
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_sdp)
