#!/usr/bin/env bash
# /pages.json of `skav serve` beside nginx serving the pages.json that
# `skav build` wrote, side by side in one run, on a generated vault of
# 10,000 pages: wrk keep-alive (-t4 -c64), identity encoding on both
# sides (wrk sends no Accept-Encoding; nginx has gzip off).
#
# Target: skav >= 0.25x nginx requests/s.
#
#   bench/pages_json_bench.sh [path/to/skav] [seconds]
#
# VAULT=dir keeps the generated vault there between runs.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
seconds="${2:-15}"
. "$here/serve_lib.sh"

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }
need_nginx
[ -x "$skav" ] || { echo "build skav first: ninja -C build skav" >&2; exit 1; }

vault="${VAULT:-$work/vault}"
if [ ! -d "$vault" ]; then
  echo "generating 10,000 pages in $vault" >&2
  python3 "$here/gen_vault.py" "$vault" --pages 10000 --page-bytes 1200 >/dev/null
fi
site="$work/site"
"$skav" -d "$vault" build -o "$site" >/dev/null 2>&1
[ -f "$site/pages.json" ] || { echo "the build wrote no pages.json" >&2; exit 1; }

start_nginx "$site" /pages.json "gzip off;" "include /etc/nginx/mime.types;"

start_serve "$skav" "$vault" "$work/serve.err"

curl -sf "http://127.0.0.1:$nginx_port/pages.json" -o "$work/nginx.json" || { echo "nginx does not answer" >&2; exit 1; }
curl -sf "http://127.0.0.1:$skav_port/pages.json" -o "$work/skav.json"
cmp -s "$work/nginx.json" "$work/skav.json" || echo "note: the served pages.json differs from the built one" >&2

run() {  # name url -> "requests/s p99-ms"
  local out rps p99
  out="$(wrk -t4 -c64 -d"${seconds}s" --latency "$2")"
  echo "$out" > "$work/$1.txt"
  if grep -q 'Non-2xx' <<<"$out"; then echo "$1: non-2xx answers" >&2; echo "$out" >&2; exit 1; fi
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")"
  echo "$rps $p99"
}

read -r n_rps n_p99 < <(run nginx "http://127.0.0.1:$nginx_port/pages.json")
read -r s_rps s_p99 < <(run skav "http://127.0.0.1:$skav_port/pages.json")

echo "vault: 10,000 pages; pages.json $(stat -c %s "$work/skav.json") bytes served, $(stat -c %s "$work/nginx.json") bytes built"
printf '%-22s %14s %10s\n' "" "requests/s" "p99 ms"
printf '%-22s %14s %10s\n' "nginx pages.json" "$n_rps" "$n_p99"
printf '%-22s %14s %10s\n' "skav /pages.json" "$s_rps" "$s_p99"
awk -v a="$s_rps" -v b="$n_rps" 'BEGIN { printf "ratio    /pages.json %.2fx nginx (target >= 0.25)\n", a/b }'
