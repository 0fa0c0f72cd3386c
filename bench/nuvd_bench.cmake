# The forward daemon's figures: bench/run_nuvd_bench.sh runs nuvd_bench
# inside the sandbox against bmcsim, the shipped nuvd and net-snmp's snmpd;
# bench/run_floor.sh runs it beside the floor program nuvd_floor.
add_executable(nuvd_floor ${CMAKE_CURRENT_LIST_DIR}/nuvd_floor.c)

add_executable(nuvd_bench
    ${CMAKE_CURRENT_LIST_DIR}/nuvd_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agentx_master.cpp
    ${CMAKE_CURRENT_LIST_DIR}/strace_count.cpp
    ${CMAKE_CURRENT_LIST_DIR}/round_barrier.cpp
)
target_link_libraries(nuvd_bench PRIVATE nuv_test_bmcsim)
target_compile_definitions(nuvd_bench PRIVATE NUVD_PATH="$<TARGET_FILE:nuvd>")
add_dependencies(nuvd_bench nuvd nuvd_fast nuvd_floor bmcsim sandbox)
