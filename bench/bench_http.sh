#!/usr/bin/env bash
# The HTTP administration API under load, beside nginx in the same run:
#   bench_http.sh ZYMADMIN CONFDIR [seconds]
# wrk -t2 -c16 on /admin/getAdminContext (a locally answered command: a parse, a cached
# login check and a small XML document) and on a small static file served by nginx on
# another loopback port; prints both request rates and their ratio.
set -eu
program=$1
confsrc=$2
seconds=${3:-10}
for c in wrk nginx curl python3; do
    command -v "$c" >/dev/null || { echo "bench_http: $c is not installed" >&2; exit 77; }
done

stop_nginx() {
    [ -f "$work/nginx/nginx.pid" ] && kill -QUIT "$(cat "$work/nginx/nginx.pid")" 2>/dev/null
    true
}
svc_before_stop=stop_nginx
. "$(cd "$(dirname "$0")" && pwd)/../admin/host/service_test_lib.sh"

# ZymAdmin on a copy of the configuration, password "pw".
prepare_conf
launch_service 200
url="http://127.0.0.1:$port/admin/getAdminContext?auser=admin&apswd=pw"
curl -sf "$url" >"$work/answer.xml" || { echo "bench_http: ZymAdmin does not answer" >&2; exit 1; }

# nginx with one worker serving a file of the same size as the answer.
nport=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/tmp" "$work/nginx/www"
cp "$work/answer.xml" "$work/nginx/www/answer.xml"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp;
    fastcgi_temp_path $work/nginx/tmp; uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
    server { listen 127.0.0.1:$nport; root $work/nginx/www; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log"
for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:$nport/answer.xml" >/dev/null && break
    sleep 0.05
done

rate() { # wrk's requests per second for URL
    wrk -t2 -c16 -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
ours=$(rate "$url")
theirs=$(rate "http://127.0.0.1:$nport/answer.xml")
echo "ZymAdmin /admin/getAdminContext: $ours requests/s"
echo "nginx static file ($(stat -c %s "$work/answer.xml") bytes): $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio ZymAdmin/nginx: %.2f\n", a / b }'
