# Contact search over 100,000 Chinese-named contacts (median and p99 of one
# search), and import and export of 100,000 rows through the App and the
# SQLite store.
phone_bench(contacts_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/contacts_bench.cpp LIBS contacts core search config)
