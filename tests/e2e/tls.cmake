# The Phone over TLS through kamailio's TLS listener, with the test's own CA
# and server certificates (made with the openssl command); each test starts
# its own kamailio on ports of its own. The trust store is the process's
# SSL_CERT_FILE, so the tests of this program change the environment.
phone_test(tls_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_e2e_test.cpp
  LIBS sip core logx
  LABELS e2e)
target_compile_definitions(tls_e2e_test PRIVATE SIPSTACK_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
