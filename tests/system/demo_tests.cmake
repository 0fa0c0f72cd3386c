# The demonstration's body, in the sandbox like scripts/demo.sh runs it: it
# exits 0 only when every feature it shows worked.
nuv_add_sandbox_test(NAME demo
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/demo-inside.sh ${CMAKE_BINARY_DIR})
set_tests_properties(demo PROPERTIES TIMEOUT 120)
