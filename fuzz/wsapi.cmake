# The web control protocol on arbitrary text frames: the envelope reader
# and writers and the method parameter readers.
phone_fuzzer(fuzz_ws_request SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ws_request.cpp LIBS wsapi
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_ws_request)
# Coverage feedback from inside the protocol code, not only from the entry
# point.
target_compile_options(wsapi PRIVATE -fsanitize=fuzzer-no-link)
