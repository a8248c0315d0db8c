#!/usr/bin/env bash
# sounder against nginx's RTMP module on loopback ports:
#   sounder_interop_test.sh SOUNDER CASE [RTMP_TEST_SERVER | ZYMADMIN CONFDIR FAKE_SERVER ADMIN_CLIENT]
# CASE: connect | play | play-range | missing-stream | closed-port | timeout | publish |
#       publish-append | publish-mp4 | publish-whole | allapps-peer | allapps-empty | allapps-admin | allapps-admin-missing |
#       allapps-admin-closed-port | allapps-admin-password | allapps-admin-unreachable |
#       allapps-admin-parallel
# allapps-peer asks our RTMP test server (scripted getActiveInstances answer) for the list;
# the allapps-admin cases ask ZymAdmin with one stand-in server process per application.
# Media tests run against nginx.
# Exit 0 passed, 1 failed, 77 skipped (a package cannot be installed, or ZymAdmin does not
# answer getActiveInstances yet).
set -u
sounder=$1
case_name=$2
shift 2
module=/usr/lib/nginx/modules/ngx_rtmp_module.so
here=$(cd "$(dirname "$0")" && pwd)

pids=()
nginx_pid=""
stop_helpers() {
    for p in "${pids[@]}"; do
        kill -TERM "$p" 2>/dev/null
    done
    for p in "${pids[@]}"; do
        wait "$p" 2>/dev/null
    done
    if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
        kill -QUIT "$nginx_pid" 2>/dev/null
        for _ in $(seq 1 50); do
            kill -0 "$nginx_pid" 2>/dev/null || break
            sleep 0.1
        done
    fi
    if [ -n "${KEEP_WORK:-}" ]; then
        cp -r "$work" "$work.kept" && echo "kept $work.kept"
    fi
}
# ZymAdmin, its configuration and the work folder come from the service tests' helpers;
# nginx and the helper processes stop first.
svc_before_stop=stop_helpers
svc_env=(ZYM_SHM_NAMESPACE="sounder$$")
. "$here/../../admin/host/service_test_lib.sh"

fail() {
    echo "FAILED: $1"
    [ -f "$work/sounder.out" ] && sed 's/^/  sounder: /' "$work/sounder.out"
    [ -f "$work/response.log" ] && sed 's/^/  log: /' "$work/response.log"
    [ -f "$work/peer.log" ] && tail -n 30 "$work/peer.log" | sed 's/^/  peer: /'
    [ -f "$work/err" ] && tail -n 30 "$work/err" | sed 's/^/  service: /'
    [ -f "$work/logs/error.log" ] && grep -v "\[debug\]" "$work/logs/error.log" | tail -n 30 |
        sed 's/^/  nginx: /'
    exit 1
}

# need COMMAND PACKAGE...: installs the packages when the command is missing.
need() {
    local command=$1
    shift
    command -v "$command" >/dev/null 2>&1 && return
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" \
        >/dev/null 2>&1 || true
    command -v "$command" >/dev/null 2>&1 || skip "$command is not installed and cannot be installed"
}

start_nginx() {
    need nginx nginx libnginx-mod-rtmp
    if [ ! -f "$module" ]; then
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
            libnginx-mod-rtmp >/dev/null 2>&1
        [ -f "$module" ] || skip "libnginx-mod-rtmp is not installed and cannot be installed"
    fi
    rtmp_port=$(free_port) || fail "no free port"
    http_port=$(free_port) || fail "no free port"
    mkdir -p "$work"/{logs,rec,tmp}
    # nginx's worker runs as another user: it reads and records below the folder.
    chmod 755 "$work"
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
    application rec  { live on; record all; record_path $work/rec; record_unique off;
                       record_notify on; record_max_frames 60; play $work/rec; }
    application rec2 { live on; record all; record_path $work/rec2; record_unique off;
                       record_notify on; record_max_frames 60; play $work/rec2; }
    application vod  { play $work/rec; }
    application plain { live on; record all; record_path $work/plain; record_unique off;
                        record_notify on; play $work/plain; }
    application appended { live on; record all; record_path $work/appended; record_unique off;
                           record_append on; record_notify on; play $work/appended; }
    application noplay { live on; record all; record_path $work/noplay; record_unique off;
                         record_notify on; record_max_frames 60; play $work/empty; }
} }
http {
    access_log $work/logs/access.log;
    client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
    uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
    server { listen 127.0.0.1:$http_port; location /stat { rtmp_stat all; } }
}
CONF
    mkdir -p "$work"/{rec2,plain,appended,noplay,empty}
    chmod 777 "$work"/{rec2,plain,appended,noplay,empty}
    nginx -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" >"$work/nginx.out" 2>&1 ||
        fail "nginx did not start: $(cat "$work/nginx.out")"
    for _ in $(seq 1 300); do
        [ -s "$work/nginx.pid" ] && break
        sleep 0.1
    done
    nginx_pid=$(cat "$work/nginx.pid" 2>/dev/null)
    [ -n "$nginx_pid" ] || fail "nginx wrote no pid file"
}

