# Calls of the Phone against linphone (linphone-daemon) through kamailio on
# 127.0.0.1; each test starts its own kamailio and linphone.
phone_test(linphone_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linphone_e2e_test.cpp
  LIBS sip core media
  LABELS e2e)
target_compile_definitions(linphone_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
# Their audio is paced in real time and checked by tone.
if(COMMAND phone_realtime_tests)
  phone_realtime_tests(linphone_e2e_test ".")
endif()
