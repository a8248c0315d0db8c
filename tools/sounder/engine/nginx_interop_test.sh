#!/usr/bin/env bash
# The client's chunk stream and handshake against nginx's RTMP module on loopback:
#   nginx_interop_test.sh PROBE [net | rtmpt TUNNEL_SERVER | rtmpt-hang TUNNEL_SERVER |
#                               rtmps TUNNEL_SERVER]
# net: PROBE is the connection and stream probe, which takes a URL and a stream name;
# rtmpt: the same probe through our RTMPT test server bridged to nginx; rtmpt-hang: the
# tunnel server stops answering once the probe is connected, which must end the connection
# within the request timeout; rtmps: the tunnel server behind TLS with certificates made
# here: trusted, the media go through; untrusted or for another host name, the connection
# fails and its status names the certificate problem.
# Exit 0 passed, 1 failed, 77 skipped (nginx or its RTMP module cannot be installed).
set -u
probe=$1
mode=${2:-chunk}
tunnel_server=${3:-}
tunnel_pids=()
module=/usr/lib/nginx/modules/ngx_rtmp_module.so

skip() {
    echo "SKIPPED: $1"
    exit 77
}

if ! command -v nginx >/dev/null 2>&1 || [ ! -f "$module" ]; then
    # A fresh machine: install the packages when allowed to.
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        nginx libnginx-mod-rtmp >/dev/null 2>&1 || true
    command -v nginx >/dev/null 2>&1 || skip "nginx is not installed and cannot be installed"
    [ -f "$module" ] || skip "libnginx-mod-rtmp is not installed and cannot be installed"
fi

work=$(mktemp -d)
nginx_pid=""
cleanup() {
    for p in "${tunnel_pids[@]}"; do
        kill "$p" 2>/dev/null
    done
    if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
        kill -QUIT "$nginx_pid" 2>/dev/null
        for _ in $(seq 1 50); do
            kill -0 "$nginx_pid" 2>/dev/null || break
            sleep 0.1
        done
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $1"
    [ -f "$work/probe.log" ] && sed 's/^/  probe: /' "$work/probe.log"
    [ -f "$work/logs/error.log" ] && tail -n 30 "$work/logs/error.log" | sed 's/^/  nginx: /'
    exit 1
}

# Two reserved loopback ports (RTMP and the HTTP statistics page).
. "$(cd "$(dirname "$0")" && pwd)/../../testpeers/test_ports.sh"
rtmp_port=$(free_port) || fail "no free port"
http_port=$(free_port) || fail "no free port"

mkdir -p "$work"/{logs,rec,tmp}
chmod 777 "$work/rec"
cat >"$work/nginx.conf" <<CONF
load_module $module;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log info;
events { worker_connections 256; }
rtmp { server {
    listen 127.0.0.1:$rtmp_port; chunk_size 4096;
    application live { live on; record off; play_restart on; }
} }
http {
    access_log $work/logs/access.log;
    client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
    uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
    server { listen 127.0.0.1:$http_port; location /stat { rtmp_stat all; } }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" >"$work/nginx.out" 2>&1 ||
    fail "nginx did not start: $(cat "$work/nginx.out")"
for _ in $(seq 1 300); do
    [ -s "$work/nginx.pid" ] && break
    sleep 0.1
done
nginx_pid=$(cat "$work/nginx.pid" 2>/dev/null)
[ -n "$nginx_pid" ] || fail "nginx wrote no pid file"

# start_tunnel NAME [ARG...]: the tunnel server bridged to nginx, its log in NAME.log, its
# port in $tunnel_port; its stdin, a fifo, is held open on the descriptor $tunnel_in (the
# server ends when it closes).
start_tunnel() {
    local name=$1
    shift
    mkfifo "$work/$name.in"
    "$tunnel_server" "$work/$name.log" "$rtmp_port" "$@" <"$work/$name.in" >"$work/$name.port" &
    tunnel_pids+=($!)
    exec {tunnel_in}>"$work/$name.in"
    for _ in $(seq 1 300); do
        [ -s "$work/$name.port" ] && break
        sleep 0.1
    done
    tunnel_port=$(head -n 1 "$work/$name.port")
    [ -n "$tunnel_port" ] || fail "the tunnel server did not start"
}

# start_tls NAME CN SAN: a self-signed certificate NAME.pem (key NAME.key) for the subject
# CN and the alternative name SAN, and the tunnel server behind TLS with it.
start_tls() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" -addext "subjectAltName=$3" \
        -keyout "$work/$1.key" -out "$work/$1.pem" >/dev/null 2>&1 ||
        fail "openssl could not make a certificate"
    start_tunnel "$1" --tls "$work/$1.pem" "$work/$1.key"
}

