# CPack post-build step: puts right what CPack 3.25 gets wrong in each
# -dbgsym package, the way Debian's own tools make them. Its md5sums name
# the files by their paths in CPack's scratch directory, not in the
# package (dpkg --verify and debsums would call every file missing); and
# it has no /usr/share/doc entry, where Debian points the -dbgsym
# package's documentation at its package's (a link; the -dbgsym package
# depends on that exact version). The package is rebuilt with dpkg-deb.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(file IN LISTS CPACK_PACKAGE_FILES)
    if(NOT file MATCHES "/([^/_]+)-dbgsym_[^/]*\\.ddeb$")
        continue()
    endif()
    set(package ${CMAKE_MATCH_1})
    set(work ${file}.fix)
    file(REMOVE_RECURSE ${work})
    execute_process(COMMAND ${DPKG_DEB} --raw-extract ${file} ${work} COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE ${work} ${work}/usr/*)
    list(SORT debug_files)
    set(sums "")
    foreach(f IN LISTS debug_files)
        file(MD5 ${work}/${f} sum)
        string(APPEND sums "${sum}  ${f}\n")
    endforeach()
    file(WRITE ${work}/DEBIAN/md5sums "${sums}")
    file(MAKE_DIRECTORY ${work}/usr/share/doc)
    file(CREATE_LINK ${package} ${work}/usr/share/doc/${package}-dbgsym SYMBOLIC)
    execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build ${work} ${file}
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${work})
endforeach()
