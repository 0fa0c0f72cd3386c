# The reverse daemon's figures: bench/run_nuvrev_bench.sh runs nuvrev_bench
# inside the sandbox against bmcsim, the shipped nuvrev, the floor program
# trap_floor and, when asked, net-snmp's snmptrapd.
add_executable(trap_floor ${CMAKE_CURRENT_LIST_DIR}/trap_floor.c)

add_executable(nuvrev_bench ${CMAKE_CURRENT_LIST_DIR}/nuvrev_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/strace_count.cpp ${CMAKE_CURRENT_LIST_DIR}/round_barrier.cpp)
target_link_libraries(nuvrev_bench PRIVATE nuvrev_core nuv_test_bmcsim nuv_test_sandbox
    PkgConfig::NETSNMP)
nuv_link(nuvrev_bench nuv_driver_sim nuv_clock_fast)
target_compile_definitions(nuvrev_bench PRIVATE NUVREV_PATH="$<TARGET_FILE:nuvrev>"
    TRAP_FLOOR_PATH="$<TARGET_FILE:trap_floor>")
add_dependencies(nuvrev_bench nuvrev trap_floor bmcsim sandbox)
