# Shared part of the shell tests that run the real ZymAdmin on loopback ports; sourced after
# the script has set:
#   program   the ZymAdmin binary
#   confsrc   the sample configuration folder
# and, where the script differs from the defaults:
#   svc_err_lines      service stderr lines shown on a failure (40; "all" for the whole file)
#   svc_peer_lines     lines of $work/peer.log shown on a failure (40; 0 for none)
#   svc_answer_lines   lines of the last XML answer shown first on a failure (0)
#   svc_stop_signal    the signal that stops the service at cleanup (TERM)
#   svc_url_prefix     put before the URL given to xpath ("")
#   svc_lint_detail    non-empty: a malformed answer's xmllint errors go into the failure text
#   svc_log_answers    non-empty: every fetched answer is also appended to $work/peer.log
#   svc_curl_seconds   the time limit of one fetched answer (10)
#   svc_env            array of NAME=VALUE set for the service only
#   svc_users_edits    array of extra sed arguments applied to the copied Users.xml
#   svc_before_stop    name of a function run first at cleanup (helper processes)
# Exit codes: 0 passed, 1 failed (fail), 77 skipped (skip).

skip() {
    echo "SKIPPED: $1"
    exit 77
}
fail() {
    echo "FAILED: $1"
    if [ "${svc_answer_lines:-0}" != 0 ] && [ -f "$work/answer.xml" ]; then
        sed 's/^/  answer: /' "$work/answer.xml" | head -"$svc_answer_lines"
    fi
    if [ "${svc_err_lines:-40}" = all ]; then
        [ -f "$work/err" ] && sed 's/^/  service: /' "$work/err"
    else
        [ -f "$work/err" ] && tail -n "${svc_err_lines:-40}" "$work/err" | sed 's/^/  service: /'
    fi
    if [ "${svc_peer_lines:-40}" != 0 ]; then
        [ -f "$work/peer.log" ] && tail -n "${svc_peer_lines:-40}" "$work/peer.log" | sed 's/^/  peer: /'
    fi
    exit 1
}

# need COMMAND PACKAGE: installs the package when the command is missing and this is root.
need() {
    command -v "$1" >/dev/null 2>&1 && return
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$2" \
            >/dev/null 2>&1
    fi
    command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed"
}

work=$(mktemp -d)
pid=""
svc_cleanup() {
    [ -n "${svc_before_stop:-}" ] && "$svc_before_stop"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -"${svc_stop_signal:-TERM}" "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null || true
    fi
    chmod -R u+w "$work" 2>/dev/null || true
    rm -rf "$work"
}
trap svc_cleanup EXIT

# free_port, reserve_port, release_port: ports reserved for this script.
. "$(dirname "${BASH_SOURCE[0]}")/../../tools/testpeers/test_ports.sh"

# prepare_conf: the sample configuration copied to $work/conf on free ports (sets $port and
# $ipc_port), the password "pw" for admin, then the script's own Users.xml edits.
prepare_conf() {
    cp -r "$confsrc" "$work/conf"
    port=$(free_port) || fail "no free port"
    ipc_port=$(free_port) || fail "no free port"
    printf 'ADMIN_PORT=%s\nIPC_PORT=%s\n' "$port" "$ipc_port" >"$work/conf/zym.ini"
    sed -i -e 's|<Password encrypt="true"></Password>|<Password encrypt="true">cHc=</Password>|' \
        ${svc_users_edits[@]+"${svc_users_edits[@]}"} "$work/conf/Users.xml"
}

# launch_service [TRIES]: starts ZymAdmin on $work/conf (sets $pid) and waits up to TRIES
# times 50 ms (300) for it to report that it runs.
launch_service() {
    # New files each start: no line of an earlier run counts, even from a process that
    # still holds the old ones.
    rm -f "$work/err" "$work/out"
    env ZYM_STATE_DIR="$work/state" ZYM_UNIT_DIR="$work/units" ZYM_SERVICE_CONTROL=/bin/false \
        ${svc_env[@]+"${svc_env[@]}"} \
        "$program" -console -conf "$work/conf/Server.xml" >"$work/out" 2>"$work/err" &
    pid=$!
    for _ in $(seq 1 "${1:-300}"); do
        grep -q "is running with the configuration" "$work/err" 2>/dev/null && return
        kill -0 "$pid" 2>/dev/null || fail "ZymAdmin ended during start-up"
        sleep 0.05
    done
    fail "ZymAdmin did not start"
}

# stop_service: SIGTERM, and the service must end with status 0.
stop_service() {
    kill -TERM "$pid"
    wait "$pid"
    local rc=$?
    pid=""
    [ $rc -eq 0 ] || fail "ZymAdmin exited with $rc"
}

# fetch_answer URL [WHAT]: the answer of URL in $work/answer.xml, which must be well-formed;
# WHAT names the request in a failure (URL by default).
fetch_answer() {
    local what=${2:-$1}
    curl -sS -g --max-time "${svc_curl_seconds:-10}" "$1" >"$work/answer.xml" || fail "curl $what"
    [ -n "${svc_log_answers:-}" ] && cat "$work/answer.xml" >>"$work/peer.log"
    if ! xmllint --noout "$work/answer.xml" 2>"$work/lint"; then
        [ "${svc_peer_lines:-40}" != 0 ] && cat "$work/lint" >>"$work/peer.log"
        if [ -n "${svc_lint_detail:-}" ]; then
            fail "not well-formed: $what: $(cat "$work/lint")"
        fi
        fail "not well-formed: $what"
    fi
}

# xpath URL EXPRESSION: the value the expression reads from the XML answer of
# $svc_url_prefix URL.
xpath() {
    fetch_answer "${svc_url_prefix:-}$1" "$1"
    xmllint --xpath "$2" "$work/answer.xml" 2>/dev/null
}

expect() { # expect ACTUAL WANTED WHAT
    [ "$1" = "$2" ] || fail "$3: got '$1', wanted '$2'"
}

# expect_soon COMMAND WANTED WHAT: runs COMMAND (a shell text) until it prints WANTED, for up
# to 10 s; for answers that follow a change the service takes up on its own (an account file,
# which it looks at again every 200 ms; a server process's registration).
expect_soon() {
    local got
    for _ in $(seq 1 100); do
        got=$(eval "$1")
        [ "$got" = "$2" ] && return 0
        sleep 0.1
    done
    fail "$3: got '$got', wanted '$2'"
}
