#The BMC emulator : in - process tests of its handlers, and system tests that
#run it inside the sandbox and talk to it through the sim driver.
add_executable(bmcsim_handlers_test ${CMAKE_CURRENT_LIST_DIR} / bmcsim_handlers_test.cpp)
    target_link_libraries(bmcsim_handlers_test PRIVATE bmcsim_core GTest::gtest_main)
        gtest_discover_tests(bmcsim_handlers_test)

            add_executable(bmcsim_system_test ${CMAKE_CURRENT_LIST_DIR} /
                           bmcsim_channel_test.cpp ${CMAKE_CURRENT_LIST_DIR} /
                           bmcsim_service_test.cpp)
                target_link_libraries(bmcsim_system_test PRIVATE nuv_test_bmcsim bmcsim_core
                                          nuv_driver_sim GTest::gtest_main)
