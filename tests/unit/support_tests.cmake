# The helpers of tests/support that the other tests build on.
add_executable(support_unit_tests
    ${CMAKE_CURRENT_LIST_DIR}/support_builders_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support_channel_peer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support_wait_test.cpp
)
target_include_directories(support_unit_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(support_unit_tests PRIVATE GTest::gtest_main)
# Named cases: the label is the name (no printed value after it).
gtest_discover_tests(support_unit_tests NO_PRETTY_VALUES)

# The emulator harness's readers (they need the emulator built only for its path).
add_executable(support_bmcsim_unit_tests ${CMAKE_CURRENT_LIST_DIR}/support_bmcsim_events_test.cpp)
target_include_directories(support_bmcsim_unit_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(support_bmcsim_unit_tests PRIVATE nuv_test_bmcsim GTest::gtest_main)
gtest_discover_tests(support_bmcsim_unit_tests NO_PRETTY_VALUES)
