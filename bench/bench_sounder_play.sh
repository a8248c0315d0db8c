#!/usr/bin/env bash
# sounder's play test beside rtmpdump, whole processes, on one stream served by nginx's RTMP
# module on loopback:
#   bench_sounder_play.sh SOUNDER [seconds of media, default 60] [runs, default 5]
# Each run plays the whole stream (sounder --play NAME 0 all; rtmpdump -r URL -o /dev/null);
# prints the median user+system CPU time of each per second of media and their ratio.
# rtmpdump asks for a 10-hour buffer, so nginx sends it the file at once; sounder keeps the
# server's default buffer and receives in real time. A third row runs rtmpdump with a 1 s
# buffer (-b 1000), paced like sounder.
set -eu
sounder=$1
seconds=${2:-60}
runs=${3:-5}
module=/usr/lib/nginx/modules/ngx_rtmp_module.so
for c in nginx ffmpeg rtmpdump python3; do
    command -v "$c" >/dev/null || { echo "bench_sounder_play: $c is not installed" >&2; exit 77; }
done
[ -f "$module" ] || { echo "bench_sounder_play: libnginx-mod-rtmp is not installed" >&2; exit 77; }

work=$(mktemp -d)
chmod 755 "$work"
cleanup() {
    [ -f "$work/nginx.pid" ] && kill -QUIT "$(cat "$work/nginx.pid")" 2>/dev/null
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT
. "$(cd "$(dirname "$0")" && pwd)/../tools/testpeers/test_ports.sh"
port=$(free_port)
mkdir -p "$work"/{logs,media,tmp}
cat >"$work/nginx.conf" <<CONF
load_module $module;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$port; chunk_size 4096;
    application vod { play $work/media; } } }
CONF
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=640x360:rate=25:duration=$seconds" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$seconds" -c:v libx264 \
    -preset veryfast -b:v 1000k -g 50 -pix_fmt yuv420p -c:a aac -b:a 128k -f flv \
    "$work/media/stream.flv"
nginx -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log"
for _ in $(seq 1 100); do
    (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done

# cpu COMMAND...: user+system seconds of one whole run (its exit code is not checked).
cpu() {
    /usr/bin/time -f "%U %S %e" -o "$work/time" "$@" >/dev/null 2>&1 || true
    awk '{ printf "%.3f %.1f\n", $1 + $2, $3 }' "$work/time"
}
median() {
    sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

: >"$work/sounder.runs"
: >"$work/rtmpdump.runs"
: >"$work/paced.runs"
for _ in $(seq 1 "$runs"); do
    cpu "$sounder" --host 127.0.0.1 --port "$port" --app vod --play stream 0 all --timeout 30 \
        >>"$work/sounder.runs"
    cpu rtmpdump -q -r "rtmp://127.0.0.1:$port/vod/stream" -o /dev/null >>"$work/rtmpdump.runs"
    cpu rtmpdump -q -b 1000 -r "rtmp://127.0.0.1:$port/vod/stream" -o /dev/null \
        >>"$work/paced.runs"
done
s=$(cut -d' ' -f1 "$work/sounder.runs" | median)
r=$(cut -d' ' -f1 "$work/rtmpdump.runs" | median)
sw=$(cut -d' ' -f2 "$work/sounder.runs" | median)
rw=$(cut -d' ' -f2 "$work/rtmpdump.runs" | median)
p=$(cut -d' ' -f1 "$work/paced.runs" | median)
pw=$(cut -d' ' -f2 "$work/paced.runs" | median)
awk -v s="$s" -v r="$r" -v sw="$sw" -v rw="$rw" -v p="$p" -v pw="$pw" -v n="$seconds" \
    -v runs="$runs" 'BEGIN {
    printf "media: %d s, %d runs each, medians\n", n, runs
    printf "sounder:  %.3f s CPU (%.2f ms per s of media), %.1f s wall\n", s, 1000 * s / n, sw
    printf "rtmpdump: %.3f s CPU (%.2f ms per s of media), %.1f s wall\n", r, 1000 * r / n, rw
    printf "rtmpdump -b 1000: %.3f s CPU (%.2f ms per s of media), %.1f s wall\n", p, 1000 * p / n, pw
    if (r > 0) printf "sounder / rtmpdump CPU: %.2f\n", s / r
    if (p > 0) printf "sounder / rtmpdump -b 1000 CPU: %.2f\n", s / p
}'
