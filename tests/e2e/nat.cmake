# NAT keepalives, the network watcher and STUN of the Phone against kamailio
# and SIPp on 127.0.0.1 (ports of the test's own; the wire is watched by a
# packet capture on loopback, skipped where it is not allowed).
phone_test(nat_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nat_e2e_test.cpp
  LIBS sip core media
  LABELS e2e)
target_compile_definitions(nat_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
