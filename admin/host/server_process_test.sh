#!/usr/bin/env bash
# The IPC port, the shared server statistics and the log streams of the running ZymAdmin
# against stand-in server processes and scripted administrators, on loopback ports:
#   server_process_test.sh ZYMADMIN CONFDIR FAKE_SERVER_PROCESS ADMIN_CLIENT CASE
# CASE:
#   foreign-user-refused      a stand-in of another user id is refused and receives nothing
#   refused-not-recalled      a refused process is told once and never called back (103)
#   claimed-pid-keeps-session a process whose pid another one claims keeps its session
#   unknown-host-logged-once  queue messages 200 and 410 for a host without folder: one
#                             warning per host
#   planted-mutex-name        a statistics entry naming a foreign mutex is skipped; the
#                             service keeps running
#   killed-process-stats      a killed stand-in leaves the statistics at the next sweep
#   log-plays-memory          5,000 log-stream plays and the session's close: bounded memory
#   stalled-log-subscriber    records beyond the output bound are skipped and reported; a
#                             subscriber that never reads is closed by the send time limit
#                             while another administrator keeps its connection
# Exit 0 passed, 1 failed, 77 skipped (with the reason).
set -u
program=$1
confsrc=$2
fake=$3
client=$4
case_name=$5
here=$(cd "$(dirname "$0")" && pwd)

# Shared-memory objects of this run only (the service's and the stand-ins').
export ZYM_SHM_NAMESPACE="srvproc$$"
helpers=""
stop_helpers() {
    for h in $helpers; do
        kill -CONT "$h" 2>/dev/null
        kill -TERM "$h" 2>/dev/null
    done
    for h in $helpers; do wait "$h" 2>/dev/null; done
}
svc_before_stop=stop_helpers
svc_err_lines=60
. "$here/service_test_lib.sh"

login="auser=admin&apswd=pw"

start_service() {
    prepare_conf
    launch_service
    base="http://127.0.0.1:$port"
}

# helper NAME ARGS...: a stand-in server process in the background, output in NAME.out;
# sets $helper.
helper() {
    local name=$1
    shift
    "$fake" --port "$ipc_port" "$@" >"$work/$name.out" 2>&1 &
    helper=$!
    helpers="$helpers $helper"
}

# wait_text FILE TEXT [TRIES]: until FILE holds TEXT, 50 ms a try (200 tries).
wait_text() {
    for _ in $(seq 1 "${3:-200}"); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    [ -f "$1" ] && tail -n 20 "$1" >>"$work/peer.log"
    fail "$(basename "$1") never showed $2"
}

count() { # count FILE TEXT: lines of FILE holding TEXT
    grep -cF -- "$2" "$1" 2>/dev/null || true
}

alive() {
    kill -0 "$pid" 2>/dev/null || fail "the service ended"
}

rss_kb() {
    sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status"
}

# tcp_state LOCAL_PORT REMOTE_PORT: the state (hexadecimal, 01 established) of the IPv4
# loopback connection with those ports, empty when there is none.
tcp_state() {
    awk -v l="$(printf '%04X' "$1")" -v r="$(printf '%04X' "$2")" \
        'NR > 1 { split($2, a, ":"); split($3, b, ":"); if (a[2] == l && b[2] == r) print $4 }' \
        /proc/net/tcp | head -n 1
}

