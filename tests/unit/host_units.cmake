# The host-description units, in-process (no sandbox): the SMBIOS fixtures
# against dmidecode, the host description, the inventory's file readers.
add_executable(host_units_unit_test
    ${CMAKE_CURRENT_LIST_DIR}/host_units_smbios_dmidecode_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host_units_sw_inventory_test.cpp
)
target_link_libraries(host_units_unit_test PRIVATE GTest::gtest_main)
nuv_link(host_units_unit_test nuv_driver_sim nuv_clock_fast)
gtest_discover_tests(host_units_unit_test)

# Its own program: it puts sysinfo and popen of its own in front of the C
# library's.
add_executable(host_units_host_info_test ${CMAKE_CURRENT_LIST_DIR}/host_units_host_info_test.cpp)
target_link_libraries(host_units_host_info_test PRIVATE GTest::gtest_main ${CMAKE_DL_LIBS})
nuv_link(host_units_host_info_test nuv_driver_sim nuv_clock_fast)
gtest_discover_tests(host_units_host_info_test)
