# net-snmp's encoding of a trap's message: the reference of the daemon's
# own encoder in the unit tests.
add_library(nuv_test_library_trap STATIC ${CMAKE_CURRENT_LIST_DIR}/library_trap.cpp)
target_link_libraries(nuv_test_library_trap PUBLIC nuvrev_core PkgConfig::NETSNMP)
