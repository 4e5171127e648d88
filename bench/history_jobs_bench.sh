#!/usr/bin/env bash
# The web history API's diff job (HEAD~1 -> HEAD) and page job beside the
# commands that answer the same questions, `skav diff --from HEAD~1 --json`
# and `skav history page NAME`, on a generated 10,000-page vault with 100
# snapshots (each after a one-line edit of 20 pages and `skav index`).
# Side by side as whole processes (hyperfine; the jobs through
# history_jobs_bench --once), then the jobs in process (median).
#
#   bench/history_jobs_bench.sh [path/to/skav] [path/to/history_jobs_bench]
# VAULT=dir keeps the generated vault there and uses it again next time.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
jobs="${2:-$here/../build/bench/history_jobs_bench}"
runs="${RUNS:-10}"
pages=10000
snapshots=100
page="Page 00001"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="${VAULT:-$work/vault}"

if [ ! -d "$vault/.skav/jj" ]; then
  python3 "$here/gen_vault.py" "$vault" --pages "$pages" >/dev/null
  "$skav" -d "$vault" index >/dev/null 2>&1
  mapfile -t files < <(cd "$vault" && find . -name '*.md' -not -path './.skav/*' | sort)
  RANDOM=7
  for s in $(seq 2 "$snapshots"); do
    for _ in $(seq 1 20); do
      i=$(((RANDOM * 32768 + RANDOM) % ${#files[@]}))
      t=$(((RANDOM * 32768 + RANDOM) % ${#files[@]}))
      printf '\nEdit %d [[Page %05d]]\n' "$s" "$t" >>"$vault/${files[$i]}"
    done
    "$skav" -d "$vault" index >/dev/null 2>&1
  done
fi
count="$("$skav" -d "$vault" --json history timeline --limit 100000 |
         python3 -c 'import json,sys; print(len(json.load(sys.stdin)["snapshots"]))')"
echo "vault: $pages pages, $count snapshots; page '$page'; $runs runs each; load average $(cut -d' ' -f1 /proc/loadavg)"

q() { printf '%q' "$1"; }
S="$(q "$skav") -d $(q "$vault")"
J="$(q "$jobs") $(q "$vault") $(q "$page") --once"
mean_ms() { python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"] * 1000))' "$1" "$2"; }
row() { printf '%-44s %10s %10s %8s\n' "$@"; }
ratio() { python3 -c 'import sys; print("%.2fx" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }

row "" "job ms" "CLI ms" "ratio"
for pair in "diff|$J diff|$S diff --from HEAD~1 --json" "page|$J page|$S --json history page $(q "$page")"; do
  IFS='|' read -r name job cli <<<"$pair"
  hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/$name.json" "$job" "$cli" >/dev/null 2>&1
  tj="$(mean_ms "$work/$name.json" 0)"
  tc="$(mean_ms "$work/$name.json" 1)"
  row "$name job vs CLI (whole processes)" "$tj" "$tc" "$(ratio "$tj" "$tc")"
done
echo "-- in process (the server's road: the job alone, warm)"
"$jobs" "$vault" "$page" "$runs"
