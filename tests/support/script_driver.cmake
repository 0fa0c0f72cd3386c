#nuv_test_script_driver : the in - process channel driver back end of the
#tests(script_driver.h).Link it in place of nuv_driver_sim:
#nuv_link(<test> nuv_test_script_driver nuv_clock_fast)
add_library(nuv_test_script_driver STATIC ${CMAKE_CURRENT_LIST_DIR} / script_driver.cpp)
