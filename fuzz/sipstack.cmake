# The SIP message layer on arbitrary bytes: one datagram, and a TCP/TLS
# byte stream cut into arbitrary reads.
phone_fuzzer(fuzz_sip_parser SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sip_parser.cpp LIBS sipstack
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_sip_parser)
phone_fuzzer(fuzz_sip_framer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sip_framer.cpp LIBS sipstack
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_sip_framer)
