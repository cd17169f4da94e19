# Calls of the Phone against kamailio, SIPp and baresip on 127.0.0.1; each
# test starts its own peers on ports of its own.
phone_test(calls_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/calls_e2e_test.cpp
  LIBS sip core media
  LABELS e2e)
target_compile_definitions(calls_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
# Their audio is paced in real time and checked by tone.
phone_realtime_tests(calls_e2e_test ".")