# client_port PID: the local port of the process's TCP connection to the service's
# administration port.
client_port() {
    local inode hex
    for inode in $(ls -l "/proc/$1/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p'); do
        hex=$(awk -v i="$inode" -v p="$(printf '%04X' "$port")" \
            'NR > 1 && $10 == i { split($2, a, ":"); split($3, b, ":"); if (b[2] == p) print a[2] }' \
            /proc/net/tcp)
        [ -n "$hex" ] && echo $((16#$hex)) && return
    done
}

io_stat() { # io_stat FIELD: the field of getIOStats
    xpath "$base/admin/getIOStats?$login" "string(/result/data/$1)"
}

case "$case_name" in
foreign-user-refused)
    [ "$(id -u)" = 0 ] || skip "not root: no stand-in can be started under another user id"
    command -v setpriv >/dev/null 2>&1 || skip "setpriv is not installed"
    start_service
    rc=0
    setpriv --reuid=65534 --regid=65534 --clear-groups "$fake" --port "$ipc_port" \
        --scope _defaultRoot_:_defaultVHost_ --on '* echo' --no-stdin --timeout 10 \
        >"$work/foreign.out" 2>&1 || rc=$?
    cat "$work/foreign.out" >>"$work/peer.log"
    expect "$rc" 1 "exit code of the stand-in of user 65534"
    grep -q '"connect-failed"' "$work/foreign.out" || fail "the stand-in was not refused"
    expect "$(count "$work/foreign.out" '"cmd"')" 0 "messages the refused stand-in received"
    expect "$(count "$work/foreign.out" '_result')" 0 "connect answers to the refused stand-in"
    expect "$(count "$work/err" 'runs as user 65534')" 1 "refusal warnings"
    # The same stand-in as the service's own user is accepted: the user id made the
    # difference.
    "$fake" --port "$ipc_port" --scope _defaultRoot_:_defaultVHost_ --no-stdin --timeout 1 \
        >"$work/own.out" 2>&1
    grep -q '"connected":true' "$work/own.out" || fail "a stand-in of the service's user was refused"
    ;;
refused-not-recalled)
    start_service
    # A server process whose virtual host has no folder; like a real one it stays and
    # would connect again on each 103.
    helper refused --scope _defaultRoot_:noSuchHost:live:: --role 2 --reconnect --no-stdin \
        --timeout 30
    refused=$helper
    wait_text "$work/refused.out" '"ready":true'
    # Each refusal used to be followed by a recall within milliseconds: two seconds show
    # dozens of them.
    sleep 2
    cat "$work/refused.out" >>"$work/peer.log"
    expect "$(count "$work/refused.out" '"ipc":103')" 0 "recalls of the refused process"
    expect "$(count "$work/refused.out" '"connect-failed"')" 1 "connects of the refused process"
    expect "$(count "$work/err" 'names no configured virtual host')" 1 "refusal lines"
    expect "$(count "$work/err" "Server process $refused is connecting")" 1 "connect lines"
    expect "$(count "$work/err" 'disconnected')" 0 "disconnect lines"
    alive
    ;;
claimed-pid-keeps-session)
    need curl curl
    need xmllint libxml2-utils
    start_service
    helper owner --scope _defaultRoot_:_defaultVHost_:live:: --role 2 --reconnect --no-stdin \
        --timeout 60 --on 'getVHostStats ok --data={"bytes_in":5}'
    owner=$helper
    wait_text "$work/owner.out" '"connected":true'
    rc=0
    "$fake" --port "$ipc_port" --scope _defaultRoot_:_defaultVHost_:live:: --pid "$owner" \
        --no-stdin --timeout 10 >"$work/claim.out" 2>&1 || rc=$?
    expect "$rc" 1 "exit code of the process claiming another's pid"
    # Its close would have recalled the claimed pid at once.
    sleep 1
    cat "$work/owner.out" "$work/claim.out" >>"$work/peer.log"
    expect "$(count "$work/owner.out" '"ipc":103')" 0 "recalls of the claimed process"
    expect "$(count "$work/owner.out" '"event":"closed"')" 0 "closes of the claimed process"
    expect "$(count "$work/err" "Server process $owner (scope")" 0 \
        "disconnect lines naming the claimed process"
    expect "$(count "$work/err" "process id $owner is not a live process")" 1 "refusal lines"
    # It still serves its virtual host's commands: the figure is its answer.
    expect "$(xpath "$base/admin/getVHostStats?$login" 'string(/result/data/bytes_in)')" 5 \
        "getVHostStats answered by the claimed process"
    wait_text "$work/owner.out" '"cmd":"getvhoststats"'
    ;;
unknown-host-logged-once)
    start_service
    mkfifo "$work/poster.in"
    "$fake" --no-connect --role 3 --timeout 60 <"$work/poster.in" >"$work/poster.out" 2>&1 &
    helpers="$helpers $!"
    exec 3>"$work/poster.in"
    wait_text "$work/poster.out" '"ready":true'
    for vhost in ghost GHOST ghost; do
        echo "post 200 $pid stats _defaultRoot_ $vhost {\"bytes_in\":1}" >&3
    done
    echo "post 410 $pid close _defaultRoot_ ghost a b c 1" >&3
    echo "post 410 $pid close _defaultRoot_ phantom a b c 1" >&3
    echo "post 200 $pid stats _defaultRoot_ _defaultVHost_ {\"bytes_in\":1}" >&3
    wait_text "$work/err" 'names virtual host phantom'
    sleep 0.3
    exec 3>&-
    expect "$(count "$work/err" 'names virtual host ghost of adaptor _defaultRoot_')" 1 \
        "warnings for ghost (200 three times, 410 once)"
    expect "$(count "$work/err" 'names virtual host phantom')" 1 "warnings for phantom"
    expect "$(count "$work/err" 'names virtual host')" 2 "warnings in all"
    alive
    ;;
