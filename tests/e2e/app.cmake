# The whole headless program against a kamailio registrar on 127.0.0.1: it
# registers at start and unregisters when told to stop.
phone_test(app_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_e2e_test.cpp
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  LABELS e2e)
target_compile_definitions(app_e2e_test PRIVATE
  SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
  PHONE_EXE="$<TARGET_FILE:sip-phone>")
add_dependencies(app_e2e_test sip-phone)