# make_media NAME SECONDS: an FLV of H.264 with one key frame and AAC, without the closing
# end-of-sequence tag (published after a recording closed, it would reopen and empty it).
make_media() {
    need ffmpeg ffmpeg
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=320x240:rate=25:duration=$2" \
        -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$(awk "BEGIN { print $2 - 0.1 }")" \
        -c:v libx264 -preset veryfast -g 1000 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv \
        "$work/full.flv" || fail "ffmpeg could not make the media"
    /usr/bin/python3 - "$work/full.flv" "$1" <<'PY' || fail "could not strip the media"
import sys
d = open(sys.argv[1], "rb").read()
out, p = bytearray(d[:13]), 13
while p + 11 <= len(d):
    n = int.from_bytes(d[p + 1:p + 4], "big")
    tag = d[p:p + 15 + n]
    p += 15 + n
    if len(tag) < 15 + n:
        break
    if tag[0] == 9 and tag[11] & 0x0F == 7 and tag[12] == 2:
        continue  # AVC end of sequence
    out += tag
open(sys.argv[2], "wb").write(out)
PY
}

# run_sounder EXPECTED_EXIT ARGS...: runs sounder with a response log.
run_sounder() {
    local expected=$1
    shift
    timeout 120 "$sounder" --host 127.0.0.1 --logfile "$work/response.log" "$@" \
        >"$work/sounder.out" 2>&1
    local rc=$?
    [ "$rc" -eq "$expected" ] || fail "sounder exited with $rc, not $expected"
}

has_line() {
    grep -qF -- "$1" "$work/response.log" || fail "the response log lacks: $1"
}

final_line() {
    tail -n 1 "$work/response.log" | grep -qE "^[0-9]{4}-[0-9]{2}-[0-9]{2}     [0-9:]{8}     $1\$" ||
        fail "the last line is not: $1"
}

# app_line APP OUTCOME: the application's one outcome line.
app_line() {
    [ "$(grep -c "     Application $1 "$'\t' "$work/response.log")" -eq 1 ] ||
        fail "not one outcome line for $1"
    grep -qE "     Application $1( "$'\t'")+ $2\$" "$work/response.log" ||
        fail "the outcome of $1 is not: $2"
}

# packets FILE: the packet counts of the file's streams, "codec,count" a line.
packets() {
    ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 "$1"
}

# start_admin APP...: ZymAdmin on free ports ($admin_port) with one stand-in server process
# per application, each reporting its application as an active instance.
start_admin() {
    prepare_conf
    admin_port=$port
    launch_service
    local n=0
    for app in "$@"; do
        n=$((n + 1))
        "$fake" --port "$ipc_port" --scope "_defaultRoot_:_defaultVHost_:$app:_definst_:" \
            --no-stdin --timeout 90 \
            --on "getActiveInstances reply code=NetConnection.Call.Success data=[\"$app\"]" \
            >"$work/fake$n.out" 2>&1 &
        pids+=($!)
    done
    for i in $(seq 1 $n); do
        for _ in $(seq 1 600); do
            grep -q '"ready"' "$work/fake$i.out" 2>/dev/null && break
            sleep 0.05
        done
        grep -q '"ready"' "$work/fake$i.out" || fail "server process $i did not connect"
    done
    # ZymAdmin must know the command; until it does, the case is skipped.
    "$admin_client" --port "$admin_port" --user admin --password pw --timeout 5000 \
        --step "call getActiveInstances admin pw" >"$work/probe.out" 2>&1
    grep '"txn":2' "$work/probe.out" | grep -q '"code":"NetConnection.Call.Success"' ||
        skip "ZymAdmin does not answer getActiveInstances yet: $(grep '"txn":2' "$work/probe.out" |
            grep -o '"description":"[^"]*"' | head -n 1)"
}

