#!/usr/bin/env bash
# The shell side of the test-port allocator: a port from $(free_port) belongs to this
# script, not to the subshell; other processes cannot take it until it is given up; the
# numbers lie outside the ephemeral range.
set -u
. "$(cd "$(dirname "$0")" && pwd)/test_ports.sh"
dir=${ZYM_TEST_PORT_DIR:-/tmp/zym-test-ports}
fail() {
    echo "FAILED: $1"
    exit 1
}
other() { # other COMMAND...: the allocator's function run by another process
    bash -c '. "$1"; shift; "$@"' other "$(dirname "$test_ports_py")/test_ports.sh" "$@"
}

port=$(free_port) || fail "free_port failed"
read -r owner _ <"$dir/$port" || fail "no reservation file for $port"
[ "$owner" = $$ ] || fail "the reservation belongs to $owner, not to the script ($$)"
other reserve_port "$port" && fail "another process took the reserved port $port"
release_port "$port"
[ -e "$dir/$port" ] && fail "the released reservation stayed"
other reserve_port "$port" || fail "the released port $port could not be reserved again"

read -r first last </proc/sys/net/ipv4/ip_local_port_range
ports=$(free_port --count 5) || fail "free_port --count failed"
[ "$(sort -u <<<"$ports" | wc -l)" = 5 ] || fail "not five distinct ports: $ports"
for p in $ports; do
    [ "$p" -ge 20000 ] && { [ "$p" -lt "$first" ] || [ "$p" -gt "$last" ]; } ||
        fail "$p lies in the ephemeral range $first-$last or below 20000"
done
echo "PASSED: $port, then $(echo $ports)"