if [ "$mode" = rtmps ]; then
    command -v openssl >/dev/null 2>&1 || skip "the openssl command is not installed"
    start_tls trusted 127.0.0.1 IP:127.0.0.1
    url="rtmps://127.0.0.1:$tunnel_port/live"
    # Verification on, the certificate unknown to the system: no connection, and why.
    timeout 60 "$probe" "$url" probe --timeout 5000 >"$work/probe.log" 2>&1
    [ $? -eq 1 ] || fail "the probe did not fail on an untrusted certificate"
    grep -qF "player: connection status NetConnection.Connect.Failed error Connection failed host:127.0.0.1 port:$tunnel_port, SSL certificate problem: self-signed certificate" \
        "$work/probe.log" || fail "the failure does not name the certificate problem"
    grep -q "Connect.Success" "$work/probe.log" && fail "connected with an untrusted certificate"
    grep -q "TLS handshake failed" "$work/trusted.log" || fail "the server saw no refused handshake"
    grep -q "POST" "$work/trusted.log" && fail "a request went through an untrusted connection"
    sed 's/^/  untrusted: /' "$work/probe.log"
    # The same certificate trusted: the media go through the encrypted tunnel.
    timeout 60 "$probe" "$url" probe --timeout 5000 --cafile "$work/trusted.pem" \
        >"$work/probe.log" 2>&1
    rc=$?
    [ $rc -eq 0 ] || fail "the probe exited with $rc over a trusted certificate"
    for line in "player: connection status NetConnection.Connect.Success status" \
        "publisher: stream status NetStream.Publish.Start status" \
        "player: received all audio, payloads equal"; do
        grep -qF "$line" "$work/probe.log" || fail "missing: $line"
    done
    grep -q "^POST /open/1" "$work/trusted.log" || fail "no tunnel session over TLS"
    sed 's/^/  trusted: /' "$work/probe.log"
    # A trusted certificate for another host name.
    start_tls other localhost DNS:localhost
    timeout 60 "$probe" "rtmps://127.0.0.1:$tunnel_port/live" probe --timeout 5000 \
        --cafile "$work/other.pem" >"$work/probe.log" 2>&1
    [ $? -eq 1 ] || fail "the probe did not fail on a certificate for another host"
    grep -qF "player: connection status NetConnection.Connect.Failed error Connection failed host:127.0.0.1 port:$tunnel_port, SSL: no alternative certificate subject name matches target host name '127.0.0.1'" \
        "$work/probe.log" || fail "the failure does not name the host-name mismatch"
    sed 's/^/  other host: /' "$work/probe.log"
    echo "PASSED"
    exit 0
fi

