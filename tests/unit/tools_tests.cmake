# The tools' own units: bmcsim's view of its event log.
add_executable(tools_unit_tests bmcsim_event_view_test.cpp)
target_link_libraries(tools_unit_tests PRIVATE bmcsim_core GTest::gtest_main)
gtest_discover_tests(tools_unit_tests)
