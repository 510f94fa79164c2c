#!/usr/bin/env bash
# Server benchmarks: the snapshot build time, then the load runs, with nginx
# on a loopback port as the yardstick when it is installed. Usage:
#   bench/server/run.sh [build-dir]   (configured with -DTOLVANE_BENCH=ON)
set -euo pipefail
build="${1:-build}"
shift || true
"$build/bench/server/server_bench" --benchmark_min_time=1 || true
args=()
tmp="$(mktemp -d)"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
if command -v nginx >/dev/null 2>&1; then
  port=18787
  mkdir -p "$tmp/www"
  cat > "$tmp/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
daemon on;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$port;
    root $tmp/www;
    location / { default_type "application/json; charset=utf-8"; add_header Cache-Control no-store; }
  }
}
CONF
  nginx -c "$tmp/nginx.conf" -p "$tmp"
  sleep 0.3
  nginx_pid="$(cat "$tmp/nginx.pid")"
  args+=(--nginx-port "$port" --nginx-root "$tmp/www")
fi
ulimit -n 8192 2>/dev/null || true
"$build/bench/server/server_load" "${args[@]}" "$@"
