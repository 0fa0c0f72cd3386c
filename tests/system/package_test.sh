#!/usr/bin/env bash
# The .deb files of the emulator build, as a Debian administrator checks
# them before installing:
# - lintian finds no error and no warning in either package or either
#   -dbgsym package (overrides are shipped only with a comment saying why);
# - the control fields: a maintainer, section, priority, dependencies from
#   the libraries linked, a description without CMake's list separator;
# - no maintainer script, so installing starts and enables nothing;
# - every program stripped, with its debug information in the -dbgsym
#   package under its build ID, and hardened as Debian's builds are;
# - each package holds its own files (install_tree_test.sh), and both,
#   installed with dpkg into a scratch root of their own (its own dpkg
#   database; --force-depends, since the scratch root has no libraries),
#   put them where Debian puts them, with the units present and disabled;
# - the try-out shell (scripts/try.sh --installed) runs on the programs of
#   that root, its sandbox runner among them;
# - systemd-analyze verify passes for every unit, against that root (it
#   looks for the programs that the units start).
#   package_test.sh PACKAGE_DIR VERSION
set -u
here=$(cd "$(dirname "$0")" && pwd)
dir=$1 version=$2
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
packages="nuv nuv-bmcsim"
deb() { echo "$dir/${1}_${version}_$(dpkg --print-architecture).deb"; }
ddeb() { echo "$dir/${1}-dbgsym_${version}_$(dpkg --print-architecture).ddeb"; }

for p in $packages; do
    for f in "$(deb "$p")" "$(ddeb "$p")"; do
        [ -f "$f" ] || fail "missing $f"
    done
done
[ "$failures" -eq 0 ] || exit 1

# lintian as root says so on standard error; that line is no finding.
lint=$(lintian --no-cfg --fail-on error,warning --display-info \
    "$(deb nuv)" "$(deb nuv-bmcsim)" "$(ddeb nuv)" "$(ddeb nuv-bmcsim)" 2>&1) ||
    fail "lintian:
$lint"
echo "lintian:"
grep -v '^running with root privileges' <<<"$lint" | sed 's/^/  /'
! grep -Eq '^[EW]: ' <<<"$lint" || fail "lintian errors or warnings"

work=$dir/package-test
rm -rf "$work"
mkdir -p "$work"
for p in $packages; do
    f=$(deb "$p")
    fields=$(dpkg-deb -f "$f")
    for field in Maintainer Section Priority Depends Description; do
        grep -q "^$field: ." <<<"$fields" || fail "$p: no $field"
    done
    # CMake joins a list with ';': a ';' with no blank after it is one.
    grep -Eq ';($|[^ ])' <<<"$(dpkg-deb -f "$f" Description)" &&
        fail "$p: a list separator in the description"
    grep -q '^Depends:.*libc6' <<<"$fields" || fail "$p: Depends without libc6 (shlibdeps)"
    scripts=$(dpkg-deb --ctrl-tarfile "$f" | tar -t | grep -E 'inst$|rm$')
    [ -z "$scripts" ] || fail "$p: maintainer scripts: $scripts"

    # Stripped, and each program's debug information in the -dbgsym package.
    mkdir -p "$work/$p" "$work/$p-dbgsym"
    dpkg-deb -x "$f" "$work/$p"
    dpkg-deb -x "$(ddeb "$p")" "$work/$p-dbgsym"
    programs=$(cd "$work/$p" && find . -type f -perm -u+x | sed 's|^\./||' | sort)
    for prog in $programs; do
        ! readelf -SW "$work/$p/$prog" | grep -Eq ' \.(debug_info|symtab) ' ||
            fail "$p: $prog is not stripped"
        id=$(readelf -nW "$work/$p/$prog" | sed -n 's/.*Build ID: //p')
        debug=$work/$p-dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
        { [ -n "$id" ] && readelf -SW "$debug" 2>/dev/null | grep -q ' \.debug_info '; } ||
            fail "$p: no debug information for $prog (build ID '$id')"
    done
    # shellcheck disable=SC2086 # $programs: one argument per program
    (cd "$work/$p" && "$here/elf_hardening_test.sh" $programs) ||
        fail "$p: programs without the hardening flags"
    HARDENED=1 "$here/install_tree_test.sh" tree "$work/$p/usr" "$version" "$p" ||
        fail "$p: the package's tree"
done

# Both packages installed into a scratch root with dpkg.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --admindir="$root/var/lib/dpkg" --force-depends --log=/dev/null \
    -i "$(deb nuv)" "$(deb nuv-bmcsim)" >"$work/dpkg.log" 2>&1 ||
    fail "dpkg -i into the scratch root: $(cat "$work/dpkg.log")"
for p in $packages; do
    status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' "$p")
    [ "$status" = "install ok installed $version" ] || fail "$p in the scratch root: $status"
done
"$here/install_tree_test.sh" tree "$root/usr" "$version" sim || fail "the scratch root's tree"
others=$(cd "$root" && find . -path ./usr -prune -o -path ./var/lib/dpkg -prune -o \
    ! -type d -print)
[ -z "$others" ] || fail "files outside /usr: $others"
for unit in nuvd.service nuvrev.service nuv-bmcsim.service; do
    state=$(systemctl --root="$root" is-enabled "$unit" 2>&1)
    [ "$state" = disabled ] || fail "$unit in the scratch root: $state"
done
[ ! -e "$root/etc/systemd" ] || fail "the packages made $root/etc/systemd"

# The installed emulator and sandbox runner, as an administrator tries the
# daemons with them on a host whose reboot is real: the try-out shell on
# the scratch root's programs, the banner's commands each checked.
"$here/try_test.sh" banner "$work/try" "$work/try.syslog" --installed="$root" ||
    fail "scripts/try.sh --installed=$root: $work/try/out"

# systemd-analyze verify reads the units as systemd would load them, in a
# copy of the root with what they refer to: systemd's own units (the
# targets) and the programs of their ExecStart lines (mkdir among them). It
# reports by printing; any line is a finding.
vroot=$work/verify-root
cp -a "$root" "$vroot"
mkdir -p "$vroot/usr/lib/systemd/system" "$vroot/usr/bin"
cp -a /lib/systemd/system/. "$vroot/usr/lib/systemd/system/"
for unit in nuvd.service nuvrev.service nuv-bmcsim.service; do
    cp -a "$root/usr/lib/systemd/system/$unit" "$vroot/usr/lib/systemd/system/$unit"
done
cp /usr/bin/mkdir "$vroot/usr/bin/mkdir"
out=$(MANPATH=$vroot/usr/share/man systemd-analyze verify --root="$vroot" \
    "$vroot"/usr/lib/systemd/system/{nuvd,nuvrev,nuv-bmcsim}.service 2>&1) ||
    fail "systemd-analyze verify failed: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"

[ "$failures" -eq 0 ]
