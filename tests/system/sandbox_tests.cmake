# Tests of the sandbox runner itself. The host-side cases run the runner from
# a script (they look at the host afterwards); the inside cases are a gtest
# program that runs in the sandbox.
set(sandbox_host_cases
    private_writes_vanish tempdir_removed exit_status background_killed
    refuses_real_power_commands binds profile_directory out_files signal_forwarded
    syslog_files)
foreach(case IN LISTS sandbox_host_cases)
    add_test(NAME sandbox_host.${case}
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/sandbox_host_test.sh $<TARGET_FILE:sandbox>
                ${CMAKE_CURRENT_BINARY_DIR}/sandbox_host_scratch ${case})
    set_tests_properties(sandbox_host.${case} PROPERTIES TIMEOUT 60)
endforeach()

add_executable(sandbox_inside_test sandbox_inside_test.cpp)
target_link_libraries(sandbox_inside_test PRIVATE nuv_test_sandbox GTest::gtest_main)
nuv_add_system_gtest(sandbox_inside_test TEST_PREFIX sandbox_inside. PROPERTIES TIMEOUT 30)
