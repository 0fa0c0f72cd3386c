# The reverse daemon's pure pieces: trap decoding, the SNMPv1 trap identity,
# the host SNMP configuration. In-process; they open no socket.
add_executable(nuvrev_unit_tests
    ${CMAKE_CURRENT_LIST_DIR}/nuvrev_decode_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nuvrev_snmp_config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nuvrev_trap_identity_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nuvrev_trap_wire_test.cpp
)
target_link_libraries(nuvrev_unit_tests PRIVATE nuvrev_core nuv_test_library_trap GTest::gtest_main)
nuv_link(nuvrev_unit_tests nuv_driver_sim nuv_clock_fast)
gtest_discover_tests(nuvrev_unit_tests PROPERTIES TIMEOUT 30)
