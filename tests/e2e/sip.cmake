# The SIP user agent Phone against kamailio registrars on 127.0.0.1; each
# test starts its own kamailio instances on ports of its own.
phone_test(sip_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_e2e_test.cpp
  LIBS sip core
  LABELS e2e)
target_compile_definitions(sip_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
