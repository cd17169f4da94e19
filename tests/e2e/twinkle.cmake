# Calls of the Phone against twinkle (its command-line mode) through
# kamailio on 127.0.0.1; each test starts its own sound server, kamailio and
# twinkle on ports of its own.
phone_test(twinkle_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/twinkle_e2e_test.cpp
  LIBS sip core media
  LABELS e2e
  TIMEOUT 120)
target_compile_definitions(twinkle_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
# Their audio is paced in real time and checked by tone.
phone_realtime_tests(twinkle_e2e_test ".")
