#!/usr/bin/env bash
# The whole test suite: checks the layout of the tree (clang-format, the
# includes against the layer table of docs/architecture.md, shellcheck;
# scripts/check_layout.sh), installs, builds, and
# runs every test. Unit tests run in-process; system tests run inside the
# sandbox runner (root required). Then the packages of ./build (a tarball,
# two .deb files and their -dbgsym packages) are built and checked, and the
# host build (-DKZO_DRIVER=esxi, build-esxi: the daemons and nuvctl, no
# tests) is built.
#
# Then a second configuration, build-asan: the same suite built with clang
# and the address, leak and undefined-behaviour checks, run whole; then every
# fuzz target for a few seconds (NUV_FUZZ_SECONDS, default 5) from its seed
# corpus. Both builds are incremental.
#
# Every test runs once: a test that fails, fails the command. The stages
# (set-up, layout, build, tests, packages, host build, sanitizer tests,
# fuzz) run in that order; the first that fails stops the run, and the
# command ends with one line per stage: passed, failed, or not run.
#
# Arguments go to both ctest runs; without any, the tests labelled "long"
# (the load and memcheck runs, minutes each) are left out: scripts/test.sh
# -L long runs just those.
#
# scripts/test.sh --coverage [ARGS...] runs instead the suite in a coverage
# tree of its own, build-cov (clang's source-based coverage in every
# program, the fuzz targets' corpus replays included; docs/reliability.md),
# the sandboxed tests as well, and writes the merged profile, a summary and
# an HTML report under build-cov/coverage/; it ends with the line and branch
# figures per directory. The figures are for reading: nothing is checked
# against them. Its stages: set-up, coverage build, coverage tests (the
# report is written also when a test failed).
set -euo pipefail

usage() {
    cat <<'EOF'
usage: scripts/test.sh [--coverage] [CTEST_ARGS...]
       scripts/test.sh -h | --help
The whole test suite, as root on Debian 12: installs what is missing, checks
the layout (clang-format, layers, shellcheck), builds ./build, runs every test
(system tests inside the sandbox runner), builds and checks the packages,
builds the host configuration in ./build-esxi, runs the suite again in
./build-asan (address, leak and undefined-behaviour checks) and every fuzz
target for a few seconds (NUV_FUZZ_SECONDS, default 5). The first stage that
fails stops the run; the last lines say, per stage: passed, failed, or not
run. Exit status 0 when every stage passed.

  CTEST_ARGS   given to both ctest runs (default: -LE long, leaving out the
               load and memcheck runs; -L long runs just those)
  --coverage   the suite in a coverage tree of its own (./build-cov) and a
               report under build-cov/coverage/ instead
  CI=true      warnings as errors (the trees are configured again once)
EOF
}

case "${1:-}" in
-h | --help)
    usage
    exit 0
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "test: must run as root: the set-up installs packages and the system tests run in the sandbox runner" >&2
    exit 1
fi
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/configure_tree.sh
. scripts/configure_tree.sh
# shellcheck source=scripts/sanitizer_options.sh
. scripts/sanitizer_options.sh
coverage=false
if [ "${1:-}" = --coverage ]; then
    coverage=true
    shift
