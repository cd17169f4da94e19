# The call-centre control channel: the App over the Phone against a SIPp
# call-centre server on 127.0.0.1 (each test starts its own on ports of its own).
phone_test(cti_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cti_e2e_test.cpp
  LIBS sip core
  LABELS e2e)
target_compile_definitions(cti_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
