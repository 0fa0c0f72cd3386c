# The shared library core, on the script driver and the fast clock. Every
# case runs in a sandbox of its own: the cases read the captured system log
# and write under /tmp and /opt/qeld.
# The case logs belong in the build tree (the variable is set in the support
# directory's scope only).
if(NOT NUV_SANDBOX_LOG_DIR)
    set(NUV_SANDBOX_LOG_DIR ${CMAKE_BINARY_DIR}/sandbox-logs)
endif()
set(NUV_UTILS_UNIT_TESTS
    utils_channel_test
    utils_debug_log_test
    utils_flag_files_test
    utils_nvram_test
    utils_rate_limit_test
    utils_request_test
    utils_send_all_test
    utils_stats_test
    utils_supported_test
    utils_syslog_client_test
    utils_unix_connect_test
)
foreach(test IN LISTS NUV_UTILS_UNIT_TESTS)
    add_executable(${test} ${CMAKE_CURRENT_LIST_DIR}/${test}.cpp)
    target_link_libraries(${test} PRIVATE nuv_test_sandbox GTest::gtest_main)
    nuv_link(${test} nuv_test_script_driver nuv_clock_fast)
    nuv_add_system_gtest(${test} PROPERTIES TIMEOUT 60)
endforeach()