fi
if [ $# -eq 0 ]; then
    set -- -LE long
fi

# The packages the build and the tests need (clang-format, shellcheck and
# python3 among them).
install_packages() {
    scripts/setup.sh --install-only
}

# The layout of the tree: clang-format, the layer table of
# docs/architecture.md, shellcheck.
layout_check() {
    scripts/check_layout.sh
}

# The packages of ./build: the tarball holds the staged tree; the two .deb
# files and their -dbgsym packages pass lintian without an error or a
# warning, install into a scratch root with their units present and not
# enabled, and the units pass systemd-analyze verify
# (tests/system/package_test.sh).
package_check() {
    local dir=$root/build/package-check version
    version=$(build/tools/nuvctl/nuvctl --version | cut -d' ' -f2)
    rm -rf "$dir"
    mkdir -p "$dir/tgz"
    if ! (cd build && cpack -G "TGZ;DEB" -B "$dir" >"$dir/cpack.log" 2>&1); then
        cat "$dir/cpack.log" >&2
        return 1
    fi
    tar -xzf "$dir"/nuv-*.tar.gz -C "$dir/tgz"
    tests/system/install_tree_test.sh tree "$(echo "$dir"/tgz/nuv-*)" "$version" sim
    tests/system/package_test.sh "$dir" "$version"
    echo "packages: $(cd "$dir" && printf '%s ' *.deb *.ddeb nuv-*.tar.gz)"
}

# The host build: the daemons and nuvctl for the host's channel devices,
# without the emulator's stand-ins; the tests need the emulator, so none.
host_build() {
    local version
    configure_tree build-esxi -DKZO_DRIVER=esxi -DNUV_TESTS=OFF
    cmake --build build-esxi
    version=$(build-esxi/tools/nuvctl/nuvctl --version | cut -d' ' -f2)
    tests/system/install_tree_test.sh stage build-esxi build-esxi/install-check "$version"
}

build_tree() {
    scripts/setup.sh
}

unit_and_system_tests() {
    (cd build && ctest --output-on-failure -j "$(nproc)" "$@")
}

# clang_tree DIR [CMAKE_ARGS...]: an unoptimised clang tree, configured
# once (again when a CI run needs warnings as errors), then built.
clang_tree() {
    local dir=$1
    shift
    configure_tree "$dir" -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "$@"
    cmake --build "$dir"
}

# build-asan: unoptimised, it builds in a quarter of the time of an
# optimised tree; the checks are the same. The long fuzz runs use an
# optimised tree of their own (docs/reliability.md).
asan_build() {
    clang_tree build-asan -DNUV_SANITIZE=ON -DNUV_FUZZ=ON
}

# Every process of the suite reports to stderr and to the system log, which
# the sandbox captures per test: a daemon's report is found even when its
# test does not look at its output. The sandbox runner itself is exempt from
# the leak check only (scripts/sanitizer_options.sh).
asan_ctest() {
    runner_leak_exempt "$root/build-asan"
    export ASAN_OPTIONS="detect_leaks=1:log_to_syslog=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1:$asan_include"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_to_syslog=1"
    local stamp=$sanitizer_opts/run.stamp
    touch "$stamp"
    (cd build-asan && ctest --output-on-failure -j "$(nproc)" "$@")
    local reports
    reports=$(find build-asan/sandbox-logs -type f -newer "$stamp" -exec grep -l -E \
        'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' {} + || true)
    if [ -n "$reports" ]; then
        echo "test: sanitizer reports in:" >&2
        echo "$reports" >&2
        return 1
    fi
    unset ASAN_OPTIONS UBSAN_OPTIONS
}

sanitizer_tests() {
    asan_build
    asan_ctest "$@"
}

fuzz_runs() {
    local jobs
    jobs=$(nproc)
    [ "$jobs" -gt 4 ] && jobs=4
    tests/fuzz/run_fuzz.sh -j "$jobs" build-asan "${NUV_FUZZ_SECONDS:-5}"
}

# build-cov: every program instrumented for coverage (-DNUV_COVERAGE=ON),
# unoptimised so that every line keeps its own counts.
coverage_build() {
    clang_tree build-cov -DNUV_COVERAGE=ON -DNUV_FUZZ=ON
}

# Every process writes its raw profile to coverage/profiles: continuous
# mode (%c), one file per process (%p; the sandbox runner gives each sandbox
# a directory of its own, tests/support/coverage_fork.cpp each forked
# child a file of its own), merged when a process number comes again (%m).
coverage_tests() {
    local out=$root/build-cov/coverage rc=0
    rm -rf "$out"
    mkdir -p "$out/profiles"
    export LLVM_PROFILE_FILE="$out/profiles/%c%p-%m.profraw"
    (cd build-cov && ctest --output-on-failure -j "$(nproc)" "$@") || rc=$?
    unset LLVM_PROFILE_FILE
    scripts/coverage_report.sh build-cov "$out"
    return $rc
}

# The stages, in order. A stage runs in a subshell of its own with errexit
# on (the first failing command fails it); after a failure the later stages
# do not run. The command ends with one line per stage, so that a run that
# stopped early says what it left out.
stage_names=(set-up layout build tests packages "host build" "sanitizer tests" fuzz)
stage_funcs=(install_packages layout_check build_tree unit_and_system_tests package_check
    host_build sanitizer_tests fuzz_runs)
if [ "$coverage" = true ]; then
    stage_names=(set-up "coverage build" "coverage tests")
    stage_funcs=(install_packages coverage_build coverage_tests)
fi
stage_results=()
failed=""
for i in "${!stage_names[@]}"; do
    if [ -n "$failed" ]; then
        stage_results+=("not run (an earlier stage failed)")
        continue
    fi
    echo "test: stage ${stage_names[$i]}" >&2
    set +e
    (
        set -e
        "${stage_funcs[$i]}" "$@"
    )
    rc=$?
    set -e
    if [ "$rc" -eq 0 ]; then
        stage_results+=(passed)
    else
        stage_results+=("failed (exit $rc)")
        failed=${stage_names[$i]}
    fi
done
echo
for i in "${!stage_names[@]}"; do
    printf 'test: %-16s %s\n' "${stage_names[$i]}" "${stage_results[$i]}"
done
[ -z "$failed" ]
