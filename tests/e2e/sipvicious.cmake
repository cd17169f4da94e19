# The Phone's SIP listener pair against the sipvicious scanners (svmap,
# svwar, svcrack) on 127.0.0.1, and a call through kamailio after them; the
# test starts its own kamailio and SIPp on ports of its own.
phone_test(sipvicious_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sipvicious_e2e_test.cpp
  LIBS sip core media
  LABELS e2e
  TIMEOUT 120)
target_compile_definitions(sipvicious_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
