#!/usr/bin/env bash
# Interoperability of the RTMP chunk streams with outside clients, on a loopback port:
#   rtmp_interop_test.sh SERVER CASE
# CASE: rtmpdump | rtmpdump-strict-echo | rtmpe-v6-scheme1 | rtmpe-v6-scheme2 | rtmpe-v8 |
#       rtmpe-strict | python-call | ffmpeg-publish | ffmpeg-play-strict |
#       undecodable-command
# Exit 0 passed, 1 failed, 77 skipped (the outside program is missing).
set -u
server=$1
case_name=$2
limit=30

skip() {
    echo "SKIPPED: $1"
    exit 77
}
fail() {
    echo "FAILED: $1"
    [ -f "$work/server.log" ] && sed 's/^/  server: /' "$work/server.log"
    [ -f "$work/peer.log" ] && tail -n 40 "$work/peer.log" | sed 's/^/  peer: /'
    exit 1
}

need() {
    command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed"
}

work=$(mktemp -d)
server_pid=""
cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# start_server [server options...]: starts the endpoint and sets $port.
start_server() {
    "$server" --port-file "$work/port" --log "$work/server.log" --timeout "$limit" "$@" \
        >/dev/null 2>>"$work/server.log" &
    server_pid=$!
    for _ in $(seq 1 600); do
        [ -s "$work/port" ] && break
        kill -0 "$server_pid" 2>/dev/null || fail "the endpoint did not start"
        sleep 0.05
    done
    [ -s "$work/port" ] || fail "the endpoint did not report its port"
    port=$(cat "$work/port")
}

# wait_server: waits for the endpoint to end (it serves one connection).
wait_server() {
    for _ in $(seq 1 100); do
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    wait "$server_pid" 2>/dev/null
    server_pid=""
}

expect_log() {
    grep -q -- "$1" "$work/server.log" || fail "the endpoint did not log '$1'"
}

rtmpdump_case() {
    local scheme=$1
    shift
    need rtmpdump
    start_server "$@"
    timeout 20 rtmpdump -r "$scheme://127.0.0.1:$port/app" -y test -C S:user -C S:pass -V \
        --stop 1 -o "$work/out.flv" >"$work/peer.log" 2>&1
    local rc=$?
    wait_server
    [ $rc -eq 0 ] || fail "rtmpdump exited with $rc"
    expect_log "connect app=app args=user,pass"
    expect_log "play test"
    if grep -q "encryption dropped" "$work/server.log"; then fail "encryption was dropped"; fi
    [ -s "$work/out.flv" ] || fail "rtmpdump wrote no media"
}

make_test_flv() {
    need ffmpeg
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=2.5 \
        -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2.3 -c:v libx264 \
        -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv "$work/test.flv" \
        >"$work/peer.log" 2>&1 || skip "ffmpeg cannot make the H.264/AAC test file"
}

# compare_media SOURCE COPY: the audio and video tags of both FLV files carry the same
# payload bytes in the same order.
compare_media() {
    local py
    py=$(command -v python3 || echo /usr/bin/python3)
    [ -x "$py" ] || skip "python3 is not installed"
    "$py" - "$1" "$2" >>"$work/peer.log" 2>&1 <<'EOF' ||
import sys
def tags(path):
    d = open(path, "rb").read()
    assert d[:3] == b"FLV", path
    pos = int.from_bytes(d[5:9], "big") + 4
    out = []
    while pos + 11 <= len(d):
        t = d[pos] & 0x1f
        n = int.from_bytes(d[pos + 1:pos + 4], "big")
        if pos + 11 + n + 4 > len(d):
            break
        out.append((t, d[pos + 11:pos + 11 + n]))
        pos += 11 + n + 4
    return out
source = [p for p in tags(sys.argv[1]) if p[0] in (8, 9)]
received = [p for p in tags(sys.argv[2]) if p[0] in (8, 9)]
for t in (8, 9):
    a = [p for k, p in source if k == t]
    b = [p for k, p in received if k == t]
    print("type", t, "source", len(a), "received", len(b), "equal", a == b)
    if not a or a != b:
        sys.exit(1)
EOF
        fail "the audio and video payloads differ from the source file's tags"
}

case "$case_name" in
rtmpdump)
    rtmpdump_case rtmp
    ;;
rtmpdump-strict-echo)
    # Plain rtmpdump answers S1 with an echo, which the strict endpoint refuses: the
    # connection ends at its first application message.
    need rtmpdump
    start_server --strict
    timeout 20 rtmpdump -r "rtmp://127.0.0.1:$port/app" -y test -V --stop 1 -o /dev/null \
        >"$work/peer.log" 2>&1
    rc=$?
    wait_server
    [ $rc -ne 0 ] || fail "rtmpdump succeeded against the strict endpoint"
    expect_log "encryption dropped"
    expect_log "input broken"
    if grep -q "connect app" "$work/server.log"; then fail "the connect was accepted"; fi
    ;;
