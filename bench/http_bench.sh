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
. "$here/serve_lib.sh"

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }
need_nginx
[ -x "$server" ] || { echo "build the server first: ninja -C build http_server_bench (-DSKAV_BUILD_BENCH=ON)" >&2; exit 1; }

# nginx: four workers, a 1 KiB file.
mkdir -p "$work/www"
head -c 1024 /dev/zero | tr '\0' 'a' > "$work/www/bench.html"
start_nginx "$work/www" /bench.html "default_type text/html;"

"$server" > "$work/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
skav_port="$(cat "$work/port")"
sleep 0.5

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
