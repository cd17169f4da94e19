phone_fuzzer(fuzz_contact_formats SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_contact_formats.cpp LIBS core search
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_contact_formats)
