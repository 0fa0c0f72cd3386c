# The host-description units inside the sandbox (one sandbox per case): the
# SMBIOS reader on its device path, the host description on the stand-in
# commands, the entity-MIB file against bmcsim, the inventory on the image
# database directory.
add_executable(host_units_system_test
    ${CMAKE_CURRENT_LIST_DIR}/host_units_smbios_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host_units_host_info_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host_units_ent_mib_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host_units_sw_inventory_test.cpp
)
target_link_libraries(host_units_system_test PRIVATE
    nuv_test_sandbox nuv_test_bmcsim GTest::gtest_main)
nuv_link(host_units_system_test nuv_driver_sim nuv_clock_fast)
nuv_add_system_gtest(host_units_system_test PROPERTIES TIMEOUT 30)
