# Sourced by the shell stand-ins that stop a process and wait for it to go
# (sim/rcstandin, sim/netbkp-server).
#
# ended PID: true once the process is gone or has ended. An ended process
# waits to be reaped by its parent, or by the process that adopted it (a
# test that reaps orphans), for as long as that one likes; kill -0 still
# reaches it all that time. Reads /proc without a process of its own.
ended() {
    local stat
    # (read, not "$(< FILE)": under set -e the latter ends the script when
    # the file has gone, whatever tests its status.)
    { read -r stat < "/proc/$1/stat"; } 2>/dev/null || return 0
    stat="${stat##*) }"
    case "$stat" in Z*|X*) return 0 ;; esac
    return 1
}
