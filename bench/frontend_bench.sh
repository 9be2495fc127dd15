#!/usr/bin/env bash
# Front-end load figures: requests per second for a small static file over HTTP and HTTPS with
# keep-alive, and TLS handshakes per second (a new connection per request), measured with wrk
# against mvserver and, as the reference in the same run, against nginx serving the same file
# with the same certificate and the same number of workers.
#   usage: frontend_bench.sh <path to mvserver> [seconds per figure]
set -euo pipefail

MVSERVER=${1:?path to mvserver}
SECONDS_PER_RUN=${2:-5}
WORKERS=4
CONNECTIONS=64
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "frontend_bench: $tool is missing (scripts/install-deps.sh)"; exit 1; }
done

DIR=$(mktemp -d)
chmod 755 "$DIR"
MV_PID=""
NGINX_PID=""
cleanup() {
  [[ -n "$MV_PID" ]] && kill "$MV_PID" 2>/dev/null && wait "$MV_PID" 2>/dev/null || true
  [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

mkdir -p "$DIR/www/content/assets" "$DIR/log" "$DIR/nginx"
head -c 1024 /dev/urandom | base64 -w 80 | head -c 1024 > "$DIR/www/content/assets/small.js"
chmod -R a+rX "$DIR/www"

MV_PORT=$(free_port)
cat > "$DIR/mvserver.conf" <<CONF
[Network]
Port = $MV_PORT
Address = 127.0.0.1
[Security]
Certs = $DIR/certs
[System]
Threads = $WORKERS
[User]
InstallPath = $DIR/www
LogFilePath = $DIR/log
LogLevel = 4
CONF
"$MVSERVER" /no-service "$DIR/mvserver.conf" >/dev/null 2>&1 &
MV_PID=$!
for _ in $(seq 1 600); do
  [[ -f "$DIR/certs/server.key" ]] && (exec 3<>/dev/tcp/127.0.0.1/$MV_PORT) 2>/dev/null && break
  sleep 0.1
done

HTTP_PORT=$(free_port)
HTTPS_PORT=$(free_port)
cat > "$DIR/nginx/nginx.conf" <<CONF
worker_processes $WORKERS;
pid $DIR/nginx/nginx.pid;
error_log $DIR/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $DIR/nginx/body;
  proxy_temp_path $DIR/nginx/proxy;
  fastcgi_temp_path $DIR/nginx/fastcgi;
  uwsgi_temp_path $DIR/nginx/uwsgi;
  scgi_temp_path $DIR/nginx/scgi;
  types { text/javascript js; }
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$HTTP_PORT;
    listen 127.0.0.1:$HTTPS_PORT ssl;
    ssl_certificate $DIR/nginx/server.crt;
    ssl_certificate_key $DIR/nginx/server.key;
    # nginx 1.22 offers TLS 1.2 at most unless told; mvserver offers 1.3, which costs more per
    # handshake. Both offer the same versions here, so that wrk negotiates the same protocol.
    ssl_protocols TLSv1.2 TLSv1.3;
    root $DIR/www/content;
    add_header Cache-Control "max-age=86400";
  }
}
CONF
cp "$DIR/certs/server.crt" "$DIR/certs/server.key" "$DIR/nginx/"
nginx -p "$DIR/nginx" -c "$DIR/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/$HTTPS_PORT) 2>/dev/null && break
  sleep 0.1
done

tls_summary() {  # port: the protocol, cipher, key exchange and signature a client gets
  echo | timeout 5 openssl s_client -connect "127.0.0.1:$1" -brief 2>&1 |
    awk -F': ' '/^Protocol version|^Ciphersuite|^Server Temp Key|^Signature type/ {printf "%s ", $2}'
}

rps() {  # url [extra wrk args...]
  local url=$1; shift
  wrk -t2 -c$CONNECTIONS -d${SECONDS_PER_RUN}s "$@" "$url" 2>&1 | awk '/Requests\/sec/ {print $2}'
}

declare -a NAMES MV NG
run() {  # name path-suffix scheme extra...
  local name=$1 scheme=$2; shift 2
  local mvport=$MV_PORT ngport=$HTTP_PORT
  [[ $scheme == https ]] && ngport=$HTTPS_PORT
  NAMES+=("$name")
  MV+=("$(rps "$scheme://127.0.0.1:$mvport/assets/small.js" "$@")")
  NG+=("$(rps "$scheme://127.0.0.1:$ngport/assets/small.js" "$@")")
}

run "HTTP keep-alive, 1 KiB file (req/s)" http
run "HTTPS keep-alive, 1 KiB file (req/s)" https
run "TLS handshakes, one request each (conn/s)" https -H "Connection: close"

echo
echo "Front end: wrk -t2 -c$CONNECTIONS -d${SECONDS_PER_RUN}s, $WORKERS I/O threads / nginx workers, $(nproc) cores"
printf "%-44s %14s %14s %8s\n" "figure" "mvserver" "nginx (ref)" "ratio"
for i in "${!NAMES[@]}"; do
  ratio=$(awk -v a="${MV[$i]:-0}" -v b="${NG[$i]:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  printf "%-44s %14s %14s %8s\n" "${NAMES[$i]}" "${MV[$i]:-n/a}" "${NG[$i]:-n/a}" "$ratio"
done
echo "TLS, mvserver: $(tls_summary "$MV_PORT")"
echo "TLS, nginx:    $(tls_summary "$HTTPS_PORT")"
echo "(ratio = mvserver / nginx; above 1 means faster than the reference)"