# The all-applications run: every application the service lists gets the publish test.
allapps() {
    run_sounder "$1" --allapps --port "$2" --ahostport "$admin_port" --auser admin \
        --apswd "${apswd:-pw}" --publish check --stagger 0 "${@:3}"
}

case "${case_name}" in
allapps-admin*)
    program=$1
    confsrc=$2
    fake=$3
    admin_client=$4
    ;;
esac

case "$case_name" in
connect)
    start_nginx
    run_sounder 0 --port "$rtmp_port" --app live --query "a=1"
    has_line "Connect "$'\t \t \t \t '"rtmp://127.0.0.1:$rtmp_port/live?a=1"
    has_line "NetConnection.Connect.Success "$'\t '
    final_line "Program complete successful "$'\t -'
    ;;
play)
    start_nginx
    make_media "$work/rec/clip.flv" 3
    run_sounder 0 --port "$rtmp_port" --app vod --play clip 0 all
    has_line "NetStream.Play.Start "$'\t \t '
    has_line "NetStream.Play.Stop "$'\t \t '
    final_line "Program complete successful "$'\t -'
    ;;
play-range)
    # nginx plays a recording whole whatever the start and duration; its log shows what
    # the play asked for.
    start_nginx
    make_media "$work/rec/clip.flv" 3
    run_sounder 0 --port "$rtmp_port" --app vod --play clip 1 2
    has_line "NetStream.Play.Start "$'\t \t '
    final_line "Program complete successful "$'\t -'
    grep -q "play: name='clip' args='' start=1000 duration=2000 " "$work/logs/error.log" ||
        fail "the play did not ask for 1000 ms from 1000 ms"
    ;;
missing-stream)
    start_nginx
    run_sounder 251 --port "$rtmp_port" --app vod --play nosuchstream
    has_line "NetStream.Play.StreamNotFound"
    final_line "Play fail "$'\t \t \t \t -'
    ;;
closed-port)
    # A reserved port that nothing listens on.
    closed=$(free_port) || fail "no free port"
    run_sounder 253 --port "$closed" --app live
    has_line "NetConnection.Connect.Failed"
    final_line "Connection fail "$'\t \t \t -'
    ;;
timeout)
    # A live stream that nobody publishes never starts: the play test hears nothing more.
    start_nginx
    run_sounder 252 --port "$rtmp_port" --app live --play nobody live --timeout 2
    has_line "Success "$'\t \t \t \t '"StreamCreated"
    final_line "Timeout "$'\t \t \t \t -'
    ;;
publish)
    # A plain recording application: nginx takes the unpublish for a new publish and never
    # ends the recording itself, so sounder closes the stream and plays the recording.
    start_nginx
    need ffprobe ffmpeg
    make_media "$work/source.flv" 3
    run_sounder 0 --port "$rtmp_port" --app plain --publish recorded --pubfile "$work/source.flv"
    for code in NetStream.Publish.Start NetStream.Record.Start NetStream.Record.Stop \
        NetStream.Play.Start NetStream.Play.Stop; do
        has_line "$code "
    done
    final_line "Program complete successful "$'\t -'
    grep -q "closeStream" "$work/logs/error.log" || fail "the stream was not closed"
    grep -q "play: name='recorded' args='' start=0 duration=-1 " "$work/logs/error.log" ||
        fail "the recording was not played back"
    [ -s "$work/plain/recorded.flv" ] || fail "nothing was recorded"
    source_codecs=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/source.flv" | sort)
    recorded=$(packets "$work/plain/recorded.flv")
    [ "$(echo "$recorded" | cut -d, -f1 | sort)" = "$source_codecs" ] ||
        fail "the recording's codecs ($recorded) differ from the source's ($source_codecs)"
    echo "  recording: $(echo "$recorded" | tr '\n' ' ')"
    # A missing file ends with -2 once the server confirmed the publish.
    run_sounder 254 --port "$rtmp_port" --app rec --publish other --pubfile "$work/none.flv"
    final_line "File not found "$'\t \t \t -'
    ;;
