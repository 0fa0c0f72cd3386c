# The BMC emulator: in-process tests of its handlers, and system tests that
# run it inside the sandbox and talk to it through the sim driver.
add_executable(bmcsim_handlers_test ${CMAKE_CURRENT_LIST_DIR}/bmcsim_handlers_test.cpp)
target_link_libraries(bmcsim_handlers_test PRIVATE bmcsim_core GTest::gtest_main)
gtest_discover_tests(bmcsim_handlers_test)
