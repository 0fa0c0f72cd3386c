# The tools' own units: bmcsim's view of its event log, the command-line
# convention's reordering of options.
add_executable(tools_unit_tests bmcsim_event_view_test.cpp tools_cmdline_test.cpp)
target_link_libraries(tools_unit_tests PRIVATE bmcsim_core nuv_cmdline GTest::gtest_main)
gtest_discover_tests(tools_unit_tests)
