#!/usr/bin/env bash
# Installs what the build, the tests and the demonstration need (Debian 12),
# then configures the tree in ./build and builds it, or only the targets
# named as arguments (--install-only: no build). Safe to run again: packages already present are not
# asked for, and the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

# build-essential: compilers, binutils (readelf and objcopy: the -dbgsym
# packages and the hardening check), and dpkg-dev for the .deb's
# dependencies (with file); clang and its runtime: the sanitizer tree and
# the fuzz targets; clang-format, shellcheck and python3: the layout check
# (scripts/check_layout.sh, scripts/check_layers.py); llvm: llvm-profdata and
# llvm-cov for the coverage report (scripts/test.sh --coverage); net-snmp:
# nuvrev's library and the real peers of the tests and the demonstration;
# util-linux: setpriv and setsid in the sandbox runner's tests; dmidecode:
# the SMBIOS reader's comparison; valgrind: the long memcheck runs; mandoc:
# the manual pages' lint; prometheus: its promtool checks nuvctl's
# Prometheus output; lintian: the .deb files' check; systemd:
# systemd-analyze verify and systemctl --root for the units (nothing is
# started or enabled); python3-pyagentx, nodejs and npm: sub-agents of
# other AgentX codecs in the forward daemon's tests (node's net-snmp
# package comes from the npm registry, below).
packages=(
    build-essential cmake ninja-build pkg-config file
    libgtest-dev
    clang clang-format libclang-rt-14-dev llvm
    shellcheck python3
    snmp snmpd snmptrapd libsnmp-dev
    util-linux dmidecode valgrind mandoc prometheus
    lintian systemd
    python3-pyagentx nodejs
)
# npm is its own package in Debian; a nodejs that brings its own provides it.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: installing ${missing[*]} needs root" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    # The tests run snmpd and snmptrapd of their own: on a host with an init
    # system, the packages' services must not start while they install.
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\n# set by the nuv set-up while it installs packages\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        trap 'rm -f "$policy"' EXIT
    fi
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# node's net-snmp package for the sub-agent tests, exactly as its lock file
# names it (tests/system/subagents/); again only when the lock file changed.
subagents=tests/system/subagents
if [ ! -f "$subagents/node_modules/.package-lock.json" ] ||
    [ "$subagents/package-lock.json" -nt "$subagents/node_modules/.package-lock.json" ]; then
    (cd "$subagents" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi

# --install-only: the packages, no build.
[ "${1:-}" = --install-only ] && exit 0

# shellcheck source=scripts/configure_tree.sh
. scripts/configure_tree.sh
configure_tree build
if [ $# -gt 0 ]; then
    cmake --build build --target "$@"
else
    cmake --build build
fi
