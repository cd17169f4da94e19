# REGISTER transaction round trips per second on loopback: one user agent
# sends, another answers 200 from its REGISTER handler (UDP and TCP).
phone_bench(sipstack_rt_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sipstack_rt.cpp LIBS sipstack)
