# shellcheck shell=bash
# configure_tree DIR [CMAKE_ARGS...]: configures the build tree DIR once,
# and again when a CI run (CI=true, warnings as errors) meets a tree built
# without them. A run without CI keeps the tree's setting, so that the
# demonstration or a developer's test run after a CI run does not flip the
# tree back and rebuild it.
configure_tree() {
    local dir=$1 werror=OFF
    shift
    [ "${CI:-}" = true ] && werror=ON
    if [ -f "$dir/build.ninja" ]; then
        if [ "$werror" = OFF ] || grep -qx "NUV_WERROR:BOOL=ON" "$dir/CMakeCache.txt"; then
            return 0
        fi
    fi
    cmake -S . -B "$dir" -G Ninja "$@" -DNUV_WERROR="$werror"
}
