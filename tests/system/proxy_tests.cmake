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
# against bmcsim: shutdown_host_test; and the shutdown timer's pause points
# (the test builds), a participant stopped at each, continued or killed,
# while orders and an abort come: shutdown_pause_test.
foreach(test shutdown_host_test shutdown_pause_test)
    add_executable(${test} ${CMAKE_CURRENT_LIST_DIR}/${test}.cpp)
    target_link_libraries(${test} PRIVATE nuv_test_bmcsim nuv_test_sandbox nuv_test_tool_run
        GTest::gtest_main)
    nuv_link(${test} nuv_driver_sim nuv_clock_fast)
    target_compile_definitions(${test} PRIVATE NUVCTL_PATH="$<TARGET_FILE:nuvctl>"
        NUVD_FAST_PATH="$<TARGET_FILE:nuvd_fast>" NUVREV_FAST_PATH="$<TARGET_FILE:nuvrev_fast>")
    add_dependencies(${test} nuvd_fast nuvrev_fast nuvctl)
    nuv_add_system_gtest(${test} PROPERTIES TIMEOUT 60)
endforeach()

# Random schedules of orders, aborts, stops and kills across both daemons,
# three nuvd connections and the timer: 100 in the test command (4 batches
# of 25, a fresh seed each run), 10,000 under the label "long" (100 batches
# of 100, seeds 1 to 10000).
foreach(kind quick long)
    if(kind STREQUAL "quick")
        set(test shutdown_schedule_test)
        set(defs SCHEDULE_BATCHES=4 SCHEDULES_PER_BATCH=25)
        set(props PROPERTIES TIMEOUT 300)
    else()
        set(test shutdown_schedule_long_test)
        set(defs SCHEDULE_BATCHES=100 SCHEDULES_PER_BATCH=100 SCHEDULE_FIRST_SEED=1)
        set(props TEST_PREFIX long. PROPERTIES TIMEOUT 1800 LABELS long)
    endif()
    add_executable(${test} ${CMAKE_CURRENT_LIST_DIR}/shutdown_schedule_test.cpp)
    target_link_libraries(${test} PRIVATE nuv_test_bmcsim nuv_test_sandbox nuv_test_tool_run
        GTest::gtest_main)
    nuv_link(${test} nuv_driver_sim nuv_clock_fast)
    target_compile_definitions(${test} PRIVATE ${defs} NUVCTL_PATH="$<TARGET_FILE:nuvctl>"
        NUVD_FAST_PATH="$<TARGET_FILE:nuvd_fast>" NUVREV_FAST_PATH="$<TARGET_FILE:nuvrev_fast>")
    add_dependencies(${test} nuvd_fast nuvrev_fast nuvctl)
    nuv_add_system_gtest(${test} ${props})
endforeach()

# Both daemons' start-up reasons on a terminal (a pseudo-terminal as their
# standard error) and in the system log.
add_executable(startup_terminal_test ${CMAKE_CURRENT_LIST_DIR}/startup_terminal_test.cpp)
target_link_libraries(startup_terminal_test PRIVATE nuv_test_bmcsim nuv_test_sandbox
    GTest::gtest_main)
target_compile_definitions(startup_terminal_test PRIVATE
    NUVD_FAST_PATH="$<TARGET_FILE:nuvd_fast>" NUVREV_FAST_PATH="$<TARGET_FILE:nuvrev_fast>")
add_dependencies(startup_terminal_test nuvd_fast nuvrev_fast)
nuv_add_system_gtest(startup_terminal_test PROPERTIES TIMEOUT 60)
