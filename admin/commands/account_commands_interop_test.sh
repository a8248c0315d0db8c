#!/usr/bin/env bash
# The account commands of a running ZymAdmin, end to end: accounts added, changed and
# removed over HTTP (curl) and RTMP (admin_client), each followed by logins over both.
#   account_commands_interop_test.sh ZYMADMIN CONFDIR ADMIN_CLIENT
# Exit 0 passed, 1 failed, 77 skipped (an outside program is missing).
set -u
program=$1
confsrc=$2
client=$3

here=$(cd "$(dirname "$0")" && pwd)

svc_peer_lines=20
svc_log_answers=1
svc_curl_seconds=20
svc_users_edits=(-e 's|<Allow>getAdminContext,|<Allow>addAdmin,changePswd,removeAdmin,getAdminContext,|')
. "$here/../host/service_test_lib.sh"

need curl curl
need xmllint libxml2-utils

# ZymAdmin on free ports; admin's password is "pw" and the account commands are open over
# HTTP.
prepare_conf
users="$work/conf/Users.xml"
launch_service
base="http://127.0.0.1:$port/admin"

# http COMMAND QUERY EXPRESSION: what the expression reads from the XML answer.
http() {
    fetch_answer "$base/$1?$2" "$1"
    xmllint --xpath "$3" "$work/answer.xml" 2>/dev/null
}
# http_login USER PASSWORD [QUERY]: the administrator type of an HTTP login, or the
# refusal code.
http_login() {
    local type
    type=$(http getAdminContext "auser=$1&apswd=$2${3:-}" 'string(/result/data/admin_type)')
    [ -n "$type" ] && echo "$type" && return
    xmllint --xpath 'string(/result/code)' "$work/answer.xml"
}
# rtmp USER PASSWORD STEP...: the JSON lines of admin_client's run.
rtmp() {
    local user=$1 password=$2
    shift 2
    local steps=()
    for s in "$@"; do steps+=(--step "$s"); done
    local url=()
    [ -n "${TCURL:-}" ] && url=(--tcurl "$TCURL")
    timeout 30 "$client" --port "$port" "${url[@]}" --user "$user" --password "$password" \
        --timeout 10000 "${steps[@]}" 2>>"$work/peer.log" | tee -a "$work/peer.log"
}
# rtmp_login USER PASSWORD: "server"/"vhost" when the login and getAdminContext work, else
# "refused".
rtmp_login() {
    local out
    out=$(rtmp "$1" "$2" "call getAdminContext")
    if echo "$out" | grep -q '"admin_type":"server"'; then
        echo server
    elif echo "$out" | grep -q '"admin_type":"vhost"'; then
        echo vhost
    else
        echo refused
    fi
}
admin="auser=admin&apswd=pw"
rejected=NetConnection.Connect.Rejected

# addAdmin over HTTP; the account logs in over HTTP and RTMP.
expect "$(http addAdmin "$admin&username=web1&password=w1-pw" 'string(/result/level)')" status \
    "addAdmin over HTTP"
expect "$(http_login web1 w1-pw)" server "HTTP login of the added account"
expect "$(rtmp_login web1 w1-pw)" server "RTMP login of the added account"
expect "$(rtmp_login web1 w1-px)" refused "RTMP login with a wrong password"
expect "$(stat -c %a "$users")" 600 "mode of Users.xml"
grep -q "w1-pw" "$users" && fail "the password is stored in clear"
grep -q "$(printf 'w1-pw' | base64)" "$users" && fail "the password is stored in Base64"

# addAdmin over RTMP; the account logs in over both.
out=$(rtmp admin pw "call addAdmin rtmp1 r1-pw")
echo "$out" | grep -q '"level":"status"' || fail "addAdmin over RTMP: $out"
expect "$(rtmp_login rtmp1 r1-pw)" server "RTMP login of the account added over RTMP"
expect "$(http_login rtmp1 r1-pw)" server "HTTP login of the account added over RTMP"

# A virtual host without an account file: made from the template, then the account added.
mkdir -p "$work/conf/_defaultRoot_/alpha"
vusers="$work/conf/_defaultRoot_/alpha/Users.xml"
expect "$(http addAdmin "$admin&username=valpha&password=va-pw&scope=alpha" \
    'string(/result/level)')" status "addAdmin for a virtual host"
expect "$(stat -c %a "$vusers")" 600 "mode of the virtual host's Users.xml"
grep -q '<Root name="alpha">' "$vusers" || fail "the template's root: $(head -1 "$vusers")"
grep -q "va-pw" "$vusers" && fail "the password is stored in clear"
expect "$(rtmp_login valpha va-pw)" refused "a vhost account at another virtual host"
out=$(TCURL="rtmp://127.0.0.1:$port/admin?_mav_vhost=alpha" rtmp valpha va-pw "call getAdminContext")
echo "$out" | grep -q '"admin_type":"vhost"' || fail "RTMP login of the vhost account: $out"
# The new account file opens ping alone over HTTP: the new administrator logs in, and can
# neither add nor remove applications there.
grep -q '<Deny>all</Deny>' "$vusers" || fail "the template denies nothing: $(cat "$vusers")"
grep -q '<Order>Deny,Allow</Order>' "$vusers" || fail "the template's order: $(cat "$vusers")"
valpha="auser=valpha&apswd=va-pw&_mav_vhost=alpha"
# (ping runs, and fails only for want of a running media server.)
expect "$(http ping "$valpha" 'string(/result/code)')" NetConnection.Call.Failed \
    "HTTP login of the vhost account"
