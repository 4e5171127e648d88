#!/usr/bin/env bash
# The page view of `skav serve` beside nginx serving what `skav build`
# wrote, in one run, on a generated vault of 10,000 pages of about 5 KB
# with 100 snapshots of history:
#
#   - /_static/theme.css against nginx serving the same bytes;
#   - one page with 20 wikilinks against nginx serving that page's built
#     index.html, warm (wrk -t4 -c64, identity encoding);
#   - the first view of that page right after the server's start line,
#     and how long the start line took to come, over FIRST_ROUNDS starts
#     (default 3; min and median), alternating with BEFORE=path/to/skav's
#     when given.
#
# Targets: theme.css >= 0.70x nginx; the page >= 0.70x nginx requests/s
# with p99 <= 10 ms; the first view <= 50 ms. Beside each requests/s, the
# server's CPU time (user and system, its workers' for nginx) per answer,
# which a busy machine moves less than the wall time.
#
#   bench/page_view_bench.sh [path/to/skav] [seconds]
#
# VAULT=dir keeps the generated vault (and its history) there between runs.
# THEME=name serves with an installed theme of that name (the default
# theme's files exported there when the vault has none), whose folder a
# server may have to look at again for every view.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
seconds="${2:-20}"
. "$here/serve_lib.sh"

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }
need_nginx
[ -x "$skav" ] || { echo "build skav first: ninja -C build skav" >&2; exit 1; }

vault="${VAULT:-$work/vault}"
if [ ! -d "$vault/.skav/jj" ]; then
  echo "generating 10,000 pages with 100 snapshots in $vault (once)" >&2
  python3 "$here/gen_vault.py" "$vault" --pages 10000 --page-bytes 4600 >/dev/null
  "$skav" -d "$vault" index >/dev/null 2>&1
  mapfile -t edits < <(cd "$vault" && find . -name '*.md' -not -path './.skav/*' | sort | head -n 99)
  for f in "${edits[@]}"; do
    printf '\nOne more line.\n' >>"$vault/$f"
    "$skav" -d "$vault" index >/dev/null 2>&1
  done
fi
theme_args=()
if [ -n "${THEME:-}" ]; then
  if [ ! -d "$vault/.skav/themes/$THEME" ]; then
    "$skav" -d "$vault" theme export default >/dev/null
    mv "$vault/.skav/themes/default" "$vault/.skav/themes/$THEME"
  fi
  theme_args=(--theme "$THEME")
fi
snapshots="$(cd "$vault/.skav/jj" && git rev-list --count refs/heads/snapshots 2>/dev/null || echo '?')"

# A page of about 5 KB with 20 wikilinks.
page_file="$(cd "$vault" && python3 - <<'PY'
import os
for d, dirs, files in sorted(os.walk(".")):
    dirs.sort()
    if d.startswith("./.skav"):
        continue
    for f in sorted(files):
        if not f.endswith(".md"):
            continue
        p = os.path.join(d, f)
        text = open(p, encoding="utf-8").read()
        if text.count("[[") == 20 and 4500 <= os.path.getsize(p) <= 5500:
            print(p)
            raise SystemExit
PY
)"
[ -n "$page_file" ] || { echo "no page of 5 KB with 20 links in the vault" >&2; exit 1; }
slug="$(python3 -c 'import sys; p=sys.argv[1][2:]; p=p[:-3] if p.endswith(".md") else p; print(p.lower().replace(" ", "-"))' "$page_file")"

# The build works out every page's history from every snapshot, which
# takes it far longer than the server needs for one page; nginx serves
# the same pages built without the history (the served page carries its
# history context on top, a few KB).
site="$work/site"
mkdir -p "$work/plain"
(cd "$vault" && tar --exclude=./.skav -cf - .) | (cd "$work/plain" && tar -xf -)
"$skav" -d "$work/plain" build -o "$site" >/dev/null 2>&1
[ -f "$site/$slug/index.html" ] || { echo "the build wrote no $slug/index.html" >&2; exit 1; }

start_nginx "$site" /_static/theme.css "include /etc/nginx/mime.types;"
nginx_master="${pids[-1]}"

