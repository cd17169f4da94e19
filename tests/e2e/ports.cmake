# The test processes' port blocks (port_block.h), used by every test that
# gives a peer a port.
phone_test(port_block_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_block_test.cpp)
