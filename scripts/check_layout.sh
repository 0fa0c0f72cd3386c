#!/usr/bin/env bash
# The layout of the tree, the layout stage of scripts/test.sh: every C and
# C++ file as clang-format lays it out (.clang-format), every include of
# the tree within the layer table of docs/architecture.md
# (scripts/check_layers.py), and every shell script (a .sh file, or one
# whose first line names sh or bash) clean of shellcheck's findings. Every
# check runs whatever the one before found; the last line names those that
# failed.
#   scripts/check_layout.sh [ROOT]
# ROOT, the top of the tree to check, is by default the tree this script is
# in. In a git work tree the files are the tracked ones; elsewhere every
# file but those of the build trees (build*), .git and node_modules.
# Exit status 0 when every check passed, 1 when one failed, 2 on a bad
# argument.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage="usage: scripts/check_layout.sh [ROOT]"
case "${1:-}" in
-h | --help)
    echo "$usage"
    exit 0
    ;;
esac
if [ $# -gt 1 ]; then
    echo "$usage" >&2
    exit 2
fi
cd "${1:-$here/..}" || exit 2

# The files of the tree, one a line, relative to its top.
tree_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files
    else
        find . \( -path './build*' -o -name .git -o -name node_modules \) -prune -o -type f -print |
            sed 's#^\./##' | sort
    fi
}

# The shell scripts among the files named on standard input.
shell_scripts() {
    local file first
    while IFS= read -r file; do
        case $file in
        *.sh) echo "$file" ;;
        *)
            first=
            IFS= read -r first <"$file" 2>/dev/null
            [[ $first =~ ^#!.*[/[:space:]](ba|da)?sh([[:space:]]|$) ]] && echo "$file"
            ;;
        esac
    done
}

mapfile -t files < <(tree_files)
mapfile -t code < <(printf '%s\n' "${files[@]}" | grep -E '\.(cpp|h|c)$')
mapfile -t shells < <(printf '%s\n' "${files[@]}" | shell_scripts)

failed=()
if [ ${#code[@]} -gt 0 ]; then
    clang-format --dry-run -Werror "${code[@]}" || failed+=(clang-format)
fi
"$here/check_layers.py" . "${code[@]}" || failed+=(layers)
if [ ${#shells[@]} -gt 0 ]; then
    shellcheck -x -f gcc "${shells[@]}" || failed+=(shellcheck)
fi
if [ ${#failed[@]} -gt 0 ]; then
    echo "check_layout: failed: ${failed[*]}" >&2
    exit 1
fi
