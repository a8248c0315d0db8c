#!/usr/bin/env bash
# The administration front ends of ZymAdmin at their edges, on loopback ports:
#   front_interop_test.sh ZYMADMIN CONFDIR CASE FAKE_SERVER_PROCESS ADMIN_CLIENT
# CASE:
#   startserver-call-status     startServer over HTTP answers the call status documents
#                               (through the service-control stand-in)
#   taken-port-exits-100        a configured administration address that cannot be bound
#                               ends the service with 100, no listener anywhere else
#   reloadapp-outlasts-idle-time  reloadApp whose instance a process takes after 2.5 s is
#                               answered with success although CmdIdleTime is 1 s
#   removed-account-closes-rtmp   an RTMP session ends once its account is removed
#   oversized-requests-414-431  request lines and headers past the reader's limits are
#                               answered with 414 and 431
# Exit 0 passed, 1 failed, 77 skipped (an outside program is missing).
set -u
program=$1
confsrc=$2
case_name=$3
fake=$4
client=$5
here=$(cd "$(dirname "$0")" && pwd)
stub="$here/../../tools/testpeers/service_control_stub.sh"

helpers=""
stop_helpers() {
    exec 3>&- 2>/dev/null
    for h in $helpers; do kill -TERM "$h" 2>/dev/null; done
    for h in $helpers; do wait "$h" 2>/dev/null; done
}
svc_before_stop=stop_helpers
svc_env=(ZYM_SHM_NAMESPACE="front$$")
export ZYM_SHM_NAMESPACE="front$$"
. "$here/service_test_lib.sh"

# Waits up to 10 s for a line matching PATTERN in FILE.
wait_line() {
    for _ in $(seq 1 200); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

# allow_http COMMAND...: the copied Users.xml lets these commands through over HTTP too.
allow_http() {
    local list
    list=$(IFS=,; echo "$*")
    sed -i "s|<Allow>getAdminContext,|<Allow>$list,getAdminContext,|" "$work/conf/Users.xml"
}

code='string(/result/code)'
level='string(/result/level)'
description='string(/result/description)'
login="auser=admin&apswd=pw"

case "$case_name" in
startserver-call-status)
    need curl curl
    need xmllint libxml2-utils
    prepare_conf
    allow_http startServer
    # A plain start succeeds; a restart fails at the stop of the running service.
    svc_env+=(ZYM_SERVICE_CONTROL="$stub" ZYM_CONTROL_RECORD="$work/control.log"
              ZYM_CONTROL_EXIT_STOP=1)
    launch_service
    base="http://127.0.0.1:$port/admin"
    # call_status QUERY LEVEL CODE: startServer with the query answers that call status.
    call_status() {
        xpath "$base/startServer?$login$1" / >/dev/null
        expect "$(xmllint --xpath "$level" "$work/answer.xml")" "$2" "startServer$1: level"
        expect "$(xmllint --xpath "$code" "$work/answer.xml")" "$3" "startServer$1: code"
        expect "$(xmllint --xpath "$description" "$work/answer.xml")" startServer \
            "startServer$1: description"
        [ -n "$(xmllint --xpath 'string(/result/timestamp)' "$work/answer.xml")" ] \
            || fail "startServer$1: no timestamp"
    }
    call_status "" status NetConnection.Call.Success
    grep -qx "start ZYM" "$work/control.log" || fail "the configured service was not started"
    call_status "&mode=restart" error NetConnection.Call.Failed
    call_status "&mode=sideways" error NetConnection.Call.Failed
    grep -qx "stop ZYM" "$work/control.log" || fail "the restart did not stop the service"
    ;;
taken-port-exits-100)
    need python3 python3
    prepare_conf
    # Another program holds the configured address.
    python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
print("held", flush=True); time.sleep(60)' "$port" >"$work/holder.out" 2>&1 &
    helpers="$helpers $!"
    wait_line "$work/holder.out" held || fail "the port could not be taken"
    svc_started=$(date +%s)
    env ZYM_STATE_DIR="$work/state" ZYM_UNIT_DIR="$work/units" ZYM_SERVICE_CONTROL=/bin/false \
        "${svc_env[@]}" timeout 30 "$program" -console -conf "$work/conf/Server.xml" \
        >"$work/out" 2>"$work/err"
    rc=$?
    [ "$rc" = 100 ] || fail "exit code $rc, wanted 100"
    [ $(($(date +%s) - svc_started)) -lt 20 ] || fail "the service did not end at once"
    grep -q "Listener 127.0.0.1:$port could not be opened" "$work/err" \
        || fail "the failed listener was not logged"
    grep -q "No admin listener could be opened; the service ends." "$work/err" \
        || fail "the end was not logged"
    if grep -q "is listening on\|is running with the configuration" "$work/err"; then
        fail "the service listened or ran"
    fi
    # The IPC port was never opened either.
    if (exec 9<>"/dev/tcp/127.0.0.1/$ipc_port") 2>/dev/null; then
        fail "something listens on the IPC port"
    fi
    echo "PASSED: $case_name"
    exit 0
    ;;
