#!/usr/bin/env bash
# The layout stage of scripts/test.sh (scripts/check_layout.sh) on a small
# tree planted in a scratch directory, with this tree's layer table
# (docs/architecture.md) and .clang-format: the clean tree passes without a
# word; each case plants one fault into a fresh tree, and the stage fails
# saying exactly what was planted (file, line, the row of the table it
# breaks or shellcheck's code) and nothing else.
#   layout_check_test.sh SOURCE_DIR
# The planted texts and the table's names are in single quotes on purpose.
# shellcheck disable=SC2016
set -u
source_dir=$1
check=$source_dir/scripts/check_layout.sh
doc=docs/architecture.md
failures=0
fail() {
    echo "FAIL: $case_name: $*" >&2
    failures=$((failures + 1))
}
scratch=$(mktemp -d /tmp/nuv-layout-test.XXXXXX) || exit 1
trap 'rm -rf "$scratch"' EXIT

# plant FILE TEXT: writes TEXT (escapes as printf %b reads them) to FILE of
# the tree.
plant() {
    mkdir -p "$tree/$(dirname "$1")"
    printf '%b' "$2" >"$tree/$1"
}

# A fresh tree for the case: a file or two in the layers, with every kind
# of include the table allows (beside the file, from the top, bracketed, a
# header the build makes from NAME.in), and two clean shell scripts, one
# found by its name, one by its first line.
clean_tree() {
    tree=$scratch/$case_name
    mkdir -p "$tree/docs"
    cp "$source_dir/$doc" "$tree/docs/"
    cp "$source_dir/.clang-format" "$tree/"
    plant nuv_version.h.in 'constexpr const char *NUV_VERSION = "@PROJECT_VERSION@";\n'
    plant platform/clock.h '#pragma once\nint clock_now();\n'
    plant utils/a.h '#pragma once\n#include "nuv_version.h"\n#include "platform/clock.h"\n'
    plant utils/byte_order.h '#pragma once\nint get_le16();\n'
    plant proxy/b.h '#pragma once\n#include "platform/clock.h"\n#include "utils/a.h"\n'
    plant nuvd/relay.h '#pragma once\n#include "proxy/b.h"\n'
    plant nuvd/relay.cpp '#include "relay.h"\n'
    plant tools/cmdline/cmdline.h '#pragma once\n'
    plant tools/bmcsim/sim.cpp '#include "tools/cmdline/cmdline.h"\n#include "utils/byte_order.h"\n'
    plant tests/unit/t.cpp '#include "nuvd/relay.h"\n#include <proxy/b.h>\n'
    plant scripts/ok.sh '#!/usr/bin/env bash\nset -eu\necho "$1"\n'
    plant tools/run '#!/bin/sh\nexec echo "$@"\n'
}

# The line of the table's row that begins with TEXT.
row() { grep -n -F -m 1 "| $1 |" "$tree/$doc" | cut -d: -f1; }

# The report of an include against the row of LAYER (a glob).
against() { # FILE LINE TARGET LAYER ROW_START
    echo "$1:$2: includes $3: $4 may include its own files and * ($doc:$(row "$5"))"
}
layers_failed() { # COUNT
    echo "check_layers: $1 finding(s) against the layer table of $doc"
    echo "check_layout: failed: layers"
}

