# The whole headless program (sip-phone) against kamailio registrars on
# 127.0.0.1: registration from a launch link, a link handed over by a second
# launch, and the removal of every binding at SIGTERM.
phone_test(program_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_e2e_test.cpp
  LIBS sipstack fmt::fmt nlohmann_json::nlohmann_json
  LABELS e2e)
target_compile_definitions(program_e2e_test PRIVATE
  SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
  PHONE_EXE="$<TARGET_FILE:sip-phone>")
add_dependencies(program_e2e_test sip-phone)