planted-mutex-name)
    need curl curl
    need xmllint libxml2-utils
    start_service
    # The statistics commands answer while a process of role 1 runs.
    helper master --no-connect --role 1 --no-stdin --timeout 60
    wait_text "$work/master.out" '"ready":true'
    # An entry that names the statistics segment itself as its mutex: opening that name as
    # a mutex fails, which used to end the service.
    helper planted --no-connect --no-stdin --timeout 60 --stats-bytes-in 1000 \
        --stats-mutex-name __MAV__serverstats_shm_mem
    wait_text "$work/planted.out" '"ready":true'
    helper honest --no-connect --no-stdin --timeout 60 --stats-bytes-in 500
    wait_text "$work/honest.out" '"ready":true'
    for round in 1 2; do
        expect "$(io_stat bytes_in)" 500 "bytes_in without the planted entry ($round)"
    done
    alive
    expect "$(count "$work/err" 'names a mutex other than')" 1 "warnings for the planted entry"
    ;;
killed-process-stats)
    need curl curl
    need xmllint libxml2-utils
    start_service
    helper master --no-connect --role 1 --no-stdin --timeout 60
    wait_text "$work/master.out" '"ready":true'
    helper orderly --no-connect --no-stdin --timeout 60 --stats-bytes-in 1000
    orderly=$helper
    helper killed --no-connect --no-stdin --timeout 60 --stats-bytes-in 300
    killed=$helper
    wait_text "$work/orderly.out" '"ready":true'
    wait_text "$work/killed.out" '"ready":true'
    expect "$(io_stat bytes_in)" 1300 "bytes_in of both"
    expect "$(io_stat connected)" 2 "connected of both"
    ls /dev/shm | grep -q "__mtx\\.$killed\$" || fail "no mutex object of the stand-in"
    kill -KILL "$killed"
    wait "$killed" 2>/dev/null
    # The next sweep (each collect of the statistics) takes it out as its own end would
    # have: its connections closed, its totals kept.
    expect "$(io_stat connected)" 1 "connected after the kill"
    expect "$(io_stat bytes_in)" 1300 "bytes_in after the kill"
    expect "$(io_stat total_disconnects)" 1 "total_disconnects after the kill"
    # The mutex object may leave /dev/shm a moment after the statistics answer.
    for _ in $(seq 1 100); do
        ls /dev/shm | grep -q "__mtx\\.$killed\$" || break
        sleep 0.05
    done
    if ls /dev/shm | grep -q "__mtx\\.$killed\$"; then fail "the mutex object stayed"; fi
    expect "$(count "$work/err" "process $killed, which has ended, was removed")" 1 \
        "removal lines"
    # The orderly end gives the same figures.
    kill -TERM "$orderly"
    wait "$orderly" 2>/dev/null
    expect "$(io_stat connected)" 0 "connected after the orderly end"
    expect "$(io_stat bytes_in)" 1300 "bytes_in after the orderly end"
    expect "$(count "$work/err" "process $orderly, which has ended")" 0 \
        "removal lines for the orderly end"
    ;;
