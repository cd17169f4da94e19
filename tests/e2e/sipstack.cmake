# The SIP stack against real peers (kamailio, SIPp) on 127.0.0.1; each test
# starts its own peers on ports of its own.
phone_test(sipstack_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sipstack_e2e_test.cpp
  LIBS sipstack
  LABELS e2e)
target_compile_definitions(sipstack_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
