# The tools' own units: bmcsim's view of its event log, the command-line
# convention's reordering of options, nuvctl's escaping of texts and its
# check of XML, and the daemons' counter lists against nuvctl's document.
add_executable(tools_unit_tests bmcsim_event_view_test.cpp tools_cmdline_test.cpp
    nuvctl_texts_test.cpp counter_lists_test.cpp ${CMAKE_SOURCE_DIR}/tools/nuvctl/text_escape.cpp
    ${CMAKE_SOURCE_DIR}/tools/nuvctl/xml_check.cpp)
target_link_libraries(tools_unit_tests PRIVATE bmcsim_core nuv_cmdline GTest::gtest_main)
target_compile_definitions(tools_unit_tests PRIVATE NUV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
gtest_discover_tests(tools_unit_tests)
