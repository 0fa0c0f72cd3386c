# The reverse daemon in the sandbox: nuvrev_fast against the BMC emulator, a
# scripted BMC on its trap channel, snmptrapd as the trap destination and a
# test agent on the agent trap socket. One sandbox per case.
add_library(nuvrev_system_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/nuvrev_fixture.cpp)
target_link_libraries(nuvrev_system_fixture PUBLIC
    nuv_test_bmcsim nuv_test_sandbox GTest::gtest)
target_compile_definitions(nuvrev_system_fixture PRIVATE
    NUVREV_FAST_PATH="$<TARGET_FILE:nuvrev_fast>")
add_dependencies(nuvrev_system_fixture nuvrev_fast)

foreach(test IN ITEMS nuvrev_agent_test nuvrev_bmc_test nuvrev_framing_test nuvrev_peers_test nuvrev_reception_test nuvrev_session_test nuvrev_startup_test nuvrev_trap_dests_test nuvrev_traps_test)
    add_executable(${test} ${CMAKE_CURRENT_LIST_DIR}/${test}.cpp)
    target_link_libraries(${test} PRIVATE nuvrev_system_fixture nuv_utils GTest::gtest_main)
    nuv_add_system_gtest(${test} PROPERTIES TIMEOUT 60)
endforeach()

# The farewell of both daemons against the scripted BMC.
add_executable(farewell_test ${CMAKE_CURRENT_LIST_DIR}/farewell_test.cpp)
target_link_libraries(farewell_test PRIVATE nuvrev_system_fixture GTest::gtest_main)
target_compile_definitions(farewell_test PRIVATE NUVD_FAST_PATH="$<TARGET_FILE:nuvd_fast>")
add_dependencies(farewell_test nuvd_fast)
nuv_add_system_gtest(farewell_test PROPERTIES TIMEOUT 60)

# The greetings of both daemons against the scripted BMC, which sends its
# own requests ahead of its answers.
add_executable(greeting_requests_test ${CMAKE_CURRENT_LIST_DIR}/greeting_requests_test.cpp)
target_link_libraries(greeting_requests_test PRIVATE nuvrev_system_fixture nuv_utils
    GTest::gtest_main)
target_compile_definitions(greeting_requests_test PRIVATE NUVD_FAST_PATH="$<TARGET_FILE:nuvd_fast>")
add_dependencies(greeting_requests_test nuvd_fast)
nuv_add_system_gtest(greeting_requests_test PROPERTIES TIMEOUT 60)

# The framing and start-up cases read nuvrev's statistics file.
target_link_libraries(nuvrev_framing_test PRIVATE nuv_utils)
target_link_libraries(nuvrev_startup_test PRIVATE nuv_utils)
