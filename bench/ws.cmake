# Web control server on loopback: getState round trip, events to 10 pages,
# contact.list over 100,000 contacts.
phone_bench(ws_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ws_bench.cpp LIBS wsapi contacts core config logx)
