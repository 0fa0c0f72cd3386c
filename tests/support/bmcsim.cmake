# Test support for the BMC emulator: start and stop it, control requests,
# its event log. For tests that run inside the sandbox.
add_library(nuv_test_bmcsim STATIC ${CMAKE_CURRENT_LIST_DIR}/bmcsim_harness.cpp)
target_compile_definitions(nuv_test_bmcsim PRIVATE BMCSIM_PATH="$<TARGET_FILE:bmcsim>")
add_dependencies(nuv_test_bmcsim bmcsim)
target_link_libraries(nuv_test_bmcsim PRIVATE nuv_json)