if [ "$mode" = rtmpt ] || [ "$mode" = rtmpt-hang ]; then
    start_tunnel tunnel
    url="rtmpt://127.0.0.1:$tunnel_port/live"
    if [ "$mode" = rtmpt-hang ]; then
        timeout 60 "$probe" "$url" probe --timeout 2000 --hang >"$work/probe.log" 2>&1 &
        probe_pid=$!
        for _ in $(seq 1 100); do
            grep -q "player: connected" "$work/probe.log" && break
            sleep 0.1
        done
        grep -q "player: connected" "$work/probe.log" || fail "no connection through the tunnel"
        echo h >&"$tunnel_in"
        wait "$probe_pid"
        rc=$?
        [ $rc -eq 0 ] || fail "the probe exited with $rc"
        grep -qE "player: closed after [0-5] s" "$work/probe.log" ||
            fail "the connection did not end within the timeout"
        grep -qF "player: connection status NetConnection.Connect.Closed" "$work/probe.log" ||
            fail "no closed status"
        sed 's/^/  /' "$work/probe.log"
        echo "PASSED"
        exit 0
    fi
    timeout 60 "$probe" "$url" probe --timeout 5000 >"$work/probe.log" 2>&1
    rc=$?
    [ $rc -eq 0 ] || fail "the probe exited with $rc"
    for line in "player: connection status NetConnection.Connect.Success status" \
        "player: stream status NetStream.Play.Start status" \
        "publisher: stream status NetStream.Publish.Start status" \
        "player: first timestamps 0 26 last 1014" \
        "player: received all audio, payloads equal"; do
        grep -qF "$line" "$work/probe.log" || fail "missing: $line"
    done
    # Every session opens with /open/1, then counts its requests from 0 without a gap.
    python3 - "$work/tunnel.log" <<'PY' || fail "tunnel requests out of order"
import re, sys
seen, opened = {}, 0
for line in open(sys.argv[1]):
    method, path = line.split()
    assert method == "POST", line
    if path == "/open/1":
        opened += 1
        continue
    m = re.fullmatch(r"/(send|idle|close)/([^/]+)/(\d+)", path)
    assert m, path
    n = int(m.group(3))
    assert n == seen.get(m.group(2), -1) + 1, path
    seen[m.group(2)] = n
assert opened == 2 and len(seen) == 2, (opened, seen)
print("tunnel: %d sessions, %d requests" % (opened, sum(v + 1 for v in seen.values())))
PY
    sed 's/^/  /' "$work/probe.log"
    head -n 5 "$work/tunnel.log" | sed 's/^/  tunnel: /'
    echo "PASSED"
    exit 0
fi
if [ "$mode" = net ]; then
    timeout 60 "$probe" "rtmp://127.0.0.1:$rtmp_port/live" probe >"$work/probe.log" 2>&1
    rc=$?
    [ $rc -eq 0 ] || fail "the probe exited with $rc"
    for line in "player: connection status NetConnection.Connect.Success status" \
        "player: uri rtmp://127.0.0.1:$rtmp_port/live" \
        "player: stream status Success status StreamCreated" \
        "player: stream status NetStream.Play.Start status" \
        "publisher: stream status NetStream.Publish.Start status" \
        "player: first timestamps 0 26 last 1014" \
        "player: received all audio, payloads equal"; do
        grep -qF "$line" "$work/probe.log" || fail "missing: $line"
    done
    sed 's/^/  /' "$work/probe.log"
    echo "PASSED"
    exit 0
fi
timeout 30 "$probe" 127.0.0.1 "$rtmp_port" live probe >"$work/probe.log" 2>&1
rc=$?
[ $rc -eq 0 ] || fail "the probe exited with $rc"
grep -q "player: handshake done" "$work/probe.log" || fail "no handshake"
grep -q "player: server chunk size 4096" "$work/probe.log" || fail "the chunk size was not taken"
grep -q "publisher: _result 1 NetConnection.Connect.Success" "$work/probe.log" ||
    fail "the publisher did not connect"
grep -q "publisher: onStatus 0 NetStream.Publish.Start" "$work/probe.log" || fail "no publish"
grep -q "publisher: outgoing chunk size 1024" "$work/probe.log" ||
    fail "the audio did not raise the outgoing chunk size"
grep -q "player: received 60 of 60 audio messages, payloads equal" "$work/probe.log" ||
    fail "the player did not receive the audio unchanged"
sed 's/^/  /' "$work/probe.log"
echo "PASSED"
exit 0