publish-append)
    # An application that appends: the second publish adds to the first recording.
    start_nginx
    need ffprobe ffmpeg
    make_media "$work/source.flv" 3
    run_sounder 0 --port "$rtmp_port" --app appended --publish added all append \
        --pubfile "$work/source.flv"
    final_line "Program complete successful "$'\t -'
    once=$(packets "$work/appended/added.flv")
    run_sounder 0 --port "$rtmp_port" --app appended --publish added all append \
        --pubfile "$work/source.flv"
    final_line "Program complete successful "$'\t -'
    has_line "NetStream.Play.Stop "
    [ "$(grep -c "publish: name='added' args='' type=append " "$work/logs/error.log")" -eq 2 ] ||
        fail "the publishes were not of the type append"
    twice=$(packets "$work/appended/added.flv")
    expected=$(echo "$once" | awk -F, '{ print $1 "," 2 * $2 }')
    [ "$twice" = "$expected" ] || fail "after two publishes: $twice, not $expected"
    echo "  recording: $(echo "$once" | tr '\n' ' ')then $(echo "$twice" | tr '\n' ' ')"
    ;;
publish-mp4)
    # An MP4 file read as FLV tags: its first "tag" lies days past the start, so nothing is
    # sent and the run ends as a timeout, soon after the timeout has passed.
    start_nginx
    need ffprobe ffmpeg
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=10 \
        -f lavfi -i sine=frequency=440:sample_rate=44100:duration=9.5 -c:v libx264 \
        -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k -movflags +faststart \
        "$work/clip.mp4" || fail "ffmpeg could not make the MP4 file"
    started=$(date +%s%N)
    run_sounder 252 --port "$rtmp_port" --app plain --publish fromfile --pubfile "$work/clip.mp4" \
        --timeout 3
    took=$((($(date +%s%N) - started) / 1000000))
    echo "  ended after $took ms"
    [ "$took" -le 9000 ] || fail "the run took $took ms with a timeout of 3 s"
    has_line "NetStream.Publish.Start "
    final_line "Timeout "$'\t \t \t \t -'
    grep -q "clip.mp4: a tag stamped [0-9]* ms lies more than the timeout" "$work/sounder.out" ||
        fail "the console does not say why the publishing stopped"
    [ -z "$(packets "$work/plain/fromfile.flv" 2>/dev/null)" ] || fail "media were recorded"
    ;;
publish-whole)
    # A file longer than the timeout, with ordinary gaps: paced, and sent whole.
    start_nginx
    need ffprobe ffmpeg
    make_media "$work/source.flv" 8
    started=$(date +%s%N)
    run_sounder 0 --port "$rtmp_port" --app plain --publish whole --pubfile "$work/source.flv" \
        --timeout 4
    took=$((($(date +%s%N) - started) / 1000000))
    echo "  ended after $took ms"
    [ "$took" -ge 8000 ] || fail "the file was not paced: the run took $took ms"
    final_line "Program complete successful "$'\t -'
    source_packets=$(packets "$work/source.flv")
    recorded=$(packets "$work/plain/whole.flv")
    [ "$recorded" = "$source_packets" ] ||
        fail "recorded $(echo "$recorded" | tr '\n' ' '), not $(echo "$source_packets" | tr '\n' ' ')"
    echo "  recording: $(echo "$recorded" | tr '\n' ' ')"
    ;;
allapps-peer)
    server=$1
    start_nginx
    answer='getActiveInstances level=status code=NetConnection.Call.Success data={"0":"rec","1":"rec2","x":"vod"}'
    "$server" --port-file "$work/peer.port" --concurrent --connections 1 --timeout 60 --json \
        --answer "$answer" --log "$work/peer.log" >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 1 300); do
        [ -s "$work/peer.port" ] && break
        sleep 0.1
    done
    admin_port=$(cat "$work/peer.port" 2>/dev/null)
    [ -n "$admin_port" ] || fail "the test server did not start"
    run_sounder 0 --allapps --port "$rtmp_port" --ahostport "$admin_port" --auser admin \
        --apswd Zq7secret --publish check --stagger 0
    grep -q "connect app=admin args=admin,Zq7secret" "$work/peer.log" ||
        fail "the administration connect lacked the user and password"
    grep -q "call getActiveInstances" "$work/peer.log" || fail "no getActiveInstances call"
    grep -q '"getActiveInstances".*"admin","Zq7secret"' "$work/peer.log" ||
        fail "getActiveInstances lacked the user and password"
    if grep -q "Zq7secret" "$work/response.log" "$work/sounder.out"; then
        fail "the password reached the log or the console"
    fi
    for app in rec rec2; do
        has_line "Connect "$'\t \t \t \t '"rtmp://127.0.0.1:$rtmp_port/$app"
        [ -s "$work/$app/check.flv" ] || fail "nothing was recorded in $app"
        app_line "$app" Passed
    done
    grep -qF "rtmp://127.0.0.1:$rtmp_port/vod" "$work/response.log" &&
        fail "an application under a name that is not all digits was tested"
    [ "$(grep -c "NetStream.Record.Stop" "$work/response.log")" -eq 2 ] || fail "not two recordings"
    final_line "Program complete successful "$'\t -'
    ;;
