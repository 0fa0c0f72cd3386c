# Running tests inside the sandbox runner (tools/sandbox, program `sandbox`).
#
# Library nuv_test_sandbox (sandbox_log.h): for test code that runs inside a
# sandbox. Reads the captured system log (/sandbox/syslog) and the stand-in
# calls (/sandbox/calls), waits for messages, writes localcli/vsish answers.
#
# nuv_add_system_gtest(<gtest target> [RO <dir>...] [RW <dir>...]
#                      [OUT <NAME=FILE>...] [<gtest_discover_tests options>...])
#   Each gtest case of <target> becomes its own ctest test (named
#   Suite.Case, as gtest_discover_tests names them) and runs in a sandbox of
#   its own: fresh /tmp, /opt/qeld, /vmfs, network and processes per case.
#   The source and build trees are visible read-only at their own paths;
#   RO/RW add more host directories, OUT copies host files into
#   /sandbox/out. A case's system log is kept, after the run, in
#   ${CMAKE_BINARY_DIR}/sandbox-logs/<target>/<Suite.Case>.log. Other
#   arguments (TEST_PREFIX, PROPERTIES, EXTRA_ARGS...) go to
#   gtest_discover_tests. The cases are listed when ctest starts, by running
#   the program in a sandbox, so the build itself never needs root.
#   Example:
#       add_executable(nuvd_system_test nuvd_system_test.cpp)
#       target_link_libraries(nuvd_system_test PRIVATE nuv_test_sandbox GTest::gtest_main)
#       nuv_add_system_gtest(nuvd_system_test PROPERTIES TIMEOUT 30)
#
# nuv_add_sandbox_test(NAME <name> COMMAND <program or target> [<arg>...]
#                      [RO <dir>...] [RW <dir>...] [OUT <NAME=FILE>...]
#                      [WORKING_DIRECTORY <dir>])
#   One ctest test that runs the command (a script, or a program target) in a
#   sandbox, with the source and build trees visible read-only. Its system
#   log is kept in ${CMAKE_BINARY_DIR}/sandbox-logs/<name>.log. The working
#   directory, by default the current build directory, is visible inside
#   (read-only) since it lies in the build tree.
#   Example:
#       nuv_add_sandbox_test(NAME nuvrev_restart
#                            COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/nuvrev_restart.sh
#                                    $<TARGET_FILE:nuvrev_fast>)
#
# Inside a sandbox the command runs as root; /sandbox/syslog is the capture
# file, /sandbox/calls the stand-ins' record, /sandbox/out their answers.
# See docs/sandbox.md.

add_library(nuv_test_sandbox STATIC ${CMAKE_CURRENT_LIST_DIR}/sandbox_log.cpp)
target_include_directories(nuv_test_sandbox PUBLIC ${CMAKE_SOURCE_DIR})

# Where the captured system logs of the tests are kept (visible everywhere).
set(NUV_SANDBOX_LOG_DIR ${CMAKE_BINARY_DIR}/sandbox-logs CACHE INTERNAL
    "captured system logs of the sandboxed tests")

# The runner's options for a test: the trees, then the caller's RO/RW/OUT.
function(nuv_sandbox_options out_var)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "RO;RW;OUT")
    set(opts --ro ${CMAKE_SOURCE_DIR})
    # An out-of-tree build directory needs its own view.
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${CMAKE_BINARY_DIR}" NORMALIZE binary_inside)
    if(NOT binary_inside)
        list(APPEND opts --ro ${CMAKE_BINARY_DIR})
    endif()
    foreach(dir IN LISTS arg_RO)
        list(APPEND opts --ro ${dir})
    endforeach()
    foreach(dir IN LISTS arg_RW)
        list(APPEND opts --rw ${dir})
    endforeach()
    foreach(out IN LISTS arg_OUT)
        list(APPEND opts --out ${out})
    endforeach()
    set(${out_var} ${opts} PARENT_SCOPE)
endfunction()

function(nuv_add_system_gtest target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "RO;RW;OUT")
    nuv_sandbox_options(opts RO ${arg_RO} RW ${arg_RW} OUT ${arg_OUT})
    set(log_dir ${CMAKE_BINARY_DIR}/sandbox-logs/${target})
    file(MAKE_DIRECTORY ${log_dir})
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
        $<TARGET_FILE:sandbox> ${opts} --syslog-dir ${log_dir} --)
    add_dependencies(${target} sandbox)
    # A parameterised case is named by its label alone (NO_PRETTY_VALUES: no
    # printed parameter after it), so that it runs alone under that name.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
                         ${arg_UNPARSED_ARGUMENTS})
endfunction()

function(nuv_add_sandbox_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;WORKING_DIRECTORY" "COMMAND;RO;RW;OUT")
    if(NOT arg_NAME OR NOT arg_COMMAND)
        message(FATAL_ERROR "nuv_add_sandbox_test needs NAME and COMMAND")
    endif()
    nuv_sandbox_options(opts RO ${arg_RO} RW ${arg_RW} OUT ${arg_OUT})
    list(POP_FRONT arg_COMMAND program)
    if(TARGET ${program})
        set(program $<TARGET_FILE:${program}>)
    endif()
    if(NOT arg_WORKING_DIRECTORY)
        set(arg_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    endif()
    set(log_dir ${CMAKE_BINARY_DIR}/sandbox-logs)
    file(MAKE_DIRECTORY ${log_dir})
    add_test(NAME ${arg_NAME}
        COMMAND sandbox ${opts} --syslog ${log_dir}/${arg_NAME}.log
                -- ${program} ${arg_COMMAND}
        WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
endfunction()
