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
# tray host (Xvfb, trayer), against kamailio; the missed-call notification to
# a notification server of the test on a bus of its own (dbus-daemon).
find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB IMPORTED_TARGET xcb)
if(TARGET ui AND XCB_FOUND)
  phone_test(gui_program_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_program_e2e_test.cpp
    LIBS fmt::fmt nlohmann_json::nlohmann_json PkgConfig::XCB PkgConfig::DBUS1
    LABELS e2e)
  target_compile_definitions(gui_program_e2e_test PRIVATE
    SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
    PHONE_EXE="$<TARGET_FILE:sip-phone>")
  add_dependencies(gui_program_e2e_test sip-phone)
endif()

# The native window functions on an X server of the test's own, with openbox
# and trayer and without a window manager; read back with xprop, xwininfo
# and wmctrl, driven with xdotool.
if(TARGET ui AND XCB_FOUND)
  phone_test(gui_native_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_native_e2e_test.cpp
    LIBS ui core config PkgConfig::XCB
    LABELS e2e)
  target_compile_definitions(gui_native_e2e_test PRIVATE E2E_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots")
endif()

# The main window of the program under a window manager and a tray host,
# driven with xdotool: tray, keypad dial through kamailio to SIPp, menu, the
# question about a web page refused (a Python websockets client, ws_client.py).
# Qt's image writer saves the screenshots.
find_package(Qt6 QUIET COMPONENTS Gui)
if(TARGET ui AND XCB_FOUND AND TARGET Qt6::Gui)
  phone_test(gui_main_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_main_e2e_test.cpp
    LIBS fmt::fmt nlohmann_json::nlohmann_json PkgConfig::XCB Qt6::Gui
    LABELS e2e)
  target_compile_definitions(gui_main_e2e_test PRIVATE
    SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
    E2E_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots"
    PHONE_EXE="$<TARGET_FILE:sip-phone>"
    WS_CLIENT_PY="${CMAKE_CURRENT_LIST_DIR}/ws_client.py")
  add_dependencies(gui_main_e2e_test sip-phone)
endif()

# The call panel of the program on Xvfb with openbox and trayer: a SIPp call
# through kamailio, answered by a pointer click (xdotool); screenshots grabbed
# over X and written as PNG.
if(TARGET ui AND XCB_FOUND AND Qt6Gui_FOUND)
  phone_test(gui_panel_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_panel_e2e_test.cpp
    LIBS fmt::fmt nlohmann_json::nlohmann_json PkgConfig::XCB Qt6::Gui
    LABELS e2e)
  target_compile_definitions(gui_panel_e2e_test PRIVATE
    SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
    PHONE_EXE="$<TARGET_FILE:sip-phone>"
    PANEL_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots")
  add_dependencies(gui_panel_e2e_test sip-phone)
endif()

# The call-centre rows of the call panel in a whole phone: a SIPp call-centre
# server (registrar and control channel) drives consultation, three-way and
# conference states of a call from a SIPp caller (offscreen platform).
if(TARGET ui)
  phone_test(gui_cti_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_cti_e2e_test.cpp ${PROJECT_SOURCE_DIR}/tests/ui/qt_env.cpp
    LIBS ui sip core
    LABELS e2e)
  target_compile_definitions(gui_cti_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
                                                      UI_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/ui/shots")
endif()

# The history page and the missed-call notice: a SIPp caller that gives up,
# through kamailio, with a real call-log store (offscreen platform).
if(TARGET ui AND TARGET audio)
  phone_test(gui_lists_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_lists_e2e_test.cpp ${PROJECT_SOURCE_DIR}/tests/ui/qt_env.cpp
    LIBS ui appgui audio sip core media calllog
    LABELS e2e)
  target_compile_definitions(gui_lists_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
                                                        UI_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/ui/shots")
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

# The call-centre rows on Xvfb with openbox and trayer: every tap a pointer
# click (xdotool), the actions checked at the SIPp call-centre server, the
# rows following its states (a burst of them too); screenshots grabbed over X.
if(TARGET ui AND XCB_FOUND)
  phone_test(gui_cti_rows_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_cti_rows_e2e_test.cpp ${PROJECT_SOURCE_DIR}/tests/ui/qt_env.cpp
    LIBS ui sip core PkgConfig::XCB
    LABELS e2e)
  target_compile_definitions(gui_cti_rows_e2e_test PRIVATE
    SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
    UI_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/ui/shots"
    E2E_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots")
endif()

# The settings page of a whole phone on an X server of the test's own with
# openbox: an account typed into the form with xdotool registers at kamailio.
if(TARGET ui AND XCB_FOUND)
  phone_test(gui_settings_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_settings_e2e_test.cpp ${PROJECT_SOURCE_DIR}/tests/ui/qt_env.cpp
    LIBS ui sip core PkgConfig::XCB
    LABELS e2e)
  target_compile_definitions(gui_settings_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
                                                           UI_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots")
endif()

# The dial entry of a whole phone on an X server of the test's own with
# openbox: typed numbers reach a SIPp server only as escaped user parts.
if(TARGET ui AND XCB_FOUND)
  phone_test(gui_dial_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_dial_e2e_test.cpp ${PROJECT_SOURCE_DIR}/tests/ui/qt_env.cpp
    LIBS ui sip core PkgConfig::XCB
    LABELS e2e)
  target_compile_definitions(gui_dial_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
                                                       UI_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots")
endif()

# The address book's CSV export and re-import through the file dialog on an
# X server of the test's own with openbox, typed with xdotool.
if(TARGET ui AND XCB_FOUND)
  phone_test(gui_contacts_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_contacts_e2e_test.cpp
    LIBS ui core config contacts PkgConfig::XCB
    LABELS e2e)
  target_compile_definitions(gui_contacts_e2e_test PRIVATE E2E_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots")
endif()

# The settings page's device, video, log, start-up and web-access sections
# on an X server of the test's own, grabbed from the screen.
if(TARGET ui AND TARGET Qt6::Gui)
  phone_test(gui_settings_devices_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_settings_devices_e2e_test.cpp
    LIBS ui core config Qt6::Gui
    LABELS e2e)
  target_compile_definitions(gui_settings_devices_e2e_test PRIVATE E2E_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots")
endif()

# The update bar and popup of the program on Xvfb with openbox, against a
# local https update site (update_site.py): offer, progress, cancel by
# closing the popup, and the installation over the test's own copy of the
# program. Qt's image writer saves the screenshots.
if(TARGET ui AND XCB_FOUND AND Qt6Gui_FOUND)
  phone_test(gui_update_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_update_e2e_test.cpp
    LIBS fmt::fmt nlohmann_json::nlohmann_json PkgConfig::XCB Qt6::Gui
    LABELS e2e)
  target_compile_definitions(gui_update_e2e_test PRIVATE
    SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
    E2E_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots"
    PHONE_EXE="$<TARGET_FILE:sip-phone>"
    UPDATE_SITE_PY="${PROJECT_SOURCE_DIR}/tests/updater/update_site.py")
  add_dependencies(gui_update_e2e_test sip-phone)
endif()

# The windows on small screens (1024 x 600, and 1366 x 768 at scale 1.5) of
# an X server of the test's own with openbox, one child process per screen.
if(TARGET ui AND TARGET Qt6::Gui)
  phone_test(gui_screens_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_screens_e2e_test.cpp ${PROJECT_SOURCE_DIR}/tests/ui/qt_env.cpp
    LIBS ui core
    LABELS e2e)
  target_compile_definitions(gui_screens_e2e_test PRIVATE E2E_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots"
                                                          UI_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots")
endif()

# The desktop GUI through an agent's day on Xvfb with openbox: a SIPp
# call-centre server as the registrar, SIPp callers and a SIPp callee; every
# key and click sent by xdotool; screenshots grabbed over X.
if(TARGET ui AND XCB_FOUND)
  phone_test(gui_agent_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_agent_e2e_test.cpp ${PROJECT_SOURCE_DIR}/tests/ui/qt_env.cpp
    LIBS ui sip core contacts calllog PkgConfig::XCB
    LABELS e2e)
  target_compile_definitions(gui_agent_e2e_test PRIVATE
    SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures"
    UI_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots"
    E2E_SHOTS_DIR="${CMAKE_BINARY_DIR}/tests/e2e/shots")
endif()
