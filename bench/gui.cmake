# The desktop GUI: "call.incoming" on the Bus to the state switch on the UI
# thread (offscreen platform). gui_start.py measures the program's start to
# the tray icon and its idle memory under Xvfb.
if(NOT TARGET ui)
  return()
endif()
phone_bench(gui_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gui_bench.cpp LIBS ui core)
# The contacts page over 100,000 contacts: search key to list shown, scroll step.
phone_bench(gui_lists_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gui_lists_bench.cpp LIBS ui core)