allapps-empty)
    # The test server's answer has no all-digit names: nothing to test, 0 without a result line.
    server=$1
    "$server" --port-file "$work/peer.port" --connections 1 --timeout 60 --log "$work/peer.log" \
        >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 1 300); do
        [ -s "$work/peer.port" ] && break
        sleep 0.1
    done
    admin_port=$(cat "$work/peer.port" 2>/dev/null)
    [ -n "$admin_port" ] || fail "the test server did not start"
    run_sounder 0 --allapps --ahostport "$admin_port" --auser admin --apswd pw --publish check
    grep -q "call getActiveInstances" "$work/peer.log" || fail "no getActiveInstances call"
    grep -q "Program complete successful" "$work/response.log" && fail "a result line was written"
    grep -q "Connect "$'\t' "$work/response.log" && fail "an application was tested"
    ;;
allapps-admin)
    start_nginx
    start_admin rec rec2
    allapps 0 "$rtmp_port"
    for app in rec rec2; do
        has_line "Connect "$'\t \t \t \t '"rtmp://127.0.0.1:$rtmp_port/$app"
        [ -s "$work/$app/check.flv" ] || fail "nothing was recorded in $app"
        app_line "$app" Passed
    done
    final_line "Program complete successful "$'\t -'
    ;;
allapps-admin-missing)
    # noplay records but plays from an empty folder: its play-back finds no stream.
    start_nginx
    start_admin rec noplay
    allapps 251 "$rtmp_port"
    app_line rec Passed
    app_line noplay "Play fail"
    has_line "NetStream.Play.StreamNotFound"
    final_line "Play fail "$'\t \t \t \t -'
    ;;
allapps-admin-closed-port)
    # Nothing listens on the RTMP port: every application fails to connect.
    start_admin rec rec2
    closed=$(free_port) || fail "no free port"
    allapps 253 "$closed"
    for app in rec rec2; do
        app_line "$app" "Connection fail"
    done
    [ "$(grep -c "NetConnection.Connect.Failed" "$work/response.log")" -eq 4 ] ||
        fail "not two failed connections, each logged twice"
    final_line "Connection fail "$'\t \t \t -'
    ;;
allapps-admin-password)
    # The service refuses the login: -3 with its words on the console and in the log.
    start_admin rec
    apswd=Zq7wrong allapps 253 1
    grep -q "the administration service at 127.0.0.1:$admin_port failed: NetConnection.Connect.Rejected: Administrator login failed" \
        "$work/sounder.out" || fail "the console does not say that the login failed"
    has_line "NetConnection.Connect.Rejected "$'\t '"Administrator login failed"
    grep -q "     Connect "$'\t' "$work/response.log" && fail "an application was tested"
    grep -q "Zq7wrong" "$work/response.log" "$work/sounder.out" &&
        fail "the password reached the log or the console"
    final_line "Connection fail "$'\t \t \t -'
    ;;
allapps-admin-unreachable)
    # Nothing listens on the administration port.
    admin_port=$(free_port) || fail "no free port"
    allapps 253 1
    grep -q "the administration service at 127.0.0.1:$admin_port failed: NetConnection.Connect.Failed: Connection failed" \
        "$work/sounder.out" || fail "the console does not name the connection failure"
    has_line "NetConnection.Connect.Failed "$'\t '"Connection failed"
    final_line "Connection fail "$'\t \t \t -'
    ;;
allapps-admin-parallel)
    # Two tests at a time over three applications: every one is reported, and the run's
    # result is the failing one's.
    start_nginx
    start_admin rec rec2 noplay
    allapps 251 "$rtmp_port" --parallel 2
    app_line rec Passed
    app_line rec2 Passed
    app_line noplay "Play fail"
    final_line "Play fail "$'\t \t \t \t -'
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
sed 's/^/  /' "$work/response.log"
echo "PASSED: $case_name"
exit 0
