# phone_test(NAME SOURCES... LIBS ...): one GoogleTest executable per module,
# registered with ctest. Tests get the label "unit" unless LABELS says otherwise,
# and the shared helpers of tests/support.
function(phone_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                       DISCOVERY_TIMEOUT 60)
endfunction()

# phone_realtime_tests(NAME REGEX): the tests of phone_test NAME whose names
# match REGEX measure audio or timing in real time. They all take the one
# ctest resource "realtime", so `ctest -j` never runs two of them at once.
# (The test names are known only once ctest has listed them, so the lock is
# set by a script that ctest reads after the discovered tests.)
function(phone_realtime_tests name regex)
  set(_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_realtime.cmake)
  file(WRITE ${_script}
       "foreach(_t IN LISTS ${name}_TESTS)\n"
       "  if(_t MATCHES [==[${regex}]==])\n"
       "    set_tests_properties(\"\${_t}\" PROPERTIES RESOURCE_LOCK realtime)\n"
       "  endif()\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
endfunction()