rtmpe-v6-scheme1)
    rtmpdump_case rtmpe --flags 0x02
    expect_log "connection done: .*encrypted=1 dropped=0"
    grep -q "server answered 8" "$work/peer.log" && fail "version 8 without the upgrade flag"
    ;;
rtmpe-v6-scheme2)
    rtmpdump_case rtmpe --flags 0x04
    expect_log "connection done: .*encrypted=1 dropped=0"
    ;;
rtmpe-v8)
    rtmpdump_case rtmpe --flags 0x0C
    expect_log "connection done: .*encrypted=1 dropped=0"
    grep -q "server answered 8" "$work/peer.log" || fail "no version-8 answer"
    ;;
rtmpe-strict)
    rtmpdump_case rtmpe --flags 0x04 --strict
    expect_log "connection done: .*encrypted=1 dropped=0"
    ;;
python-call)
    [ -x /usr/bin/python3 ] || skip "/usr/bin/python3 is not installed"
    /usr/bin/python3 -c 'import librtmp' 2>/dev/null || skip "python3-librtmp is not installed"
    start_server
    timeout 20 /usr/bin/python3 - "$port" >"$work/peer.log" 2>&1 <<'EOF'
import sys, librtmp
c = librtmp.RTMP("rtmp://127.0.0.1:%s/admin" % sys.argv[1], connect_data=["USER", "PASSWORD"],
                 timeout=5)
c.connect()
r = c.call("getServerStats").result(timeout=3)
print("result:", r)
c.close()
sys.exit(0 if r.get("name") == "getServerStats" and r.get("answer") == 42 else 1)
EOF
    rc=$?
    wait_server
    [ $rc -eq 0 ] || fail "the python client exited with $rc"
    expect_log "connect app=admin args=USER,PASSWORD"
    expect_log "call getServerStats"
    ;;
ffmpeg-publish)
    make_test_flv
    start_server --record "$work/received.flv"
    timeout 20 ffmpeg -hide_banner -loglevel error -re -i "$work/test.flv" -c copy -f flv \
        "rtmp://127.0.0.1:$port/app/stream" >>"$work/peer.log" 2>&1
    rc=$?
    wait_server
    [ $rc -eq 0 ] || fail "ffmpeg exited with $rc"
    expect_log "publish stream"
    compare_media "$work/test.flv" "$work/received.flv"
    ;;
ffmpeg-play-strict)
    # ffmpeg as a player answers S1 with a digest, which the strict endpoint requires.
    make_test_flv
    start_server --play "$work/test.flv" --strict
    timeout 20 ffmpeg -hide_banner -loglevel error -i "rtmp://127.0.0.1:$port/app/test" \
        -c copy -f flv "$work/played.flv" >>"$work/peer.log" 2>&1
    rc=$?
    wait_server
    [ $rc -eq 0 ] || fail "ffmpeg exited with $rc"
    expect_log "play test"
    compare_media "$work/test.flv" "$work/played.flv"
    ;;
undecodable-command)
    # A connect whose first argument has an unknown AMF0 marker drops only its own
    # connection: the endpoint stays up and answers a valid connect on the next one.
    [ -x /usr/bin/python3 ] || skip "/usr/bin/python3 is not installed"
    start_server --connections 2
    timeout 20 /usr/bin/python3 - "$port" >"$work/peer.log" 2>&1 <<'EOF'
import os, socket, struct, sys

def connection():
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
    s.sendall(b"\x03" + bytes(8) + os.urandom(1528))
    answer = b""
    while len(answer) < 1 + 2 * 1536:
        more = s.recv(65536)
        if not more:
            sys.exit("closed during the handshake")
        answer += more
    s.sendall(answer[1:1537])  # C2 echoes S1
    return s

def command(s, payload):
    # One fmt-0 chunk on chunk stream 3: an AMF0 command (type 20) on message stream 0.
    s.sendall(b"\x03\x00\x00\x00" + len(payload).to_bytes(3, "big") + b"\x14" + bytes(4) +
              payload)

def amf_string(text):
    return b"\x02" + len(text).to_bytes(2, "big") + text.encode()

bad = amf_string("connect") + b"\x13\x00"
assert len(bad) == 12
s = connection()
command(s, bad)
try:
    while s.recv(65536):
        pass
except ConnectionResetError:
    pass
s.close()
print("first connection closed")

s = connection()
command(s, amf_string("connect") + b"\x00" + struct.pack(">d", 1) + b"\x03\x00\x03app" +
        amf_string("app") + b"\x00\x00\x09")
received = b""
while b"NetConnection.Connect.Success" not in received:
    more = s.recv(65536)
    if not more:
        sys.exit("closed before the connect result")
    received += more
s.close()
print("second connection connected")
EOF
    rc=$?
    for _ in $(seq 1 100); do
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    wait "$server_pid"
    server_rc=$?
    server_pid=""
    [ $rc -eq 0 ] || fail "the client exited with $rc"
    [ $server_rc -eq 0 ] || fail "the endpoint exited with $server_rc"
    expect_log "undecodable message 0xc0000405: connection dropped"
    expect_log "accepted connection 2"
    expect_log "connect app=app"
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
echo "PASSED: $case_name"
exit 0
