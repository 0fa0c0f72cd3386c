# shellcheck shell=bash
# The try-out shell's start-up file (scripts/try-inside.sh runs bash with
# it: --rcfile on a terminal, BASH_ENV for commands on standard input): the
# helpers the banner names, and the prompt.
_try_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/support/wait.sh
. "$_try_scripts/../tests/support/wait.sh"
# shellcheck source=scripts/peers-inside.sh
. "$_try_scripts/peers-inside.sh"

# The channel on which nuvd serves the sub-agent.
nuvd_channel() { peers_nuvd_channel; }
# Every trap the trap destination has received.
traps() { cat /tmp/trapd/log; }
# logs [N]: the last N lines of the captured system log (default 20).
logs() { tail -n "${1:-20}" /sandbox/syslog; }

PS1='nuv-try \w# '
