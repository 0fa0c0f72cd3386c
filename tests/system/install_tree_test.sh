#!/usr/bin/env bash
# The installed tree, as `DESTDIR=STAGE cmake --install BUILD` stages it and as
# the packages hold it. The daemons' package (nuv): the daemons and nuvctl in
# sbin, their three pages, its copyright file and changelog in share/doc/nuv,
# and (emulator build only) the units of the daemons in lib/systemd/system.
# The emulator's (nuv-bmcsim): bmcsim in bin, the sandbox runner in
# libexec/nuv with its link nuv-sandbox in bin, bmcsim(1), nuv-sandbox(1),
# its own copyright file and changelog, and its unit.
# A tree holds exactly the files of its set and nothing else: "sim" both
# packages, "esxi" the host build (the daemons' package without units), or
# one package by name. The tools tell the project version; every page and
# changelog is compressed as `gzip -9n` leaves it (no name, no time stamp,
# the best compression); every page renders and passes mandoc's lint; a
# hardened build's programs have the hardening of Debian's builds; no
# program carries the test builds' pause points.
#   install_tree_test.sh stage BUILD_DIR SCRATCH_DIR VERSION
#   install_tree_test.sh tree PREFIX_DIR VERSION [sim|esxi|nuv|nuv-bmcsim]
set -u
here=$(cd "$(dirname "$0")" && pwd)
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

host_files="sbin/nuvctl
sbin/nuvd
sbin/nuvrev
share/doc/nuv/changelog.gz
share/doc/nuv/copyright
share/man/man8/nuvctl.8.gz
share/man/man8/nuvd.8.gz
share/man/man8/nuvrev.8.gz"
unit_files="lib/systemd/system/nuvd.service
lib/systemd/system/nuvrev.service"
bmcsim_files="bin/bmcsim
bin/nuv-sandbox
lib/systemd/system/nuv-bmcsim.service
libexec/nuv/sandbox
share/doc/nuv-bmcsim/changelog.gz
share/doc/nuv-bmcsim/copyright
share/man/man1/bmcsim.1.gz
share/man/man1/nuv-sandbox.1.gz"

# The files of a set, sorted.
set_files() { # SET
    case "$1" in
    esxi) echo "$host_files" ;;
    nuv) printf '%s\n%s\n' "$host_files" "$unit_files" ;;
    nuv-bmcsim) echo "$bmcsim_files" ;;
    sim) printf '%s\n%s\n%s\n' "$host_files" "$unit_files" "$bmcsim_files" ;;
    esac | sort
}

# gzip's header: no name (FLG 0), no time stamp (MTIME 0), the best
# compression (XFL 2).
check_gzip() { # FILE
    local header
    header=$(od -A n -t x1 -N 10 "$1" | tr -d ' \n')
    { [ "${header:6:10}" = 0000000000 ] && [ "${header:16:2}" = 02 ]; } ||
        fail "$1: not as gzip -9n makes it (header $header)"
    gzip -t "$1" || fail "$1: not a valid gzip file"
}

check_tree() { # PREFIX VERSION SET
    local root=$1 version=$2 set=$3 found f expected programs=() tools=()
    expected=$(set_files "$set")
    [ -n "$expected" ] || {
        fail "unknown set $set"
        return
    }
    found=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
    [ "$found" = "$expected" ] || fail "files under $root:
$found
expected ($set):
$expected"
    for f in $expected; do
        case "$f" in
        bin/nuv-sandbox)
            [ "$(readlink "$root/$f")" = ../libexec/nuv/sandbox ] ||
                fail "$f: not the link to ../libexec/nuv/sandbox: $(ls -l "$root/$f")"
            ;;
        sbin/nuvd | sbin/nuvrev) programs+=("$f") ;;
        sbin/* | bin/* | libexec/*) programs+=("$f") tools+=("$f") ;;
        *.gz) check_gzip "$root/$f" ;;
        esac
    done
    for f in "${programs[@]}"; do
        [ -x "$root/$f" ] || fail "$f is not executable"
        # The test builds' pause points are no part of what is shipped.
        ! grep -q -a "nuv-pause" "$root/$f" || fail "$f holds the test builds' pause points"
    done
    # Only the tools: the daemons never run outside the sandbox.
    for f in "${tools[@]}"; do
        local name out
        name=$(basename "$f")
        out=$("$root/$f" --version 2>&1)
        [ "$out" = "$name $version" ] || fail "$f --version: $out"
    done
    if [ -n "${HARDENED:-}" ]; then
        (cd "$root" && "$here/elf_hardening_test.sh" "${programs[@]}") ||
            fail "programs under $root without the hardening flags"
    fi
    for f in "$root"/share/man/man*/*; do
        [ -e "$f" ] || continue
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
    cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
    prefix=$(cache CMAKE_INSTALL_PREFIX)
    DESTDIR=$scratch cmake --install "$build" >"$scratch.log" 2>&1 ||
        fail "cmake --install failed: $(cat "$scratch.log")"
    [ "$(cache NUV_HARDENED)" = ON ] && HARDENED=1
    check_tree "$scratch$prefix" "$version" "$(cache KZO_DRIVER)"
    ;;
tree)
    check_tree "$2" "$3" "${4:-sim}"
    ;;
*)
    echo "usage: install_tree_test.sh stage BUILD SCRATCH VERSION | tree PREFIX VERSION [SET]" >&2
    exit 2
    ;;
esac
[ "$failures" -eq 0 ]
