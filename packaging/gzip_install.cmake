# nuv_install_gzipped(SOURCE DESTINATION COMPONENT [RENAME NAME])
# Installs SOURCE compressed, as Debian ships manual pages and changelogs:
# `gzip -9n` (no name or time stamp in the header, so the same text always
# gives the same bytes). The compressed file is made in the build tree at
# build time; it is installed as NAME.gz (default: SOURCE's own name).
find_program(NUV_GZIP gzip REQUIRED)

function(nuv_install_gzipped source destination component)
    cmake_parse_arguments(PARSE_ARGV 3 arg "" "RENAME" "")
    get_filename_component(source "${source}" ABSOLUTE)
    get_filename_component(name "${source}" NAME)
    if(arg_RENAME)
        set(name ${arg_RENAME})
    endif()
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(MAKE_C_IDENTIFIER "${rel}/${component}/${destination}/${name}" target)
    set(work "${CMAKE_CURRENT_BINARY_DIR}/gzipped/${component}/${destination}")
    add_custom_command(OUTPUT "${work}/${name}.gz"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${work}"
        COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${work}/${name}"
        COMMAND ${NUV_GZIP} -9nf "${work}/${name}"
        DEPENDS "${source}"
        COMMENT "gzip -9n ${name}"
        VERBATIM)
    add_custom_target(gzip_${target} ALL DEPENDS "${work}/${name}.gz")
    install(FILES "${work}/${name}.gz" DESTINATION "${destination}" COMPONENT ${component})
endfunction()
