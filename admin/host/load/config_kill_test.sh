#!/usr/bin/env bash
# The configuration commands against a hard kill: ZymAdmin is killed with SIGKILL at a
# random moment while clients keep changing Server.xml through setConfig2 over HTTP; after
# every kill the file must still be a whole, well-formed document.
#   config_kill_test.sh ZYMADMIN CONFDIR [ROUNDS]
# Exit 0 passed, 1 failed, 77 skipped (an outside program is missing).
set -u
program=$1
confsrc=$2
rounds=${3:-50}

here=$(cd "$(dirname "$0")" && pwd)

writers=()
stop_writers() {
    for w in "${writers[@]}"; do
        kill "$w" 2>/dev/null
        wait "$w" 2>/dev/null
    done
    writers=()
}
svc_before_stop=stop_writers
svc_stop_signal=KILL
svc_users_edits=(-e 's|<Allow>getAdminContext,|<Allow>setConfig2,getConfig2,getAdminContext,|')
. "$here/../service_test_lib.sh"
need curl curl
need xmllint libxml2-utils

prepare_conf
base="http://127.0.0.1:$port/admin"
login="auser=admin&apswd=pw"
server_xml="$work/conf/Server.xml"

# Values go quoted: the HTTP API reads a bare number as a number.
# writer N START: changes Server.xml as fast as the service answers; each value is long, so that
# the file grows and every save takes a while (a request line holds at most 1024 bytes).
writer() {
    local n=$2 filler
    filler=$(head -c 800 /dev/zero | tr '\0' x)
    while :; do
        n=$((n + 1))
        curl -sS -g --max-time 5 -o /dev/null \
            "$base/setConfig2?$login&scope=/&key=Server/KillTest/W$1:$((n % 200))&value=%22$n-$filler%22" \
            2>/dev/null
    done
}

# wait_answer: until the service answers a request over HTTP (up to 20 s).
wait_answer() {
    local level
    for _ in $(seq 1 200); do
        level=$(curl -sS -g --max-time 5 "$base/getAdminContext?$login" 2>/dev/null |
            xmllint --xpath 'string(/result/level)' - 2>/dev/null)
        [ "$level" = status ] && return
        sleep 0.1
    done
    fail "round $round: the service does not answer"
}

answered=0
for round in $(seq 1 "$rounds"); do
    launch_service 400
    wait_answer
    # The service answers before the kill round starts.
    ok=$(curl -sS -g --max-time 10 "$base/setConfig2?$login&scope=/&key=Server/KillTest/Round&value=%22$round%22" |
        xmllint --xpath 'string(/result/level)' - 2>/dev/null)
    [ "$ok" = status ] || fail "round $round: setConfig2 answered '$ok'"
    answered=$((answered + 1))
    for w in 1 2 3; do
        writer "$w" $((round * 40)) &
        writers+=($!)
    done
    # A random moment within the next 0.05 to 0.8 seconds.
    sleep "0.$(printf '%02d' $((5 + RANDOM % 75)))"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    pid=""
    stop_writers
    [ -s "$server_xml" ] || fail "round $round: Server.xml is empty or missing"
    xmllint --noout "$server_xml" 2>"$work/lint" || fail "round $round: Server.xml is not well-formed: $(head -3 "$work/lint")"
    grep -q "</Root>" "$server_xml" || fail "round $round: Server.xml is cut short"
    value=$(xmllint --xpath 'string(/Root/Server/KillTest/Round)' "$server_xml")
    [ "$value" = "$round" ] || fail "round $round: the answered change is lost ('$value')"
done
leftovers=$(find "$work/conf" -maxdepth 1 -name '.Server.xml.*.tmp' | wc -l)
echo "PASSED: $rounds kills, $(stat -c %s "$server_xml") bytes, $leftovers temporary files left by kills"