# The first view: asked as soon as the start line is out.
other="$(cd "$vault" && find . -name '*.md' -not -path './.skav/*' | sort | sed -n 500p | python3 -c 'import sys; p=sys.stdin.read().strip()[2:-3]; print(p.lower().replace(" ", "-"))')"
view_ms() { curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$skav_port/$1/" | awk '{printf "%.2f", $1*1000}'; }
first_views() {  # skav label: one start, a line "label start-ms first-ms again-ms other-ms" to $work/first.txt
  local t0 t1 first again other_first
  t0="$(date +%s%N)"
  start_serve "$1" "$vault" "$work/serve.err" "${theme_args[@]}"
  t1="$(date +%s%N)"
  first="$(view_ms "$slug")" again="$(view_ms "$slug")" other_first="$(view_ms "$other")"
  kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
  unset 'pids[-1]'
  echo "$2 $(((t1 - t0) / 1000000)) $first $again $other_first" >>"$work/first.txt"
}
for _ in $(seq "${FIRST_ROUNDS:-3}"); do
  first_views "$skav" skav
  [ -z "${BEFORE:-}" ] || first_views "$BEFORE" before
done
start_serve "$skav" "$vault" "$work/serve.err" "${theme_args[@]}"
skav_pid="${pids[-1]}"

for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/$slug/index.html" -o /dev/null && break; sleep 0.1; done
curl -sf "http://127.0.0.1:$nginx_port/_static/theme.css" -o "$work/nginx.css" || { echo "nginx does not answer" >&2; exit 1; }
curl -sf "http://127.0.0.1:$skav_port/_static/theme.css" -o "$work/skav.css"
cmp -s "$work/nginx.css" "$work/skav.css" || { echo "theme.css differs between the build and the server" >&2; exit 1; }
page_bytes="$(curl -s "http://127.0.0.1:$skav_port/$slug/" | wc -c)"
built_bytes="$(stat -c %s "$site/$slug/index.html")"

cpu_ticks() {  # pid... -> user and system clock ticks of them all
  local t=0 u s p
  for p in "$@"; do
    read -r u s < <(awk '{print $14, $15}' "/proc/$p/stat")
    t=$((t + u + s))
  done
  echo "$t"
}

run() {  # name url pid... -> "requests/s p99-ms cpu-us-per-answer"
  local name="$1" url="$2" out rps p99 n c0 c1
  shift 2
  c0="$(cpu_ticks "$@")"
  out="$(wrk -t4 -c64 -d"${seconds}s" --latency "$url")"
  c1="$(cpu_ticks "$@")"
  echo "$out" > "$work/$name.txt"
  if grep -q 'Non-2xx' <<<"$out"; then echo "$name: non-2xx answers" >&2; echo "$out" >&2; exit 1; fi
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  n="$(awk '/requests in/ {print $1}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")"
  awk -v r="$rps" -v p="$p99" -v c="$((c1 - c0))" -v n="$n" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s %s %.1f\n", r, p, c * 1e6 / hz / n }'
}

mapfile -t nginx_workers < <(pgrep -P "$nginx_master")
read -r n_css n_css99 n_cssc < <(run nginx-css "http://127.0.0.1:$nginx_port/_static/theme.css" "${nginx_workers[@]}")
read -r s_css s_css99 s_cssc < <(run skav-css "http://127.0.0.1:$skav_port/_static/theme.css" "$skav_pid")
read -r n_page n_page99 n_pagec < <(run nginx-page "http://127.0.0.1:$nginx_port/$slug/index.html" "${nginx_workers[@]}")
read -r s_page s_page99 s_pagec < <(run skav-page "http://127.0.0.1:$skav_port/$slug/" "$skav_pid")

echo "vault: 10,000 pages, $snapshots snapshots; page /$slug/ ($(stat -c %s "$vault/$page_file") bytes of Markdown, 20 links)"
echo "served page $page_bytes bytes, built page $built_bytes bytes; theme.css $(stat -c %s "$work/skav.css") bytes"
printf '%-22s %14s %10s %16s\n' "" "requests/s" "p99 ms" "CPU us/answer"
printf '%-22s %14s %10s %16s\n' "nginx theme.css" "$n_css" "$n_css99" "$n_cssc"
printf '%-22s %14s %10s %16s\n' "skav /_static/theme.css" "$s_css" "$s_css99" "$s_cssc"
printf '%-22s %14s %10s %16s\n' "nginx built page" "$n_page" "$n_page99" "$n_pagec"
printf '%-22s %14s %10s %16s\n' "skav page view" "$s_page" "$s_page99" "$s_pagec"
awk -v a="$s_css" -v b="$n_css" 'BEGIN { printf "ratio    theme.css %.2fx nginx (target >= 0.70)\n", a/b }'
awk -v a="$s_page" -v b="$n_page" -v p="$s_page99" -v c="$s_pagec" -v d="$n_pagec" \
  'BEGIN { printf "ratio    page view %.2fx nginx (target >= 0.70), p99 %.2f ms (target <= 10); CPU a view %.2fx nginx\n", a/b, p, c/d }'
python3 - "$work/first.txt" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, *ms = line.split()
    rows.setdefault(label, []).append([float(x) for x in ms])
def mm(runs, k):
    col = [r[k] for r in runs]
    return f"{min(col):.1f} (median {statistics.median(col):.1f})"
for label, runs in rows.items():
    print(f"{label:7s} first view after start {mm(runs, 1)} ms (target <= 50), the same page again {mm(runs, 2)} ms, "
          f"another page's first view {mm(runs, 3)} ms; start line after {mm(runs, 0)} ms; {len(runs)} starts")
PY
