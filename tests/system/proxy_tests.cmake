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

# The host's one pending shutdown with both daemons (the test builds)
# against bmcsim.
add_executable(shutdown_host_test ${CMAKE_CURRENT_LIST_DIR}/shutdown_host_test.cpp)
target_link_libraries(shutdown_host_test PRIVATE nuv_test_bmcsim nuv_test_sandbox GTest::gtest_main)
target_compile_definitions(shutdown_host_test PRIVATE
    NUVD_FAST_PATH="$<TARGET_FILE:nuvd_fast>" NUVREV_FAST_PATH="$<TARGET_FILE:nuvrev_fast>")
add_dependencies(shutdown_host_test nuvd_fast nuvrev_fast)
nuv_add_system_gtest(shutdown_host_test PROPERTIES TIMEOUT 60)

# Both daemons' start-up reasons on a terminal (a pseudo-terminal as their
# standard error) and in the system log.
add_executable(startup_terminal_test ${CMAKE_CURRENT_LIST_DIR}/startup_terminal_test.cpp)
target_link_libraries(startup_terminal_test PRIVATE nuv_test_bmcsim nuv_test_sandbox
    GTest::gtest_main)
target_compile_definitions(startup_terminal_test PRIVATE
    NUVD_FAST_PATH="$<TARGET_FILE:nuvd_fast>" NUVREV_FAST_PATH="$<TARGET_FILE:nuvrev_fast>")
add_dependencies(startup_terminal_test nuvd_fast nuvrev_fast)
nuv_add_system_gtest(startup_terminal_test PROPERTIES TIMEOUT 60)
