#!/usr/bin/env bash
# The installed tree, as `DESTDIR=STAGE cmake --install BUILD` stages it and as
# the packages hold it: the daemons and nuvctl in sbin, bmcsim in bin, the
# sandbox runner in libexec/nuv, the four manual pages, and nothing else (the
# host build: the daemons, nuvctl and their three pages); the tools tell the
# project version, and every page renders and passes mandoc's lint.
#   install_tree_test.sh stage BUILD_DIR SCRATCH_DIR VERSION
#   install_tree_test.sh tree PREFIX_DIR VERSION [sim|esxi]   (an unpacked package)
set -u
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

host_files="sbin/nuvctl
sbin/nuvd
sbin/nuvrev
share/man/man8/nuvctl.8
share/man/man8/nuvd.8
share/man/man8/nuvrev.8"
sim_files="bin/bmcsim
libexec/nuv/sandbox
share/man/man1/bmcsim.1"

check_tree() { # PREFIX VERSION DRIVER
    local root=$1 version=$2 driver=$3 found f expected tools
    expected=$host_files
    tools=sbin/nuvctl
    if [ "$driver" = sim ]; then
        expected=$(printf '%s\n%s\n' "$host_files" "$sim_files" | sort)
        tools="$tools bin/bmcsim libexec/nuv/sandbox"
    fi
    found=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
    [ "$found" = "$expected" ] || fail "files under $root:
$found
expected:
$expected"
    for f in sbin/nuvd sbin/nuvrev $tools; do
        [ -x "$root/$f" ] || fail "$f is not executable"
    done
    # Only the tools: the daemons never run outside the sandbox.
    for f in $tools; do
        local name out
        name=$(basename "$f")
        out=$("$root/$f" --version 2>&1)
        [ "$out" = "$name $version" ] || fail "$f --version: $out"
    done
    for f in "$root"/share/man/man*/*; do
        mandoc -Tlint -W warning "$f" || fail "mandoc lint: $f"
        # Rendered, without the overstrike of bold text.
        mandoc -Tascii "$f" | sed 's/.\x08//g' | grep -q "^NAME" || fail "$f does not render"
    done
}

case "${1:-}" in
stage)
    build=$2 scratch=$3 version=$4
    rm -rf "$scratch"
    mkdir -p "$scratch"
    prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
    DESTDIR=$scratch cmake --install "$build" >"$scratch.log" 2>&1 ||
        fail "cmake --install failed: $(cat "$scratch.log")"
    driver=$(sed -n 's/^KZO_DRIVER:STRING=//p' "$build/CMakeCache.txt")
    check_tree "$scratch$prefix" "$version" "$driver"
    ;;
tree)
    check_tree "$2" "$3" "${4:-sim}"
    ;;
*)
    echo "usage: install_tree_test.sh stage BUILD SCRATCH VERSION | tree PREFIX VERSION" >&2
    exit 2
    ;;
esac
[ "$failures" -eq 0 ]
