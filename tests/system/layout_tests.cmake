# The layout stage of scripts/test.sh (scripts/check_layout.sh) on trees the
# test plants: it passes on a clean one and fails, saying where, on an
# include against the layer table of docs/architecture.md, a shellcheck
# finding and a file clang-format would change. Nothing runs but the stage.
add_test(NAME layout_check
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/layout_check_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(layout_check PROPERTIES TIMEOUT 60)
