#!/usr/bin/env bash
# Reads the ELF headers of each program named and checks the hardening of
# Debian's package builds, as hardening-check does: a position-independent
# executable, read-only relocations (a GNU_RELRO segment) bound at load time
# (BIND_NOW), the stack protector (__stack_chk_fail imported) and fortified
# C library calls (some __*_chk imported).
#   elf_hardening_test.sh PROGRAM...
set -u
failures=0
for f in "$@"; do
    missing=()
    header=$(readelf -hW "$f" 2>&1) || {
        echo "FAIL: $f: not an ELF file: $header" >&2
        failures=$((failures + 1))
        continue
    }
    dynamic=$(readelf -dW "$f")
    symbols=$(readelf --dyn-syms -W "$f" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
    grep -q 'Type: *DYN' <<<"$header" && grep -Eq 'FLAGS_1.*\<PIE\>' <<<"$dynamic" ||
        missing+=(pie)
    readelf -lW "$f" | grep -q '^ *GNU_RELRO' || missing+=(relro)
    grep -Eq '\(FLAGS\).*\<BIND_NOW\>|\(FLAGS_1\).*\<NOW\>' <<<"$dynamic" || missing+=(bindnow)
    grep -qx '__stack_chk_fail' <<<"$symbols" || missing+=(stackprotector)
    grep -Eqx '__[a-z0-9_]+_chk' <<<"$symbols" || missing+=(fortify)
    if [ ${#missing[@]} -gt 0 ]; then
        echo "FAIL: $f: no ${missing[*]}" >&2
        failures=$((failures + 1))
    fi
done
[ $# -gt 0 ] && [ "$failures" -eq 0 ]
