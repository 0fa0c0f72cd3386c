# shellcheck shell=bash
# wait_for COMMAND...: runs COMMAND (quietly) every 50 ms until it succeeds,
# for at most 20 s; status 0 when it did. For the shell scripts that run in
# the sandbox (the demonstration, the units' restrictions trial).
wait_for() {
    local _
    for _ in $(seq 400); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    return 1
}
