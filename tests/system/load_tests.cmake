# Load, loopback only, bounded and stopping by themselves: 100,000 BMC
# notifications through nuvrev (label "long": out of the default run; ctest
# -L long runs it), and sub-agent connections coming and going while SNMP
# requests flow through nuvd (seconds; in the default run).
add_executable(load_nuvrev_test ${CMAKE_CURRENT_LIST_DIR}/load_nuvrev_test.cpp)
target_link_libraries(load_nuvrev_test PRIVATE nuvrev_system_fixture GTest::gtest_main)
target_compile_definitions(load_nuvrev_test PRIVATE NUVREV_PATH="$<TARGET_FILE:nuvrev>")
add_dependencies(load_nuvrev_test nuvrev)
nuv_add_system_gtest(load_nuvrev_test PROPERTIES TIMEOUT 600 LABELS long)

add_executable(load_nuvd_test ${CMAKE_CURRENT_LIST_DIR}/load_nuvd_test.cpp)
target_link_libraries(load_nuvd_test PRIVATE nuv_test_bmcsim nuv_test_sandbox GTest::gtest_main)
target_compile_definitions(load_nuvd_test PRIVATE NUVD_PATH="$<TARGET_FILE:nuvd>")
add_dependencies(load_nuvd_test nuvd)
nuv_add_system_gtest(load_nuvd_test PROPERTIES TIMEOUT 120)
