# The updater and the desktop integration of the headless program: a local
# https update site (update_site.py with the test's own CA) offering a new
# build of sip-phone, the swap and restart of two slots, and a sip: link
# opened with xdg-open.
phone_test(update_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_e2e_test.cpp
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  LABELS e2e)
target_compile_definitions(update_e2e_test PRIVATE
  PHONE_EXE="$<TARGET_FILE:sip-phone>"
  SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
  UPDATE_SITE_PY="${PROJECT_SOURCE_DIR}/tests/updater/update_site.py")
add_dependencies(update_e2e_test sip-phone)