# expect STATUS [PATTERNS]: the stage on the tree ends with STATUS and
# says one line per line of PATTERNS (each a glob), in that order, and
# nothing else.
expect() {
    local status=$1 out rc i=0 pattern
    local lines=() want=()
    out=$("$check" "$tree" 2>&1)
    rc=$?
    [ "$rc" = "$status" ] || fail "exit status $rc, expected $status"
    [ -z "$out" ] || mapfile -t lines <<<"$out"
    [ -z "${2:-}" ] || mapfile -t want <<<"$2"
    [ ${#lines[@]} = ${#want[@]} ] || fail "${#lines[@]} lines, expected ${#want[@]}:"$'\n'"$out"
    for pattern in "${want[@]}"; do
        # shellcheck disable=SC2053 # the pattern is a glob on purpose
        [[ ${lines[$i]:-} == $pattern ]] || fail "line $((i + 1)): '${lines[$i]:-}', expected '$pattern'"
        i=$((i + 1))
    done
}

case_clean() {
    expect 0
}

# One include against the table per case: the case, the file it plants and
# its text, then what the report names: the line, the file included, the
# file's layer and the start of its row.
include_cases=(
    'upward_include|utils/c.cpp|// Planted.\n#include "proxy/b.h"\n|2|proxy/b.h|utils/|`utils/`'
    'upward_include_by_a_relative_path|utils/c.cpp|#include "../proxy/b.h"\n|1|proxy/b.h|utils/|`utils/`'
    'upward_include_in_brackets|utils/c.cpp|#include <proxy/b.h>\n|1|proxy/b.h|utils/|`utils/`'
    'one_daemon_including_the_other|nuvrev/trap.cpp|#include "nuvd/relay.h"\n#include "proxy/b.h"\n|1|nuvd/relay.h|nuvrev/|`nuvd/`, `nuvrev/`'
    'platform_including_utils|platform/clock.cpp|#include "platform/clock.h"\n#include "utils/byte_order.h"\n|2|utils/byte_order.h|platform/|`platform/`'
    'a_header_the_row_does_not_name|tools/bmcsim/more.cpp|#include "utils/a.h"\n#include "utils/byte_order.h"\n|1|utils/a.h|tools/bmcsim/|`tools/bmcsim`'
)

case_two_faults_in_two_files() {
    plant proxy/up.cpp '#include "nuvd/relay.h"\n'
    plant utils/up.h '#pragma once\n#include "proxy/b.h"\n'
    expect 1 "$(against proxy/up.cpp 1 nuvd/relay.h proxy/ '`proxy/`')
$(against utils/up.h 2 proxy/b.h utils/ '`utils/`')
$(layers_failed 2)"
}

case_a_file_in_no_layer() {
    plant newdir/z.cpp '#include "utils/a.h"\n'
    expect 1 "newdir/z.cpp: in no layer of the table ($doc, The rule of each layer)
$(layers_failed 1)"
}

case_an_include_of_no_file() {
    plant utils/c.cpp '#include "utils/gone.h"\n'
    expect 1 "utils/c.cpp:1: \"utils/gone.h\" is no file of the tree
$(layers_failed 1)"
}

case_a_name_in_the_table_that_is_no_path() {
    local line
    line=$(row '`tools/sandbox`')
    sed -i "${line}s/| the operating system, /| the operating system, \`send_all\`, /" "$tree/$doc"
    expect 1 "check_layers: $doc:$line: \`send_all\` is no path of the tree
check_layout: failed: layers"
}

case_a_shellcheck_finding() {
    plant scripts/bad.sh '#!/usr/bin/env bash\nset -eu\nrm -rf $1/tmp\n'
    expect 1 'scripts/bad.sh:3:8: *\[SC2086\]
check_layout: failed: shellcheck'
}

case_a_shellcheck_finding_in_a_script_found_by_its_first_line() {
    plant tools/run2 '#!/bin/sh\necho $1\n'
    expect 1 'tools/run2:2:6: *\[SC2086\]
check_layout: failed: shellcheck'
}

case_a_file_clang_format_would_change() {
    plant utils/c.cpp 'int  c;\n'
    expect 1 'utils/c.cpp:1:4: *code should be clang-formatted*
int  c;
*^
check_layout: failed: clang-format'
}

# In a git work tree only the tracked files count.
case_git_tracked_files_only() {
    if ! command -v git >/dev/null; then
        echo "SKIP: $case_name: no git" >&2
        return
    fi
    git -C "$tree" init -q && git -C "$tree" add -A
    plant utils/c.cpp '#include "proxy/b.h"\n'
    expect 0
    git -C "$tree" add utils/c.cpp
    expect 1 "$(against utils/c.cpp 1 proxy/b.h utils/ '`utils/`')
$(layers_failed 1)"
}

for row in "${include_cases[@]}"; do
    IFS='|' read -r case_name file text line target layer start <<<"$row"
    clean_tree
    plant "$file" "$text"
    expect 1 "$(against "$file" "$line" "$target" "$layer" "$start")
$(layers_failed 1)"
done
for case_name in $(declare -F | sed -n 's/^declare -f case_//p'); do
    clean_tree
    "case_$case_name"
done
[ "$failures" -eq 0 ] || {
    echo "$failures failure(s)" >&2
    exit 1
}