reloadapp-outlasts-idle-time)
    need curl curl
    need xmllint libxml2-utils
    prepare_conf
    allow_http reloadApp
    # An idle command is swept within 2 s (1 s idle, swept every second); the instance is
    # taken after 2.5 s, and the service looks for it for 5 s.
    sed -i -e 's|<CmdIdleTime>30</CmdIdleTime>|<CmdIdleTime>1</CmdIdleTime>|' \
        -e 's|<GCInterval>30</GCInterval>|<GCInterval>1</GCInterval>|' "$work/conf/Server.xml"
    grep -q "<CmdIdleTime>1</CmdIdleTime>" "$work/conf/Server.xml" \
        || fail "the sample configuration changed"
    launch_service
    # The master process: asked to load the instance (message 112), it has a process
    # serving the instance connect 2.5 s later. That process starts beforehand and waits
    # for its cue, so a slow start on a loaded machine does not eat into the wait.
    "$fake" --no-connect --role 1 --name Master --no-stdin --timeout 60 \
        >"$work/master.out" 2>&1 &
    helpers="$helpers $!"
    mkfifo "$work/serving.in"
    "$fake" --port "$ipc_port" --no-connect --timeout 60 --on 'reloadApp ok' \
        <"$work/serving.in" >"$work/serving.out" 2>&1 &
    helpers="$helpers $!"
    exec 3>"$work/serving.in"
    wait_line "$work/master.out" '"ready"' || fail "the master process did not start"
    wait_line "$work/serving.out" '"ready"' || fail "the serving process did not start"
    (
        wait_line "$work/master.out" '"ipc":112' || exit 1
        key=$(sed -n 's/.*"ipc":112.*"amf":\[.*,"\([^"]*\)"\].*/\1/p' "$work/master.out" | head -1)
        sleep 2.5
        echo "connect _defaultRoot_:_defaultVHost_:live:_definst_:$key" >&3
    ) &
    helpers="$helpers $!"
    started=$(date +%s%N)
    svc_curl_seconds=20
    xpath "http://127.0.0.1:$port/admin/reloadApp?$login&appInst=live" / >/dev/null
    took_ms=$((($(date +%s%N) - started) / 1000000))
    expect "$(xmllint --xpath "$level" "$work/answer.xml")" status "reloadApp level"
    expect "$(xmllint --xpath "$code" "$work/answer.xml")" NetConnection.Call.Success \
        "reloadApp code"
    [ "$took_ms" -ge 2500 ] || fail "answered after $took_ms ms, before the instance was taken"
    grep -qi '"cmd":"reloadApp"' "$work/serving.out" || fail "the serving process got no request"
    if grep -qi "timed out" "$work/err"; then
        fail "the command was swept: $(grep -i "timed out" "$work/err")"
    fi
    ;;
removed-account-closes-rtmp)
    svc_users_edits=(-e 's|<UserList>|<UserList><User name="temp"><Password>tpw</Password></User>|')
    prepare_conf
    grep -q '<User name="temp">' "$work/conf/Users.xml" || fail "the sample configuration changed"
    launch_service
    mkfifo "$work/steps"
    "$client" --port "$port" --user temp --password tpw --timeout 5000 <"$work/steps" \
        >"$work/temp.out" 2>&1 &
    helpers="$helpers $!"
    exec 3>"$work/steps"
    echo "call getServerStats" >&3
    wait_line "$work/temp.out" '"cmd":"_result","txn":2' || fail "the session was not answered"
    grep -q '"event":"closed"' "$work/temp.out" && fail "closed before the change"
    sed -i 's|<User name="temp"><Password>tpw</Password></User>||' "$work/conf/Users.xml"
    changed=$(date +%s%N)
    wait_line "$work/temp.out" '"event":"closed"' || fail "the session stayed after the removal"
    took_ms=$((($(date +%s%N) - changed) / 1000000))
    # About a second in an optimized build; a sanitized build on a loaded machine takes longer.
    [ "$took_ms" -lt 5000 ] || fail "closed $took_ms ms after the change"
    grep -q "The login of administrator temp from 127.0.0.1 no longer holds" "$work/err" \
        || fail "the close was not logged"
    # Another administrator, whose account stays, is served.
    "$client" --port "$port" --user admin --password pw --step "call getServerStats" \
        >"$work/admin.out" 2>&1 || fail "the other administrator: $(cat "$work/admin.out")"
    echo "removed-account: closed $took_ms ms after the change"
    ;;
oversized-requests-414-431)
    need curl curl
    prepare_conf
    launch_service
    base="http://127.0.0.1:$port/admin"
    long=$(head -c 2000 /dev/zero | tr '\0' a)
    status() { curl -sS -o /dev/null -w '%{http_code}' "$@" 2>>"$work/peer.log"; }
    expect "$(status "$base/getAdminContext?$login&pad=$long")" 414 "long request line"
    expect "$(status -H "X-Pad: $long" "$base/getAdminContext?$login")" 431 "long header"
    many=()
    for i in $(seq 1 120); do many+=(-H "X-Many-$i: y"); done
    expect "$(status "${many[@]}" "$base/getAdminContext?$login")" 431 "too many headers"
    # Within the limits: answered as usual.
    expect "$(status -H "X-Pad: ${long:0:900}" "$base/getAdminContext?$login")" 200 \
        "headers within the limits"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
stop_service
echo "PASSED: $case_name"
