# The forward daemon end to end, inside the sandbox: the shipped program
# (nuvd) for the normal paths, the test build (nuvd_fast) where the daemon
# would wait long, against bmcsim and real sub-agents.
set(NUVD_SYSTEM_TESTS
    nuvd_startup_test
    nuvd_connection_test
    nuvd_framing_test
    nuvd_peers_test
    nuvd_snmp_test
    nuvd_codecs_test
)
foreach(test IN LISTS NUVD_SYSTEM_TESTS)
    add_executable(${test} ${CMAKE_CURRENT_LIST_DIR}/${test}.cpp)
    target_link_libraries(${test} PRIVATE nuv_test_bmcsim nuv_test_sandbox GTest::gtest_main)
    target_compile_definitions(${test} PRIVATE
        NUVD_PATH="$<TARGET_FILE:nuvd>" NUVD_FAST_PATH="$<TARGET_FILE:nuvd_fast>")
    add_dependencies(${test} nuvd nuvd_fast)
    nuv_add_system_gtest(${test} PROPERTIES TIMEOUT 60)
endforeach()

# The peers' cases read nuvd's statistics file.
target_link_libraries(nuvd_peers_test PRIVATE nuv_utils)

# The sub-agents of other codecs, and node's package for one of them
# (installed by scripts/setup.sh from the lock file).
target_compile_definitions(nuvd_codecs_test PRIVATE
    NUV_SUBAGENTS_DIR="${CMAKE_SOURCE_DIR}/tests/system/subagents")
