# The headless program's web control server against a third-party WebSocket
# client (Python websockets, ws_client.py), with kamailio and SIPp for calls.
phone_test(ws_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_e2e_test.cpp
  LIBS config sipstack fmt::fmt nlohmann_json::nlohmann_json
  LABELS e2e)
target_compile_definitions(ws_e2e_test PRIVATE
  PHONE_EXE="$<TARGET_FILE:sip-phone>"
  PHONE_VERSION="${PHONE_VERSION}"
  WS_CLIENT_PY="${CMAKE_CURRENT_LIST_DIR}/ws_client.py"
  CSV_TOOL_PY="${CMAKE_CURRENT_LIST_DIR}/csv_tool.py"
  SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
add_dependencies(ws_e2e_test sip-phone)
# The remote-page tests each join a network namespace on 198.18.0.0/15 and
# skip when they see another's addresses: one at a time.
phone_locked_tests(ws_e2e_test netns "Remote")
# Their links come and go on the machine's own network: no browser test beside.
phone_hostnet_tests(ws_e2e_test "Remote")
# The video call codes and decodes pictures in real time.
phone_realtime_tests(ws_e2e_test "WebControlVideo")
