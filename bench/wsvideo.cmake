# Video frames for web pages: JPEG coding, and a 30 fps picture pushed to one and five pages.
phone_bench(wsvideo_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wsvideo_bench.cpp LIBS wsapi core config logx)
