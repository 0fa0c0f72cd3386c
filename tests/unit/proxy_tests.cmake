# Proxy module: packet forms, sequence counter, dispatch, AgentX reassembly.
add_executable(proxy_unit_tests
    proxy_agentx_order_test.cpp
    proxy_agentx_stream_test.cpp
    proxy_packet_test.cpp
)
target_link_libraries(proxy_unit_tests PRIVATE GTest::gtest_main)
nuv_link(proxy_unit_tests nuv_driver_sim nuv_clock)
gtest_discover_tests(proxy_unit_tests)
