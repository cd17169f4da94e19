# The control channel's NOTIFY readers (results, events, panels, commands)
# and the user agent's own header readers (Call-Info, Expires) on arbitrary
# input.
phone_fuzzer(fuzz_control_notify SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_control_notify.cpp LIBS sip
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_control_notify)
phone_fuzzer(fuzz_sip_headers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sip_headers.cpp LIBS sip
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_sip_headers)
