# shellcheck shell=bash
# runner_leak_exempt BUILD_DIR: the sandbox runner built with the sanitizers
# is exempt from the leak check only (it leaves its PID namespace when the
# namespace's first process has ended, and then the leak checker cannot
# start its thread); every other program keeps it. Writes the runner's
# options file in BUILD_DIR/sanitizer-options and sets `sanitizer_opts` to
# that directory and `asan_include` to the ASAN_OPTIONS entry that reads
# each program's file there.
runner_leak_exempt() {
    sanitizer_opts=$1/sanitizer-options
    mkdir -p "$sanitizer_opts"
    echo "detect_leaks=0" >"$sanitizer_opts/sandbox.options"
    # shellcheck disable=SC2034 # used by the scripts that source this file
    asan_include="include_if_exists=$sanitizer_opts/%b.options"
}
