# The call path costs no allocation per frame: a binary of its own, as it
# replaces the global operator new to count.
phone_test(media_hotpath_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hotpath_alloc_test.cpp LIBS media)
