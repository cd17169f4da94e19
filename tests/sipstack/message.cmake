# Message layer of the SIP stack: URIs, parsing, stream framing, digest.
phone_test(sipstack_message_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/message_uri_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_parse_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_framer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_digest_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_torture_test.cpp
  LIBS sipstack)
target_compile_definitions(sipstack_message_test PRIVATE
  SIPSTACK_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
