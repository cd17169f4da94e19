# Messages parsed per second: REGISTER, INVITE with SDP, 200 OK with many
# Record-Route entries; also the stream framer and serialisation.
phone_bench(sipstack_parse_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sipstack_parse.cpp LIBS sipstack)
