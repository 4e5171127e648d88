#!/usr/bin/env bash
# The HTTP server beside nginx, in one run: wrk -t4 -c64 -d20s (identity
# encoding) against a constant 1 KiB HTML page through every layer of
# `serve` (bench/http_server_bench.cpp, four socket threads) and against
# nginx serving a 1 KiB file with four workers. Prints each side's
# requests per second and p99 latency, then the ratios.
# Targets: at least 0.7x nginx's requests per second, p99 at most 2x.
#
#   bench/http_bench.sh [path/to/http_server_bench] [seconds]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
server="${1:-$here/../build/bench/http_server_bench}"
seconds="${2:-20}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || { echo "nginx is not installed (scripts/install-deps.sh)" >&2; exit 1; }
[ -x "$server" ] || { echo "build the server first: ninja -C build http_server_bench (-DSKAV_BUILD_BENCH=ON)" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx: four workers, a 1 KiB file.
mkdir -p "$work/www" "$work/nginx"
head -c 1024 /dev/zero | tr '\0' 'a' > "$work/www/bench.html"
# The workers may run as another user (nobody, when started by root).
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/bench.html"
nginx_port="$(free_port)"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type text/html;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

"$server" > "$work/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
skav_port="$(cat "$work/port")"
sleep 0.5

for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/bench.html" -o /dev/null && break; sleep 0.1; done
curl -sf "http://127.0.0.1:$nginx_port/bench.html" -o /dev/null || { echo "nginx does not answer" >&2; cat "$work/nginx/error.log" >&2 2>/dev/null; exit 1; }
curl -sf "http://127.0.0.1:$skav_port/bench.html" -o /dev/null || { echo "the bench server does not answer" >&2; exit 1; }

run() {  # name url -> "requests/s p99-ms"
  local out
  out="$(wrk -t4 -c64 -d"${seconds}s" --latency "$2")"
  echo "$out" > "$work/$1.txt"
  local rps p99
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")"
  echo "$rps $p99"
}

read -r nginx_rps nginx_p99 < <(run nginx "http://127.0.0.1:$nginx_port/bench.html")
read -r skav_rps skav_p99 < <(run skav "http://127.0.0.1:$skav_port/bench.html")

printf '%-8s %14s %10s\n' "" "requests/s" "p99 ms"
printf '%-8s %14s %10s\n' nginx "$nginx_rps" "$nginx_p99"
printf '%-8s %14s %10s\n' skav "$skav_rps" "$skav_p99"
awk -v a="$skav_rps" -v b="$nginx_rps" -v c="$skav_p99" -v d="$nginx_p99" \
  'BEGIN { printf "ratio    requests/s %.2fx nginx (target >= 0.70), p99 %.2fx nginx (target <= 2.00)\n", a/b, c/d }'
