# The desktop GUI in a whole phone: a SIPp call through kamailio drives its
# call states and tones (offscreen platform, scripted sound backend).
if(TARGET ui AND TARGET audio)
  phone_test(gui_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_e2e_test.cpp ${PROJECT_SOURCE_DIR}/tests/ui/qt_env.cpp
    LIBS ui appgui audio sip core media
    LABELS e2e)
  target_compile_definitions(gui_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
                                                  UI_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/ui/shots")
endif()

# The program's GUI start under an X server of its own, with and without a
# tray host (Xvfb, trayer), against kamailio.
find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB IMPORTED_TARGET xcb)
if(TARGET ui AND XCB_FOUND)
  phone_test(gui_program_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_program_e2e_test.cpp
    LIBS fmt::fmt nlohmann_json::nlohmann_json PkgConfig::XCB
    LABELS e2e)
  target_compile_definitions(gui_program_e2e_test PRIVATE
    SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
    PHONE_EXE="$<TARGET_FILE:sip-phone>")
  add_dependencies(gui_program_e2e_test sip-phone)
endif()

# The native window functions on an X server of the test's own, with openbox
# and trayer and without a window manager; read back with xprop, xwininfo
# and wmctrl, driven with xdotool.
if(TARGET ui)
  phone_test(gui_native_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_native_e2e_test.cpp
    LIBS ui core config
    LABELS e2e)
  target_compile_definitions(gui_native_e2e_test PRIVATE E2E_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots")
endif()

# The video window of a GUI phone in a video call with a headless phone,
# through kamailio, on an X server of the test's own.
if(TARGET ui AND TARGET audio)
  phone_test(gui_video_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_video_e2e_test.cpp ${PROJECT_SOURCE_DIR}/tests/ui/qt_env.cpp
    LIBS ui audio sip core media video
    LABELS e2e)
  target_compile_definitions(gui_video_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
                                                        UI_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/ui/shots"
                                                        E2E_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots")
  phone_realtime_tests(gui_video_e2e_test ".")
endif()
