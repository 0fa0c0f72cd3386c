# nuvctl against the BMC emulator and the real daemons, and the command-line
# convention of every tool; in the sandbox, one sandbox per case.
# tool_run.h: a tool run to its end, as root or, through
# tests/support/as_user.sh, as another user.
add_library(nuv_test_tool_run INTERFACE)
target_compile_definitions(nuv_test_tool_run INTERFACE
    NUV_AS_USER_PATH="${CMAKE_SOURCE_DIR}/tests/support/as_user.sh")

add_executable(nuvctl_test ${CMAKE_CURRENT_LIST_DIR}/nuvctl_test.cpp)
target_link_libraries(nuvctl_test PRIVATE nuvrev_system_fixture nuv_test_tool_run nuv_utils
    GTest::gtest_main)
target_compile_definitions(nuvctl_test PRIVATE
    NUVCTL_PATH="$<TARGET_FILE:nuvctl>" NUVD_PATH="$<TARGET_FILE:nuvd>")
add_dependencies(nuvctl_test nuvctl nuvd)
nuv_add_system_gtest(nuvctl_test PROPERTIES TIMEOUT 90)

# nuvctl stats and status --check against statistics files the test makes.
add_executable(nuvctl_stats_test ${CMAKE_CURRENT_LIST_DIR}/nuvctl_stats_test.cpp)
target_link_libraries(nuvctl_stats_test PRIVATE nuv_test_bmcsim nuv_test_sandbox nuv_utils
    nuv_test_tool_run nuv_json GTest::gtest_main)
target_compile_definitions(nuvctl_stats_test PRIVATE NUVCTL_PATH="$<TARGET_FILE:nuvctl>")
add_dependencies(nuvctl_stats_test nuvctl)
nuv_add_system_gtest(nuvctl_stats_test PROPERTIES TIMEOUT 60)

# The daemons' counters against the traffic that went through them, with
# nuvd_fast and nuvrev_fast between real peers.
add_executable(stats_counts_test ${CMAKE_CURRENT_LIST_DIR}/stats_counts_test.cpp)
target_link_libraries(stats_counts_test PRIVATE nuv_test_bmcsim nuv_test_sandbox nuv_utils
    nuv_test_tool_run PkgConfig::NETSNMP GTest::gtest_main)
target_compile_definitions(stats_counts_test PRIVATE NUVCTL_PATH="$<TARGET_FILE:nuvctl>"
    NUVD_PATH="$<TARGET_FILE:nuvd_fast>" NUVREV_FAST_PATH="$<TARGET_FILE:nuvrev_fast>")
add_dependencies(stats_counts_test nuvctl nuvd_fast nuvrev_fast)
nuv_add_system_gtest(stats_counts_test PROPERTIES TIMEOUT 120)

add_executable(tools_command_line_test ${CMAKE_CURRENT_LIST_DIR}/tools_command_line_test.cpp)
target_link_libraries(tools_command_line_test PRIVATE nuv_test_tool_run GTest::gtest_main)
target_compile_definitions(tools_command_line_test PRIVATE
    NUVCTL_PATH="$<TARGET_FILE:nuvctl>" BMCSIM_PATH="$<TARGET_FILE:bmcsim>"
    SANDBOX_PATH="$<TARGET_FILE:sandbox>")
add_dependencies(tools_command_line_test nuvctl bmcsim sandbox)
nuv_add_system_gtest(tools_command_line_test PROPERTIES TIMEOUT 60)
