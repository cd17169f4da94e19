# The SRTP layer of an agreed call on arbitrary packets and crypto lines,
# and the RTCP compound parser.
phone_fuzzer(fuzz_srtp_unprotect SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_srtp_unprotect.cpp LIBS media
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_srtp_unprotect)
phone_fuzzer(fuzz_rtcp_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_rtcp_parse.cpp LIBS media
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_rtcp_parse)
