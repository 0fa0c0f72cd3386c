# The helpers of tests/support that the other tests build on.
add_executable(support_unit_tests ${CMAKE_CURRENT_LIST_DIR}/support_channel_peer_test.cpp)
target_include_directories(support_unit_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(support_unit_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(support_unit_tests)
