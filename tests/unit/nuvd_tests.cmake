# The forward daemon's pieces in-process, on the script driver and the fast
# clock. Every case runs in a sandbox of its own (it reads the captured
# system log; shutdown timers run the sandbox's stand-ins).
set(NUVD_UNIT_TESTS
    nuvd_channel_ends_test
    nuvd_relay_agent_test
    nuvd_relay_bmc_test
    nuvd_requests_test
)
foreach(test IN LISTS NUVD_UNIT_TESTS)
    add_executable(${test} ${CMAKE_CURRENT_LIST_DIR}/${test}.cpp)
    target_link_libraries(${test} PRIVATE nuvd_core nuv_test_sandbox GTest::gtest_main)
    nuv_link(${test} nuv_test_script_driver nuv_clock_fast)
    nuv_add_system_gtest(${test} PROPERTIES TIMEOUT 60)
endforeach()
