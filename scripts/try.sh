#!/usr/bin/env bash
# Try the system by hand: builds what is missing, then opens a shell inside
# the sandbox runner with the BMC emulator, both daemons and their peers
# running (scripts/try-inside.sh). See --help.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
checkout=$(dirname "$scripts")

usage() {
    cat <<'EOF_USAGE'
usage: scripts/try.sh [--build-dir DIR | --installed[=ROOT]] [--syslog FILE]
       scripts/try.sh -h | --help
Opens a shell inside the sandbox runner (as root on Debian 12), where reboot
and poweroff are stand-ins, with the system running: bmcsim as the BMC, with
net-snmp's snmpd as its AgentX master; nuvd, served by net-snmp's snmpd -X
as the host's management agent; nuvrev, in reverse mode; snmptrapd as the
trap destination, each trap printed as it arrives. nuvctl, bmcsim (and
bmcsim ctl) and net-snmp's tools are on PATH. A banner shows what to try.

On a terminal the shell is interactive; otherwise it runs the commands of
standard input as the shell would (scripts/try.sh < commands.txt), and its
exit status is the last command's. Leaving the shell ends every process
started in it; nothing stays on the host.

  --build-dir DIR    the programs of the configured tree DIR, building
                     those missing (default: ./build, set up and built as
                     scripts/demo.sh does, the log in build/try-build.log)
  --installed[=ROOT] the installed packages nuv and nuv-bmcsim instead
                     (under ROOT, default /: ROOT/usr/sbin/nuvd, ...,
                     ROOT/usr/libexec/nuv/sandbox); builds nothing
  --syslog FILE      keep the session's system log in FILE (else it goes
                     with the sandbox)
  -h, --help         this text

EOF_USAGE
    cat "$scripts/try-banner.txt"
}

bad_usage() {
    echo "try: $* (see scripts/try.sh --help)" >&2
    exit 2
}

build="" installed="" syslog=""
while [ $# -gt 0 ]; do
    case "$1" in
    -h | --help)
        usage
        exit 0
        ;;
    --build-dir)
        [ $# -ge 2 ] || bad_usage "--build-dir needs a directory"
        build=$2
        shift
        ;;
    --build-dir=*) build=${1#*=} ;;
    --installed) installed=/ ;;
    --installed=*) installed=${1#*=} ;;
    --syslog)
        [ $# -ge 2 ] || bad_usage "--syslog needs a file"
        syslog=$2
        shift
        ;;
    --syslog=*) syslog=${1#*=} ;;
    *) bad_usage "unknown argument: $1" ;;
    esac
    shift
done
[ -n "$build" ] && [ -n "$installed" ] && bad_usage "--build-dir and --installed exclude each other"
if [ "$(id -u)" -ne 0 ]; then
    echo "try: must run as root: the sandbox runner needs root" >&2
    exit 1
fi

# The programs and the sandbox runner, and what the sandbox must show.
views=(--ro "$checkout")
if [ -n "$installed" ]; then
    installed=$(cd "$installed" && pwd)
    prefix=${installed%/}/usr
    bins=("$prefix/sbin" "$prefix/bin")
    sandbox=$prefix/libexec/nuv/sandbox
    for f in sbin/nuvd sbin/nuvrev sbin/nuvctl bin/bmcsim libexec/nuv/sandbox; do
        if [ ! -x "$prefix/$f" ]; then
            echo "try: $prefix/$f is missing: install the packages nuv and nuv-bmcsim" >&2
            exit 1
        fi
    done
    [ "$installed" = / ] || views+=(--ro "$installed")
else
    targets=(nuvd nuvrev nuvctl bmcsim sandbox)
    if [ -z "$build" ]; then
        build=$checkout/build
        mkdir -p "$build"
        if ! "$scripts/setup.sh" "${targets[@]}" >"$build/try-build.log" 2>&1; then
            tail -n 20 "$build/try-build.log" >&2
            echo "try: the set-up or the build failed; the whole log is in $build/try-build.log" >&2
            exit 1
        fi
    fi
    build=$(cd "$build" && pwd)
    bins=("$build/nuvd" "$build/nuvrev" "$build/tools/nuvctl" "$build/tools/bmcsim")
    sandbox=$build/tools/sandbox/sandbox
    missing=()
    for t in "${targets[@]}"; do
        case "$t" in
        nuvd | nuvrev) f=$build/$t/$t ;;
        sandbox) f=$sandbox ;;
        *) f=$build/tools/$t/$t ;;
        esac
        [ -x "$f" ] || missing+=("$t")
    done
    if [ ${#missing[@]} -gt 0 ] &&
        ! cmake --build "$build" --target "${missing[@]}" >"$build/try-build.log" 2>&1; then
        tail -n 20 "$build/try-build.log" >&2
        echo "try: building ${missing[*]} failed; the whole log is in $build/try-build.log" >&2
        exit 1
    fi
    views+=(--ro "$build")
fi
[ -n "$syslog" ] && views+=(--syslog "$syslog")
exec "$sandbox" "${views[@]}" -- "$scripts/try-inside.sh" "${bins[@]}"
