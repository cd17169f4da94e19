# The launcher every test runs through: a HOME, runtime folder and desktop
# of its own (see the script). Scripts registered with add_test put it
# before their command.
set(PHONE_TEST_LAUNCHER ${PROJECT_SOURCE_DIR}/tests/support/own-desktop.sh)

# phone_test(NAME SOURCES... LIBS ...): one GoogleTest executable per module,
# registered with ctest. Tests get the label "unit" unless LABELS says otherwise,
# and the shared helpers of tests/support.
function(phone_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # A test program's build goes mostly to GoogleTest's expansions, which
  # -O1 compiles in about half the time of -O2; the code under test is built
  # as the product is. The sources of one program are compiled a few at a
  # time as one unit, so that their common headers (Qt, Beast, GoogleTest)
  # are read and instantiated once per batch.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  list(LENGTH T_SOURCES _count)
  if(_count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    # A test source is then included by the unit rather than compiled as the
    # main file, and GCC takes a fixture of its unnamed namespace under a
    # TEST_F outside it for a header's type shared between units; each
    # source is still in exactly one unit.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${PHONE_TEST_TIMEOUT_FACTOR}")
  math(EXPR _discovery "60 * ${PHONE_TEST_TIMEOUT_FACTOR}")
  # Every test runs, and is listed, through the launcher that gives it a
  # HOME and runtime folder of its own and none of the desktop's services
  # (tests/support/own-desktop.sh). GoogleTest's discovery puts the
  # target's emulator before each test's command line, and before its own
  # listing run; nothing is cross-compiled.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PHONE_TEST_LAUNCHER})
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                       DISCOVERY_TIMEOUT ${_discovery})
endfunction()

# phone_realtime_tests(NAME REGEX): the tests of phone_test NAME whose names
# match REGEX measure audio or timing in real time. They all take the one
# ctest resource "realtime", so `ctest -j` never runs two of them at once.
# (The test names are known only once ctest has listed them, so the lock is
# set by a script that ctest reads after the discovered tests.)
function(phone_realtime_tests name regex)
  phone_locked_tests(${name} realtime "${regex}")
endfunction()

# phone_locked_tests(NAME LOCK REGEX): the same for any other ctest resource
# that tests must not share, e.g. "netns" for the tests that set up a
# network namespace of their own (two at once see each other's addresses).
function(phone_locked_tests name lock regex)
  _phone_discovered_tests_property(${name} ${lock} "${regex}" "RESOURCE_LOCK ${lock}")
endfunction()

# phone_serial_tests(NAME REGEX): tests that measure in real time and need the
# whole machine: ctest runs nothing else beside them.
function(phone_serial_tests name regex)
  _phone_discovered_tests_property(${name} serial "${regex}" "RUN_SERIAL TRUE")
endfunction()

# phone_hostnet_tests(NAME REGEX): tests that add links and addresses to the
# machine's own network while they run. Headless Chromium aborts its loads on
# any such change (ERR_NETWORK_CHANGED), so these take every slot of the
# "hostnet" resource (cmake/ctest-resources.json) and each browser test one.
set(PHONE_HOSTNET_SLOTS 64)
function(phone_hostnet_tests name regex)
  _phone_discovered_tests_property(${name} hostnet "${regex}" "RESOURCE_GROUPS hostnet:${PHONE_HOSTNET_SLOTS}")
endfunction()

# Sets PROPS on the tests of phone_test NAME whose names match REGEX. The test
# names are known only once ctest has listed them, so a script that ctest
# reads after the discovered tests sets them.
function(_phone_discovered_tests_property name tag regex props)
  set(_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_${tag}.cmake)
  file(WRITE ${_script}
       "foreach(_t IN LISTS ${name}_TESTS)\n"
       "  if(_t MATCHES [==[${regex}]==])\n"
       "    set_tests_properties(\"\${_t}\" PROPERTIES ${props})\n"
       "  endif()\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
endfunction()

# phone_module_headers(TARGET [MODULE name] [HEADERS file...]): `target`
# exports the headers of src/<module> (MODULE defaults to the target's name),
# spelled "<module>/x.h", and no other folder of src/. Each target gets an
# include folder of its own in the build tree holding one link named
# <module>: to the whole source folder, or with HEADERS to just those files
# (for a folder that holds several targets). A module that includes another
# module's header without linking that module then fails to compile.
function(phone_module_headers target)
  cmake_parse_arguments(H "" "MODULE" "HEADERS" ${ARGN})
  if(NOT H_MODULE)
    set(H_MODULE ${target})
  endif()
  set(_src ${PROJECT_SOURCE_DIR}/src/${H_MODULE})
  set(_root ${PROJECT_BINARY_DIR}/inc/${target})
  file(REMOVE_RECURSE ${_root})
  if(H_HEADERS)
    file(MAKE_DIRECTORY ${_root}/${H_MODULE})
    foreach(_h ${H_HEADERS})
      file(CREATE_LINK ${_src}/${_h} ${_root}/${H_MODULE}/${_h} SYMBOLIC)
    endforeach()
  else()
    file(MAKE_DIRECTORY ${_root})
    file(CREATE_LINK ${_src} ${_root}/${H_MODULE} SYMBOLIC)
  endif()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${_root})
  else()
    target_include_directories(${target} PUBLIC ${_root})
  endif()
endfunction()

# phone_embed_files(TARGET FUNCTION ns::Name BASE dir): every file below
# `dir` built into `target` as bytes, found at run time by
#   std::optional<std::string_view> ns::Name(std::string_view path)
# with its path below `dir` ("sdk/x.js"). The bytes are regenerated at build
# time when a file changes; a file added or removed re-runs the configure
# step (the folder is globbed with CONFIGURE_DEPENDS). The target declares
# the function in a header of its own.
function(phone_embed_files target)
  cmake_parse_arguments(E "" "FUNCTION;BASE" "" ${ARGN})
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${E_BASE}/*)
  list(SORT _files)
  string(REPLACE "::" "_" _stem "${E_FUNCTION}")
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${_stem}.cpp)
  set(_script ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake)
  # The list travels through a file: a long command line of paths would
  # need quoting of its own.
  string(REPLACE ";" "\n" _listText "${_files}")
  set(_list ${CMAKE_CURRENT_BINARY_DIR}/${target}_${_stem}.files)
  file(WRITE ${_list}.tmp "${_listText}\n")
  file(COPY_FILE ${_list}.tmp ${_list} ONLY_IF_DIFFERENT)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${_out} -DBASE=${E_BASE} -DLIST=${_list} -DFUNCTION=${E_FUNCTION}
            -P ${_script}
    DEPENDS ${_files} ${_list} ${_script}
    COMMENT "Embedding the files below ${E_BASE}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
