#!/usr/bin/env bash
# A page view in collaborative mode beside the single-user view of the same
# page, in one run: wrk -t4 -c64 (identity encoding) against one page of a
# generated 2,000-page vault with 20 wikilinks, served by one process
# (bench/collab_view_server.cpp) in both modes. The collaborative side is a
# signed-in reader whom the policy denies one page: every request finds the
# session, issues the anti-forgery token and takes the kept decisions.
# Target: the collaborative view >= 0.8x the single-user view's requests/s.
#
#   bench/collab_view_bench.sh [path/to/collab_view_server] [seconds]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
server="${1:-$here/../build/bench/collab_view_server}"
seconds="${2:-20}"
. "$here/serve_lib.sh"

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }
[ -x "$server" ] || { echo "build the server first: ninja -C build collab_view_server (-DSKAV_BUILD_BENCH=ON)" >&2; exit 1; }

vault="$work/vault"
python3 "$here/gen_vault.py" "$vault" --pages 2000 --page-bytes 4600 >/dev/null
IFS=$'\t' read -r page_file denied_file < <(cd "$vault" && python3 - <<'PY'
import os
pages = []
for d, dirs, files in sorted(os.walk(".")):
    dirs.sort()
    if d.startswith("./.skav"):
        continue
    pages += [os.path.join(d, f) for f in sorted(files) if f.endswith(".md")]
page = next(p for p in pages if open(p, encoding="utf-8").read().count("[[") == 20)
other = next(p for p in pages if p != page)
print(page, other, sep="\t")
PY
)
slug_of() { python3 -c 'import sys; p=sys.argv[1][2:]; p=p[:-3] if p.endswith(".md") else p; print(p.lower().replace(" ", "-"))' "$1"; }
slug="$(slug_of "$page_file")"
denied="$(slug_of "$denied_file")"

"$server" "$vault" "$denied" >"$work/ports" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 600); do [ -s "$work/ports" ] && break; sleep 0.05; done
read -r single_port collab_port session <"$work/ports" || { echo "the server did not start" >&2; cat "$work/server.err" >&2; exit 1; }

cookie="Cookie: skav_session=$session"
single_status="$(curl -s -o "$work/single.html" -w '%{http_code}' "http://127.0.0.1:$single_port/$slug/")"
collab_status="$(curl -s -o "$work/collab.html" -w '%{http_code}' -H "$cookie" -H 'Accept: text/html' "http://127.0.0.1:$collab_port/$slug/")"
[ "$single_status" = 200 ] && [ "$collab_status" = 200 ] || { echo "answers $single_status / $collab_status" >&2; exit 1; }
curl -s -D "$work/collab.headers" -o /dev/null -H "$cookie" "http://127.0.0.1:$collab_port/$slug/"
grep -qi '^x-csrf-token:' "$work/collab.headers" || { echo "the collaborative view issues no token" >&2; exit 1; }

run() {  # name url [header...] -> "requests/s p99-ms"
  local name="$1" url="$2" out rps p99
  shift 2
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  out="$(wrk -t4 -c64 -d"${seconds}s" --latency "${args[@]}" "$url")"
  echo "$out" >"$work/$name.txt"
  if grep -q 'Non-2xx' <<<"$out"; then echo "$name: non-2xx answers" >&2; echo "$out" >&2; exit 1; fi
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")"
  echo "$rps $p99"
}

read -r s_rps s_p99 < <(run single "http://127.0.0.1:$single_port/$slug/" "Accept: text/html")
read -r c_rps c_p99 < <(run collab "http://127.0.0.1:$collab_port/$slug/" "$cookie" "Accept: text/html")

echo "vault: 2,000 pages; page /$slug/ ($(stat -c %s "$vault/$page_file") bytes of Markdown, 20 links); reader denied /$denied/"
echo "single-user page $(stat -c %s "$work/single.html") bytes, collaborative page $(stat -c %s "$work/collab.html") bytes"
printf '%-26s %14s %10s\n' "" "requests/s" "p99 ms"
printf '%-26s %14s %10s\n' "single-user page view" "$s_rps" "$s_p99"
printf '%-26s %14s %10s\n' "collaborative page view" "$c_rps" "$c_p99"
awk -v a="$c_rps" -v b="$s_rps" 'BEGIN { printf "ratio    collaborative %.2fx single-user (target >= 0.80)\n", a/b }'
