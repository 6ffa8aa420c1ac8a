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

# await_end PID MS: waits until PID has ended (see ended), for about MS
# milliseconds at most; false when it is still there then. It looks every
# millisecond without a process of its own: the pause is a read with a
# time-out on a pipe that this shell holds both ends of, so no data ever
# comes (opened for the wait and closed after it, so that no daemon a
# script starts next inherits it). A stand-in daemon ends within a
# millisecond or two of its SIGTERM; a sleep process of 20 ms after each
# signal was most of a service stop.
await_end() {
    local i nap
    ended "$1" && return 0
    exec {nap}<> <(:)
    for ((i = 0; i < $2; i++)); do
        read -r -t 0.001 -u "$nap" _ || true
        ended "$1" && break
    done
    exec {nap}<&-
    ended "$1"
}
