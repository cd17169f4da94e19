# The control channel's NOTIFY readers (results, events, panels, commands)
# and the user agent's own header readers (Call-Info, Expires) on arbitrary
# input.
phone_fuzzer(fuzz_control_notify SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_control_notify.cpp LIBS sip
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_control_notify)
phone_fuzzer(fuzz_sip_headers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sip_headers.cpp LIBS sip
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_sip_headers)
# STUN answers (the public address of the Contact) from the network.
phone_fuzzer(fuzz_stun_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_stun_parse.cpp LIBS sip
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_stun_parse)
# clang 16 instantiates the C++23 constexpr members of unique_ptr in the
# WebRTC audio-processing header at once and stops at the header's
# incomplete types; the glue is compiled as C++20 here (the user agent
# links the audio library).
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/audio/apm_glue.cpp DIRECTORY ${PROJECT_SOURCE_DIR}/src/audio
                            PROPERTIES COMPILE_OPTIONS -std=c++20)
