# Receive-path cost per RTP packet (parse, decode, playout hand-over and the
# device read), and the cost of reading a remote SDP.
phone_bench(engine_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_bench.cpp LIBS media)
