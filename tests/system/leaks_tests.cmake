# Leaks and growth: valgrind's memcheck over each daemon's run (about a
# minute each on two cores: label "long", out of the default run; ctest -L
# long runs them), and the same runs without it, sampling descriptors and
# resident memory (seconds; in the default run). memcheck cannot run a
# build with the address checks, so a sanitizer build registers only the
# native runs.
add_executable(leaks_nuvd_test ${CMAKE_CURRENT_LIST_DIR}/leaks_nuvd_test.cpp)
target_link_libraries(leaks_nuvd_test PRIVATE nuv_test_bmcsim nuv_test_sandbox GTest::gtest_main)
target_compile_definitions(leaks_nuvd_test PRIVATE NUVD_FAST_PATH="$<TARGET_FILE:nuvd_fast>")
add_dependencies(leaks_nuvd_test nuvd_fast)
nuv_add_system_gtest(leaks_nuvd_test TEST_FILTER "-*Memcheck*" PROPERTIES TIMEOUT 120)
if(NOT NUV_SANITIZE)
    nuv_add_system_gtest(leaks_nuvd_test TEST_FILTER "*Memcheck*"
                         PROPERTIES TIMEOUT 600 LABELS long)
endif()

add_executable(leaks_nuvrev_test ${CMAKE_CURRENT_LIST_DIR}/leaks_nuvrev_test.cpp)
target_link_libraries(leaks_nuvrev_test PRIVATE nuvrev_system_fixture GTest::gtest_main)
target_compile_definitions(leaks_nuvrev_test PRIVATE
    NUVREV_FAST_PATH="$<TARGET_FILE:nuvrev_fast>")
nuv_add_system_gtest(leaks_nuvrev_test TEST_FILTER "-*Memcheck*" PROPERTIES TIMEOUT 120)
if(NOT NUV_SANITIZE)
    nuv_add_system_gtest(leaks_nuvrev_test TEST_FILTER "*Memcheck*"
                         PROPERTIES TIMEOUT 600 LABELS long)
endif()
