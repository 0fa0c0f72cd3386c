# The staged install tree and its manual pages.
add_test(NAME install_tree
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/install_tree_test.sh stage ${CMAKE_BINARY_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/install_stage ${PROJECT_VERSION})
set_tests_properties(install_tree PROPERTIES TIMEOUT 60)

# The systemd units' restrictions, applied to the programs they start.
nuv_add_sandbox_test(NAME service_restrictions
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/service_restrictions_test.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_SOURCE_DIR}/packaging/systemd)
set_tests_properties(service_restrictions PROPERTIES TIMEOUT 60)
