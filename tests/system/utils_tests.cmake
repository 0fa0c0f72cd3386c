# The library core against the BMC emulator, over the sim transport, in the
# sandbox (one sandbox per case).
if(NOT NUV_SANDBOX_LOG_DIR)
    set(NUV_SANDBOX_LOG_DIR ${CMAKE_BINARY_DIR}/sandbox-logs)
endif()
add_executable(utils_bmcsim_test ${CMAKE_CURRENT_LIST_DIR}/utils_bmcsim_test.cpp)
target_link_libraries(utils_bmcsim_test PRIVATE nuv_test_bmcsim nuv_test_sandbox
                                                GTest::gtest_main)
nuv_link(utils_bmcsim_test nuv_driver_sim nuv_clock_fast)
nuv_add_system_gtest(utils_bmcsim_test PROPERTIES TIMEOUT 60)
