#!/usr/bin/env bash
# The constant route /_static/theme.css of `skav serve` beside nginx (four
# workers) serving the same bytes, in alternating rounds of wrk -t4 -c64
# (identity encoding): the best requests/s of each over ROUNDS rounds
# (default 3), its p99, and the ratio to nginx. With BEFORE=path/to/skav,
# that build serves the same vault in the same rounds and gets a row of
# its own. The vault is a small one: the route reads no page.
# THEME=name serves with an installed theme of that name (the default
# theme's files exported there), whose static folder holds the file.
# Target: >= 0.8x nginx.
#
#   bench/static_route_bench.sh [path/to/skav] [seconds]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
seconds="${2:-10}"
rounds="${ROUNDS:-3}"
before="${BEFORE:-}"
. "$here/serve_lib.sh"

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }
need_nginx
[ -x "$skav" ] || { echo "build skav first: ninja -C build skav" >&2; exit 1; }

vault="$work/vault"
python3 "$here/gen_vault.py" "$vault" --pages 100 >/dev/null
"$skav" -d "$vault" index >/dev/null 2>&1
theme_args=()
if [ -n "${THEME:-}" ]; then
  "$skav" -d "$vault" theme export default >/dev/null
  mv "$vault/.skav/themes/default" "$vault/.skav/themes/$THEME"
  theme_args=(--theme "$THEME")
fi

start_serve "$skav" "$vault" "$work/serve.err" "${theme_args[@]}"
s_port="$skav_port"
mkdir -p "$work/www/_static"
curl -sf "http://127.0.0.1:$s_port/_static/theme.css" -o "$work/www/_static/theme.css"
start_nginx "$work/www" /_static/theme.css "include /etc/nginx/mime.types;"
b_port=""
if [ -n "$before" ]; then
  start_serve "$before" "$vault" "$work/before.err" "${theme_args[@]}"
  b_port="$skav_port"
  curl -sf "http://127.0.0.1:$b_port/_static/theme.css" | cmp -s - "$work/www/_static/theme.css" ||
    { echo "the two builds serve different theme.css" >&2; exit 1; }
fi

run() {  # name port -> appends "name requests/s p99-ms" to $work/rows
  local out rps p99
  out="$(wrk -t4 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$2/_static/theme.css")"
  if grep -q 'Non-2xx' <<<"$out"; then echo "$1: non-2xx answers" >&2; echo "$out" >&2; exit 1; fi
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")"
  echo "$1 $rps $p99" >>"$work/rows"
}

: >"$work/rows"
for ((r = 0; r < rounds; r++)); do
  run nginx "$nginx_port"
  [ -n "$b_port" ] && run before "$b_port"
  run skav "$s_port"
done

echo "theme.css $(stat -c %s "$work/www/_static/theme.css") bytes${THEME:+ (installed theme $THEME)}, best of $rounds alternating rounds of ${seconds}s, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/rows" <<'PY'
import sys
best = {}
for line in open(sys.argv[1]):
    who, rps, p99 = line.split()
    if who not in best or float(rps) > best[who][0]:
        best[who] = (float(rps), float(p99))
n = best["nginx"][0]
print(f"{'':<8} {'requests/s':>12} {'p99 ms':>8} {'ratio':>7}")
for who in ("nginx", "before", "skav"):
    if who in best:
        rps, p99 = best[who]
        print(f"{who:<8} {rps:>12.0f} {p99:>8.2f} {rps / n:>6.2f}x")
print("target: skav >= 0.80x nginx")
PY
