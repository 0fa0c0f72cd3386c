#!/usr/bin/env bash
# Runs a program as another user (user and group UID, no supplementary
# groups) from a copy that user can reach, for the tests that show what a
# program does for someone other than root. The build tree may lie where
# only root gets in (a checkout in a 0700 directory under /root): the copy
# goes into a directory of its own under /tmp, mode 0755, and is removed
# afterwards. The program runs in /, with its arguments; the exit status is
# its own (128+N after signal N), 126 when the copy could not be made.
# usage: as_user.sh UID PROGRAM [ARG...]
set -u
if [ $# -lt 2 ]; then
    echo "usage: as_user.sh UID PROGRAM [ARG...]" >&2
    exit 2
fi
uid=$1
program=$2
shift 2
dir=$(mktemp -d /tmp/nuv-as-user.XXXXXX) || exit 126
copy=$dir/${program##*/}
if ! chmod 0755 "$dir" || ! cp -- "$program" "$copy" || ! chmod 0755 "$copy"; then
    echo "as_user.sh: cannot copy $program to $dir" >&2
    rm -rf -- "$dir"
    exit 126
fi
(cd / && exec setpriv --reuid="$uid" --regid="$uid" --clear-groups "$copy" "$@")
status=$?
rm -rf -- "$dir"
exit "$status"
