#!/usr/bin/env bash
# The HTTP administration API of ZymAdmin against curl, xmllint and a hostile python3
# client, on loopback ports:
#   http_admin_interop_test.sh ZYMADMIN CONFDIR CASE [FAKE_SERVER_PROCESS]
# CASE: curl-answers | curl-connections | curl-vhost | accounts | hostile | stats
# Exit 0 passed, 1 failed, 77 skipped (an outside program is missing).
set -u
program=$1
confsrc=$2
case_name=$3
fake=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

fakes=""
# Shared-memory objects of this run only (the service's and the fake processes').
export ZYM_SHM_NAMESPACE="httpinterop$$"
stop_fakes() {
    for f in $fakes; do kill -TERM "$f" 2>/dev/null; done
}
svc_before_stop=stop_fakes
# The copy also allows "nosuch" and "addApp" over HTTP (for the answers of the checks).
svc_users_edits=(-e 's|<Allow>getAdminContext,|<Allow>nosuch,addApp,getAdminContext,|')
. "$here/service_test_lib.sh"

# Starts ZymAdmin on free ports with the password "pw" for admin; sets $port and $base.
# The configuration has a virtual host "alpha" with its own administrator.
start_service() {
    prepare_conf
    mkdir -p "$work/conf/_defaultRoot_/alpha"
    cat >"$work/conf/_defaultRoot_/alpha/Users.xml" <<'XML'
<Root><UserList><User name="valpha"><Password>vpw</Password></User></UserList>
<AdminServer><HTTPCommands><Enable>true</Enable><Allow>getAdminContext</Allow><Deny>all</Deny>
</HTTPCommands></AdminServer></Root>
XML
    launch_service
    base="http://127.0.0.1:$port"
}

login="auser=admin&apswd=pw"
code='string(/result/code)'

case "$case_name" in
curl-answers)
    need curl curl
    need xmllint libxml2-utils
    start_service
    expect "$(xpath "$base/admin/getAdminContext?$login" 'string(/result/data/admin_type)')" \
        server "getAdminContext"
    expect "$(xpath "$base/admin/getAdminContext?$login" 'string(/result/level)')" status "level"
    expect "$(xpath "$base/admin/nosuch?$login" "$code")" Admin.API.InvalidMethod "unknown method"
    expect "$(xpath "$base/admin/ping?$login&foo=1" "$code")" Admin.API.InvalidArgument \
        "bad argument"
    expect "$(xpath "$base/admin/getAppStats?$login" "$code")" Admin.API.MissingArgument \
        "missing argument"
    expect "$(xpath "$base/admin/addAdmin?$login&user=x&password=y" "$code")" \
        Admin.API.MethodNotAllowed "command outside the list"
    expect "$(xpath "$base/admin/getAppStats?$login&app={x}" "$code")" \
        Admin.API.MisformattedData "misformatted value"
    expect "$(xpath "$base/admin/getAdminContext?auser=admin&apswd=nope" "$code")" \
        NetConnection.Connect.Rejected "wrong password"
    # A dispatched command answers through its handler: no server process runs to answer ping.
    expect "$(xpath "$base/admin/ping?$login" 'string(/result/level)')" error "ping"
    curl -sS -D "$work/headers" -o "$work/policy" "$base/crossdomain.xml" || fail "policy"
    grep -q "^HTTP/1.1 200 OK" "$work/headers" || fail "policy status"
    expect "$(stat -c %s "$work/policy")" 187 "policy size"
    xmllint --noout "$work/policy" || fail "policy not well-formed"
    if grep -q "apswd=pw\|cHc=" "$work/err" "$work/out"; then
        fail "the password reached the log"
    fi
    ;;
curl-connections)
    need curl curl
    need xmllint libxml2-utils
    start_service
    # Two requests on one connection, answered in order.
    curl -sS -v "$base/admin/getAdminContext?$login" "$base/admin/getAppStats?$login" \
        >"$work/two" 2>"$work/peer.log" || fail "two requests"
    grep -q "Re-using existing connection" "$work/peer.log" || fail "the connection was not kept"
    [ "$(grep -c '<?xml' "$work/two")" = 2 ] || fail "two answers expected"
    grep -n "admin_type\|Admin.API.MissingArgument" "$work/two" | head -2 >"$work/order"
    head -1 "$work/order" | grep -q admin_type || fail "answers out of order"
    # HTTP/1.0 without keep-alive: answered, then closed.
    curl -sS -v --http1.0 "$base/admin/getAdminContext?$login" >"$work/one" \
        2>"$work/peer.log" || fail "http1.0"
    grep -q "< HTTP/1.0 200 OK" "$work/peer.log" || fail "http1.0 status"
    grep -qi "Closing connection\|closed" "$work/peer.log" || fail "http1.0 connection kept"
    xmllint --noout "$work/one" || fail "http1.0 answer"
    # A POST body with Expect: 100-continue.
    head -c 3000 /dev/zero | tr '\0' x >"$work/body"
    curl -sS -v -H 'Expect: 100-continue' --data-binary @"$work/body" \
        "$base/admin/getAdminContext?$login" >"$work/post" 2>"$work/peer.log" || fail "post"
    grep -q "< HTTP/1.1 100 Continue" "$work/peer.log" || fail "no 100 Continue"
    expect "$(xmllint --xpath 'string(/result/data/admin_type)' "$work/post")" server "post"
    curl -sS --data 'a=b' "$base/admin/getAdminContext?$login" | xmllint --noout - \
        || fail "plain post"
    ;;
