#!/usr/bin/env bash
# The RTMP administration port of ZymAdmin against outside clients, on loopback ports:
#   rtmp_admin_interop_test.sh ZYMADMIN CONFDIR CASE [FAKE_SERVER_PROCESS]
# CASE: rtmpdump-login | rtmpdump-refused | rtmpe-login | python-call | rtmpdump-logs (this
# one with the fake server process that pushes the log records)
# Exit 0 passed, 1 failed, 77 skipped (the outside program is missing).
set -u
program=$1
confsrc=$2
case_name=$3
fake_program=${4:-}

here=$(cd "$(dirname "$0")" && pwd)

fakepid=""
stop_fake() {
    if [ -n "$fakepid" ] && kill -0 "$fakepid" 2>/dev/null; then
        kill -TERM "$fakepid" 2>/dev/null
        wait "$fakepid" 2>/dev/null
    fi
}
svc_before_stop=stop_fake
svc_err_lines=all
svc_env=(ZYM_SHM_NAMESPACE="interop$$")
. "$here/service_test_lib.sh"

# Starts ZymAdmin on free ports with the password "pw" for admin; sets $port and
# $ipc_port.
start_service() {
    prepare_conf
    launch_service
}

# rtmpdump connects, then its stream commands are refused; it is stopped after the login.
# A third argument names the scheme (rtmp by default).
rtmpdump_login() {
    timeout 8 rtmpdump -r "${3:-rtmp}://127.0.0.1:$port/admin" -y x -C "S:$1" -C "S:$2" -V \
        --stop 1 -o /dev/null >"$work/peer.log" 2>&1
    true
}

case "$case_name" in
rtmpdump-login)
    need rtmpdump rtmpdump
    start_service
    rtmpdump_login admin pw
    grep -q "NetConnection.Connect.Success" "$work/peer.log" || fail "the login was not accepted"
    ;;
rtmpdump-refused)
    need rtmpdump rtmpdump
    start_service
    rtmpdump_login admin Zq7notThePassword
    grep -q "NetConnection.Connect.Rejected" "$work/peer.log" || fail "the login was not refused"
    if grep -q "NetConnection.Connect.Success" "$work/peer.log"; then
        fail "a wrong password logged in"
    fi
    if grep -q "Zq7notThePassword" "$work/err" "$work/out"; then
        fail "the password reached the log"
    fi
    ;;
rtmpe-login)
    # The sample configuration accepts the encrypted handshake.
    need rtmpdump rtmpdump
    start_service
    rtmpdump_login admin pw rtmpe
    grep -q "NetConnection.Connect.Success" "$work/peer.log" || fail "the encrypted login failed"
    grep -q "Type Answer   : 06" "$work/peer.log" || fail "the handshake was not the encrypted one"
    ;;
rtmpdump-logs)
    # rtmpdump plays the system log stream live; a server process pushes records, which
    # rtmpdump shows (-V) as calls of onLog with the records' properties.
    need rtmpdump rtmpdump
    [ -x "$fake_program" ] || fail "no fake server process given"
    start_service
    mkfifo "$work/fake.in"
    ZYM_SHM_NAMESPACE="interop$$" "$fake_program" --port "$ipc_port" \
        --scope _defaultRoot_:_defaultVHost_:live:: --timeout 60 \
        <"$work/fake.in" >"$work/fake.out" 2>&1 &
    fakepid=$!
    exec 3>"$work/fake.in"
    for _ in $(seq 1 200); do
        grep -q '"connected":true' "$work/fake.out" 2>/dev/null && break
        sleep 0.05
    done
    grep -q '"connected":true' "$work/fake.out" || fail "the server process did not connect"
    timeout 15 rtmpdump -r "rtmp://127.0.0.1:$port/admin" -C S:admin -C S:pw --live \
        -y /logs/system -o "$work/dump.flv" -V >"$work/peer.log" 2>&1 &
    dump=$!
    # Records sent before the subscription reaches the service go nowhere: probe records
    # until one arrives.
    for _ in $(seq 1 200); do
        echo "onLog stream=/logs/system info interop-probe" >&3
        grep -q "interop-probe" "$work/peer.log" 2>/dev/null && break
        sleep 0.05
    done
    grep -q "interop-probe" "$work/peer.log" || fail "no record reached the subscriber"
    echo "onLog stream=/logs/system warning interop-record-one" >&3
    echo "onLog stream=/logs/access info not-this-stream" >&3
    echo "onLog stream=/LOGS/SYSTEM info interop-record-two" >&3
    for _ in $(seq 1 200); do
        grep -q "interop-record-two" "$work/peer.log" 2>/dev/null && break
        sleep 0.05
    done
    kill -INT "$dump" 2>/dev/null
    wait "$dump" 2>/dev/null
    exec 3>&-
    grep -q "server invoking <onLog>" "$work/peer.log" || fail "no onLog call reached rtmpdump"
    grep -q "interop-record-one" "$work/peer.log" || fail "the first record did not arrive"
    grep -q "interop-record-two" "$work/peer.log" || fail "the second record did not arrive"
    if grep -q "not-this-stream" "$work/peer.log"; then
        fail "a record of another stream arrived"
    fi
    ;;
python-call)
    [ -x /usr/bin/python3 ] || skip "python3 is not installed"
    if ! /usr/bin/python3 -c 'import librtmp' 2>/dev/null && [ "$(id -u)" = 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
            python3-librtmp >/dev/null 2>&1
    fi
    /usr/bin/python3 -c 'import librtmp' 2>/dev/null || skip "python3-librtmp is not installed"
    start_service
    timeout 20 /usr/bin/python3 - "$port" >"$work/peer.log" 2>&1 <<'PYEOF' || fail "the calls failed"
import sys, librtmp
c = librtmp.RTMP("rtmp://127.0.0.1:%s/admin" % sys.argv[1], connect_data=["admin", "pw"], timeout=5)
c.connect()
context = c.call("getAdminContext").result(timeout=5)
print(context)
assert context["data"]["admin_type"] == "server", context
client_id = c.call("@getClientID").result(timeout=5)
assert isinstance(client_id, str) and len(client_id) == 8, client_id
refused = c.call("noSuchCommand").result(timeout=5)
assert refused["level"] == "error", refused
PYEOF
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
stop_service
echo "PASSED: $case_name"
