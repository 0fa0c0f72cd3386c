#!/usr/bin/env bash
# The coverage report of a suite run in a coverage tree (-DNUV_COVERAGE=ON):
#
#   scripts/coverage_report.sh BUILD_DIR OUT_DIR
#
# merges the raw profiles under OUT_DIR/profiles (one per process) into
# OUT_DIR/suite.profdata and writes, for the code of the system (every
# source file of the tree but tests/ and bench/, over every instrumented
# program of BUILD_DIR):
#   OUT_DIR/summary.txt   regions, functions, lines and branches per file
#   OUT_DIR/html/         the sources with their counts (index.html)
# then prints the line and branch figures per directory. scripts/test.sh
# --coverage runs it after the suite.
set -euo pipefail
if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR OUT_DIR" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)

# The LLVM tools of the compiler that built the tree (the raw profile
# format is the compiler's).
version=$(sed -n 's/^set(CMAKE_CXX_COMPILER_VERSION "\([0-9]*\).*/\1/p' \
    "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -1)
tool() {
    if command -v "$1-$version" >/dev/null; then
        echo "$1-$version"
    else
        echo "$1"
    fi
}
profdata=$(tool llvm-profdata)
cov=$(tool llvm-cov)

find "$out/profiles" -name '*.profraw' -size +0 >"$out/profiles.list"
raw=$(wc -l <"$out/profiles.list")
if [ "$raw" -eq 0 ]; then
    echo "coverage: no raw profile under $out/profiles" >&2
    exit 1
fi
# A process killed while it was making its file leaves it incomplete: such
# files are named and left out (failure-mode=all fails only when none can
# be read).
"$profdata" merge -sparse --failure-mode=all -f "$out/profiles.list" \
    -o "$out/suite.profdata" 2>"$out/merge.log" || {
    cat "$out/merge.log" >&2
    exit 1
}
unread=$(grep -c 'warning' "$out/merge.log" || true)

# Every program of the tree that carries a coverage map.
objects=()
while IFS= read -r f; do
    if readelf -S --wide "$f" 2>/dev/null | grep -q '__llvm_covmap'; then
        objects+=(-object "$f")
    fi
done < <(find "$build" -type f -perm -u+x ! -path '*/CMakeFiles/*' | sort)
if [ ${#objects[@]} -eq 0 ]; then
    echo "coverage: no instrumented program in $build" >&2
    exit 1
fi
quoted=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
ignore="^(/usr/|$quoted/(tests|bench)/|$quoted/build[^/]*/)"
args=("${objects[@]:1}" -instr-profile="$out/suite.profdata" -ignore-filename-regex="$ignore")

# llvm-cov's own notes go to OUT_DIR/llvm-cov.log: among them the count of
# functions "with mismatched data", the copies of inline functions that a
# program holds but never uses (their hash is not that of the copies that
# ran); they are left out of that program's figures.
"$cov" report "${args[@]}" >"$out/summary.txt" 2>"$out/llvm-cov.log"
rm -rf "$out/html"
"$cov" show "${args[@]}" -format=html -show-branches=count -show-line-counts-or-regions \
    -output-dir="$out/html" >/dev/null 2>>"$out/llvm-cov.log"

note=""
[ "$unread" -gt 0 ] && note=" ($unread unreadable, see $out/merge.log)"
echo "coverage: $raw raw profiles$note, $((${#objects[@]} / 2)) programs;" \
    "report in $out/summary.txt and $out/html/index.html"
# Per directory, from the summary's rows (file, then regions, missed, %,
# functions, missed, %, lines, missed, %, branches, missed, %).
awk -v root="$root/" '
    $1 == "Filename" || $1 ~ /^-+$/ || $1 == "TOTAL" || NF < 13 { next }
    {
        f = $1
        if (index(f, root) == 1) f = substr(f, length(root) + 1)
        d = index(f, "/") ? substr(f, 1, index(f, "/")) : "./"
        lines[d] += $(NF - 5); lmiss[d] += $(NF - 4)
        br[d] += $(NF - 2); bmiss[d] += $(NF - 1)
    }
    END { for (d in lines) print d, lines[d], lmiss[d], br[d], bmiss[d] }' "$out/summary.txt" |
    sort | awk '
    function pct(total, missed) {
        return total ? sprintf("%6.2f%%", 100 * (total - missed) / total) : "      -"
    }
    function row(d, l, lm, b, bm) {
        printf "%-10s %7d / %-7d %s   %7d / %-7d %s\n", d, l - lm, l, pct(l, lm), b - bm, b, pct(b, bm)
    }
    BEGIN { printf "%-10s %-25s   %s\n", "directory", "lines covered", "branches covered" }
    { row($1, $2, $3, $4, $5); l += $2; lm += $3; b += $4; bm += $5 }
    END { row("total", l, lm, b, bm) }' | tee "$out/directories.txt"