curl-vhost)
    need curl curl
    need xmllint libxml2-utils
    start_service
    url="$base/admin/getAdminContext?auser=valpha&apswd=vpw"
    curl -sS -H "Host: alpha:$port" "$url" >"$work/v.xml" || fail "vhost request"
    expect "$(xmllint --xpath 'string(/result/data/admin_type)' "$work/v.xml")" vhost "vhost type"
    expect "$(xmllint --xpath 'string(/result/data/vhost)' "$work/v.xml")" alpha "vhost name"
    expect "$(xpath "$url&_mav_vhost=alpha" 'string(/result/data/vhost)')" alpha "_mav_vhost"
    # Another host name: the default virtual host, where valpha is nobody.
    expect "$(xpath "$url" "$code")" NetConnection.Connect.Rejected "default vhost"
    ;;
accounts)
    need curl curl
    need xmllint libxml2-utils
    start_service
    expect "$(xpath "$base/admin/getAdminContext?$login" 'string(/result/data/admin_type)')" \
        server "before"
    sed -i 's|<Password encrypt="true">cHc=</Password>|<Password>new</Password>|' \
        "$work/conf/Users.xml"
    # Account files are looked at again every 200 ms.
    expect_soon "xpath '$base/admin/getAdminContext?$login' '$code'" \
        NetConnection.Connect.Rejected "old password after the change"
    expect "$(xpath "$base/admin/getAdminContext?auser=admin&apswd=new" \
        'string(/result/data/admin_type)')" server "new password"
    sed -i 's|<User name="admin">|<User name="gone">|' "$work/conf/Users.xml"
    expect_soon "xpath '$base/admin/getAdminContext?auser=admin&apswd=new' '$code'" \
        NetConnection.Connect.Rejected "removed account"
    ;;
stats)
    need curl curl
    need xmllint libxml2-utils
    start_service
    ipc=$(sed -n 's/^IPC_PORT=//p' "$work/conf/zym.ini")
    # Without a server process of role 1 the server-wide statistics fail.
    expect "$(xpath "$base/admin/getServerStats?$login" 'string(/result/level)')" error \
        "getServerStats without a server"
    # Two server processes: one registered as role 1 publishing its counters in the shared
    # statistics, both answering the forwarded statistics commands.
    for n in 1 2; do
        "$fake" --port "$ipc" --role "$n" --stats-bytes-in $((n * 1000)) --no-stdin \
            --timeout 60 --on 'getMsgCacheStats ok --data={"allocated":3,"units":{"size":2}}' \
            --on 'getVHostStats ok --data={"bytes_in":5,"msg_in":7}' \
            --on 'getFileCacheStats ok --data={"num_objs":1,"objects":[{"object_name":"a"}]}' \
            >"$work/fake$n.out" 2>&1 &
        fakes="$fakes $!"
    done
    for n in 1 2; do
        for _ in $(seq 1 200); do
            grep -q '"connected":true' "$work/fake$n.out" 2>/dev/null && break
            sleep 0.05
        done
        grep -q '"connected":true' "$work/fake$n.out" || fail "fake process $n did not connect"
    done
    # The registrations reach the service's registry.
    expect_soon "xpath '$base/admin/getServerStats?$login' 'string(/result/data/num_cores)'" \
        2 "getServerStats num_cores"
    expect "$(xpath "$base/admin/getServerStats?$login" 'string(/result/data/io/bytes_in)')" \
        3000 "getServerStats bytes_in from the shared statistics"
    expect "$(xpath "$base/admin/getIOStats?$login" 'string(/result/data/bytes_out)')" 6000 \
        "getIOStats bytes_out"
    expect "$(xpath "$base/admin/getMsgCacheStats?$login" 'string(/result/data/allocated)')" 6 \
        "getMsgCacheStats allocated"
    expect "$(xpath "$base/admin/getMsgCacheStats?$login" \
        'string(/result/data/units/size)')" 4 "getMsgCacheStats units"
    expect "$(xpath "$base/admin/getFileCacheStats?$login" 'string(/result/data/num_objs)')" 2 \
        "getFileCacheStats num_objs"
    mkdir -p "$work/conf/_defaultRoot_/_defaultVHost_"
    printf '<VirtualHost><Proxy><Mode>local</Mode></Proxy></VirtualHost>' \
        >"$work/conf/_defaultRoot_/_defaultVHost_/Vhost.xml"
    expect "$(xpath "$base/admin/getVHostStats?$login" 'string(/result/data/msg_in)')" 14 \
        "getVHostStats msg_in"
    expect "$(xpath "$base/admin/getVHostStats?$login" 'string(/result/data/mode)')" local \
        "getVHostStats mode"
    ;;
hostile)
    need curl curl
    start_service
    timeout 120 python3 "$here/http_admin_hostile.py" "$port" >"$work/peer.log" 2>&1 \
        || fail "hostile requests"
    cat "$work/peer.log"
    # Still serving.
    curl -sS "$base/admin/getAdminContext?$login" | grep -q "<admin_type>server" \
        || fail "not serving after the hostile requests"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
stop_service
echo "PASSED: $case_name"
