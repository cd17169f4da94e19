# CPU time per minute of an active G.711 and Opus call on our side and on
# baresip's, and the set-up time from Dial to established, against kamailio
# and baresip on 127.0.0.1 (run by hand; needs the e2e peers installed).
if(NOT TARGET GTest::gtest)
  return()
endif()
phone_bench(calls_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/calls_bench.cpp LIBS sip core media GTest::gtest)
target_include_directories(calls_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
target_compile_definitions(calls_bench PRIVATE SIPSTACK_FIXTURES="${PROJECT_SOURCE_DIR}/tests/e2e/fixtures")
