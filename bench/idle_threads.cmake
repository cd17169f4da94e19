# Wake-ups of the threads that wait for something while the program idles
# (the marker watch, the pool's floor, its timer thread, the forward
# listener) over a window in which nothing happens.
phone_bench(idle_threads_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/idle_threads_bench.cpp
  LIBS updater single platform base)
