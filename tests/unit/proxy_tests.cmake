# Proxy module: packet forms, sequence counter, AgentX reassembly, the
# shutdown record's rules and bytes.
add_executable(proxy_unit_tests
    proxy_agentx_order_test.cpp
    proxy_agentx_reading_test.cpp
    proxy_agentx_stream_test.cpp
    proxy_packet_test.cpp
    proxy_shutdown_record_test.cpp
)
target_link_libraries(proxy_unit_tests PRIVATE GTest::gtest_main)
nuv_link(proxy_unit_tests nuv_driver_sim nuv_clock)
gtest_discover_tests(proxy_unit_tests)

# The receive step on the script driver, in a sandbox of its own (it reads
# the captured system log).
add_executable(proxy_bmc_receive_test ${CMAKE_CURRENT_LIST_DIR}/proxy_bmc_receive_test.cpp)
target_link_libraries(proxy_bmc_receive_test PRIVATE nuv_test_sandbox GTest::gtest_main)
nuv_link(proxy_bmc_receive_test nuv_test_script_driver nuv_clock_fast)
nuv_add_system_gtest(proxy_bmc_receive_test PROPERTIES TIMEOUT 60)

# The host's one pending shutdown: timers forked from the test process, in
# a sandbox per case (its private /run, the stand-in commands).
add_executable(proxy_shutdown_timer_test ${CMAKE_CURRENT_LIST_DIR}/proxy_shutdown_timer_test.cpp)
target_link_libraries(proxy_shutdown_timer_test PRIVATE nuv_test_sandbox GTest::gtest_main)
nuv_link(proxy_shutdown_timer_test nuv_driver_sim nuv_clock_fast)
nuv_add_system_gtest(proxy_shutdown_timer_test PROPERTIES TIMEOUT 60)

# The single-instance lock both daemons take, from child processes of the
# test, in a sandbox per case (its private /run).
add_executable(proxy_startup_test ${CMAKE_CURRENT_LIST_DIR}/proxy_startup_test.cpp)
target_link_libraries(proxy_startup_test PRIVATE nuv_test_sandbox GTest::gtest_main)
nuv_link(proxy_startup_test nuv_driver_sim nuv_clock)
nuv_add_system_gtest(proxy_startup_test PROPERTIES TIMEOUT 60)
