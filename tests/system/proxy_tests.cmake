# Proxy module: log calls, debug switches and dumps, read back from the
# system log captured inside the sandbox.
if(NOT NUV_SANDBOX_LOG_DIR)
    # Keep the captured logs in the build tree even where the helper's
    # directory setting is not visible from here.
    set(NUV_SANDBOX_LOG_DIR ${CMAKE_BINARY_DIR}/sandbox-logs)
endif()
add_executable(proxy_log_system_test proxy_log_test.cpp)
target_link_libraries(proxy_log_system_test PRIVATE nuv_test_sandbox GTest::gtest_main)
nuv_link(proxy_log_system_test nuv_driver_sim nuv_clock)
nuv_add_system_gtest(proxy_log_system_test PROPERTIES TIMEOUT 30)
