# The demonstration's body, in the sandbox like scripts/demo.sh runs it: it
# exits 0 only when every feature it shows worked.
nuv_add_sandbox_test(NAME demo
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/demo-inside.sh ${CMAKE_BINARY_DIR})
set_tests_properties(demo PROPERTIES TIMEOUT 120)

# The try-out shell from the host, as scripts/try.sh is run (it starts the
# sandbox itself): the banner's commands on standard input, the commands of
# docs/walkthrough.md, and the shell on a terminal. The session's system log
# is kept beside the sandboxed tests' logs.
foreach(mode IN ITEMS banner walkthrough terminal)
    add_test(NAME try.${mode}
        COMMAND ${CMAKE_CURRENT_LIST_DIR}/try_test.sh ${mode}
                ${CMAKE_CURRENT_BINARY_DIR}/try_scratch/${mode}
                ${NUV_SANDBOX_LOG_DIR}/try.${mode}.log --build-dir ${CMAKE_BINARY_DIR})
    set_tests_properties(try.${mode} PROPERTIES TIMEOUT 180)
endforeach()

# The command lines of scripts/test.sh, demo.sh and try.sh: --help runs
# nothing, the root check comes first.
add_test(NAME scripts_command_line
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/scripts_command_line_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(scripts_command_line PROPERTIES TIMEOUT 60)
