# The diagnostic probe of a call's engine: WAV recordings and statistics.
phone_test(media_probe_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/probe_test.cpp LIBS media platform)