log-plays-memory)
    # Freed memory is reused at once, so that the resident size shows what is kept.
    svc_env=(ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
    start_service
    # A session plays 5,000 names of 20 KB (the longest is refused before it is kept), then
    # 5,000 of 1 KB on 5,000 stream ids (a session plays at most 256), and closes.
    session() {
        "$client" --port "$port" --user admin --password pw --timeout 20000 \
            --step "plays 5000 20480" --step "plays 5000 1000" --step close \
            >"$work/plays$1.out" 2>&1 || fail "the playing session failed ($1)"
        cat "$work/plays$1.out" >>"$work/peer.log"
        expect "$(count "$work/plays$1.out" '{"plays":5000,"size":20480,"refused":5000}')" 1 \
            "refusals of the 20 KB names ($1)"
        expect "$(count "$work/plays$1.out" '{"plays":5000,"size":1000,"refused":4744}')" 1 \
            "refusals past 256 streams ($1)"
    }
    before=$(rss_kb)
    session 1
    sleep 0.5
    first=$(rss_kb)
    session 2
    sleep 0.5
    second=$(rss_kb)
    echo "resident size: $before kB before, $first kB after one session, $second kB after two"
    # Kept for good, 5,000 plays of 20 KB names held about 200 MB.
    [ $((first - before)) -lt 16384 ] || fail "one session grew the service by $((first - before)) kB"
    # The closed session's streams are gone: a second one needs no more memory.
    [ $((second - first)) -lt 4096 ] || fail "a second session grew the service by $((second - first)) kB"
    alive
    ;;
stalled-log-subscriber)
    start_service
    mkfifo "$work/source.in"
    "$fake" --port "$ipc_port" --scope _defaultRoot_:_defaultVHost_:live:: --timeout 300 \
        <"$work/source.in" >"$work/source.out" 2>&1 &
    helpers="$helpers $!"
    exec 3>"$work/source.in"
    wait_text "$work/source.out" '"connected":true'
    # The stalled administrator takes little into its socket, so that the service's queue
    # fills soon.
    for who in stalled reader; do
        extra=()
        [ "$who" = stalled ] && extra=(--rcvbuf 4096)
        "$client" --port "$port" --user admin --password pw "${extra[@]}" --step createStream \
            --step "play /logs/system" --step "wait 300000" >"$work/$who.out" 2>&1 &
        helpers="$helpers $!"
        eval "${who}_pid=\$!"
        wait_text "$work/$who.out" '"txn":2'
    done
    sleep 0.3
    kill -STOP "$stalled_pid"
    stalled_port=$(client_port "$stalled_pid")
    reader_port=$(client_port "$reader_pid")
    [ -n "$stalled_port" ] && [ -n "$reader_port" ] || fail "no connections of the administrators"
    # Five bursts of 2 MB, far beyond the output bound of 1 MiB.
    sent=0
    for bursts in 1 2 3 4 5; do
        echo "logburst 1000 stream=/logs/system size=2000" >&3
        sent=$((sent + 1000))
        for _ in $(seq 1 600); do
            [ "$(count "$work/source.out" '"sent":"logburst"')" -ge "$bursts" ] && break
            sleep 0.05
        done
    done
    # The bound closes nobody: the stalled administrator's records are skipped, and the
    # send time limit (30 s) closes its connection (seen from the service's side, while
    # the administrator still sleeps). Its skips are reported then.
    for _ in $(seq 1 1400); do
        [ "$(tcp_state "$port" "$stalled_port")" = 01 ] || break
        sleep 0.05
    done
    [ "$(tcp_state "$port" "$stalled_port")" = 01 ] && fail "the stalled connection is still open"
    wait_text "$work/err" "admin from 127.0.0.1:$stalled_port missed"
    expect "$(count "$work/err" 'its unsent output reached the limit')" 0 "closes at the output bound"
    # The reader keeps its connection and takes records again; every record reached it or
    # was reported skipped.
    echo "logburst 10 stream=/logs/system size=100" >&3
    sent=$((sent + 10))
    skipped_by_reader() {
        sed -n "s/.*admin from 127\.0\.0\.1:$reader_port missed \([0-9]*\) records.*/\1/p" \
            "$work/err" | awk '{ n += $1 } END { print n + 0 }'
    }
    for _ in $(seq 1 1200); do
        [ $(($(count "$work/reader.out" '"cmd":"onLog"') + $(skipped_by_reader))) -ge "$sent" ] && break
        sleep 0.05
    done
    received=$(count "$work/reader.out" '"cmd":"onLog"')
    echo "the reader got $received of $sent records, $(skipped_by_reader) reported skipped"
    expect $((received + $(skipped_by_reader))) "$sent" "records of the reading administrator, taken or skipped"
    expect "$(count "$work/reader.out" '"event":"closed"')" 0 "closes of the reading administrator"
    exec 3>&-
    alive
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
stop_service
echo "PASSED: $case_name"