mkdir -p "$work/conf/_defaultRoot_/alpha/victim"
for command in "addApp&app=made" "removeApp&app=victim" "getApps&verbose=true" \
    "getAdminContext&x"; do
    expect "$(http "${command%%&*}" "$valpha&${command#*&}" 'string(/result/code)')" \
        Admin.API.MethodNotAllowed "$command by the new administrator"
done
[ -e "$work/conf/_defaultRoot_/alpha/made" ] && fail "addApp of the new administrator ran"
[ -d "$work/conf/_defaultRoot_/alpha/victim" ] || fail "removeApp of the new administrator ran"

# Refusals leave the files as they were.
cp -p "$users" "$work/before.xml"
cp -p "$vusers" "$work/vbefore.xml"
http addAdmin "$admin&username=web1&password=x" 'string(/result/description)' |
    grep -q "web1 is a server administrator" || fail "addAdmin of a server account"
expect "$(http addAdmin "$admin&username=valpha&password=x&scope=alpha" \
    'string(/result/description)')" "User already exists" "addAdmin of an existing account"
expect "$(http addAdmin "$admin&username=x&password=" 'string(/result/level)')" error \
    "addAdmin with an empty password"
expect "$(http changePswd "$admin&username=nobody&password=x" 'string(/result/description)')" \
    "Invalid user" "changePswd of an unknown account"
expect "$(http removeAdmin "$admin&username=nobody" 'string(/result/level)')" error \
    "removeAdmin of an unknown account"
out=$(rtmp admin pw 'call changePswd web1 ""')
echo "$out" | grep -q '"description":"Invalid password"' || fail "empty password: $out"
cmp -s "$users" "$work/before.xml" || fail "a refused command changed Users.xml"
cmp -s "$vusers" "$work/vbefore.xml" || fail "a refused command changed the vhost's Users.xml"

# changePswd: the HTTP session of the old login is not kept; old fails, new works.
expect "$(http_login web1 w1-pw)" server "HTTP login before the change"
expect "$(http changePswd "$admin&username=web1&password=w1-new" 'string(/result/level)')" status \
    "changePswd over HTTP"
expect_soon "http_login web1 w1-pw" "$rejected" "HTTP login with the old password"
expect "$(http_login web1 w1-new)" server "HTTP login with the new password"
expect "$(rtmp_login web1 w1-pw)" refused "RTMP login with the old password"
expect "$(rtmp_login web1 w1-new)" server "RTMP login with the new password"

# removeAdmin: the logins fail, over HTTP also for a cached login.
out=$(rtmp admin pw "call removeAdmin web1")
echo "$out" | grep -q '"level":"status"' || fail "removeAdmin over RTMP: $out"
expect_soon "http_login web1 w1-new" "$rejected" "HTTP login of the removed account"
expect "$(rtmp_login web1 w1-new)" refused "RTMP login of the removed account"
expect "$(http_login rtmp1 r1-pw)" server "HTTP login of a cached account"
expect "$(http removeAdmin "$admin&username=rtmp1" 'string(/result/level)')" status \
    "removeAdmin over HTTP"
expect_soon "http_login rtmp1 r1-pw" "$rejected" "HTTP login of an account removed over HTTP"
expect "$(http_login admin pw)" server "the other accounts stay"

if grep -q "w1-pw\|w1-new\|r1-pw" "$work/err" "$work/out"; then
    fail "a password reached the log"
fi
stop_service

# The configuration that scripts/prepare-conf.sh writes: the password stored as a salted
# PBKDF2 hash, which the service reads.
rm -rf "$work/conf"
secret='pre pared&<"x'
ZYM_ADMIN_PASSWORD=$secret bash "$here/../../scripts/prepare-conf.sh" "$work/conf" \
    2>>"$work/peer.log" || fail "prepare-conf.sh"
printf 'ADMIN_PORT=%s\nIPC_PORT=%s\n' "$port" "$ipc_port" >"$work/conf/zym.ini"
sed -i -e 's|<Allow>getAdminContext,|<Allow>addAdmin,getAdminContext,|' "$users"
grep -q '<Password encrypt="pbkdf2">100000\$[A-Za-z0-9+/=]*\$[A-Za-z0-9+/=]*</Password>' "$users" ||
    fail "prepare-conf.sh stored no PBKDF2 hash: $(grep Password "$users")"
grep -q "$(printf '%s' "$secret" | base64)" "$users" && fail "prepare-conf.sh stored Base64"
expect "$(stat -c %a "$users")" 600 "mode of the prepared Users.xml"
launch_service
expect "$(http_login admin 'pre%20pared%26%3C%22x')" server "HTTP login with the prepared password"
expect "$(rtmp_login admin "$secret")" server "RTMP login with the prepared password"
expect "$(http_login admin 'pre%20pared')" "$rejected" "HTTP login with a wrong password"

stop_service
echo "PASSED"
