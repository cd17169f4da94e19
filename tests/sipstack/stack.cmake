# Transports, transactions, dialogs and the user agent, on loopback without peers.
phone_test(sipstack_stack_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stack_transaction_test.cpp ${CMAKE_CURRENT_LIST_DIR}/stack_transport_test.cpp
  LIBS sipstack)
