# The reverse daemon's figures: bench/run_nuvrev_bench.sh runs nuvrev_bench
# inside the sandbox against bmcsim, the shipped nuvrev and net-snmp's
# snmptrapd.
add_executable(nuvrev_bench ${CMAKE_CURRENT_LIST_DIR}/nuvrev_bench.cpp)
target_link_libraries(nuvrev_bench PRIVATE nuv_test_bmcsim nuv_test_sandbox PkgConfig::NETSNMP)
target_compile_definitions(nuvrev_bench PRIVATE NUVREV_PATH="$<TARGET_FILE:nuvrev>")
add_dependencies(nuvrev_bench nuvrev bmcsim sandbox)
