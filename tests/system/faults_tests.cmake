# Faults of the BMC, of the sub-agents and of the host's files, and the
# security checks: the real daemons in the sandbox, one sandbox per case.
add_executable(faults_nuvd_test ${CMAKE_CURRENT_LIST_DIR}/faults_nuvd_test.cpp)
target_link_libraries(faults_nuvd_test PRIVATE nuv_test_bmcsim nuv_test_sandbox GTest::gtest_main)
target_compile_definitions(faults_nuvd_test PRIVATE
    NUVD_PATH="$<TARGET_FILE:nuvd>" NUVD_FAST_PATH="$<TARGET_FILE:nuvd_fast>")
add_dependencies(faults_nuvd_test nuvd nuvd_fast)
nuv_add_system_gtest(faults_nuvd_test PROPERTIES TIMEOUT 120)

add_executable(faults_nuvrev_test ${CMAKE_CURRENT_LIST_DIR}/faults_nuvrev_test.cpp)
target_link_libraries(faults_nuvrev_test PRIVATE nuvrev_system_fixture GTest::gtest_main)
nuv_add_system_gtest(faults_nuvrev_test PROPERTIES TIMEOUT 120)

add_executable(faults_security_test ${CMAKE_CURRENT_LIST_DIR}/faults_security_test.cpp)
target_link_libraries(faults_security_test PRIVATE nuv_test_bmcsim nuv_test_sandbox GTest::gtest_main)
target_compile_definitions(faults_security_test PRIVATE
    NUVD_PATH="$<TARGET_FILE:nuvd>" NUVREV_FAST_PATH="$<TARGET_FILE:nuvrev_fast>")
add_dependencies(faults_security_test nuvd nuvrev_fast)
nuv_add_system_gtest(faults_security_test PROPERTIES TIMEOUT 120)
