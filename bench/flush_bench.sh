#!/usr/bin/env bash
# The flush of one edited live page (rescan, search update, commit,
# snapshot) beside `skav index` after the same one-page edit, and the
# recovery of 50 logs of 1,000 batches beside 50 flushes, on a generated
# 10,000-page vault in a git repository.
#
#   bench/flush_bench.sh [path/to/skav] [path/to/flush_bench]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
bench="${2:-$here/../build/bench/flush_bench}"
runs="${RUNS:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"

python3 "$here/gen_vault.py" "$vault" --pages 10000 >/dev/null
git -C "$vault" init -q
git -C "$vault" add -A
git -C "$vault" -c user.name=b -c user.email=b@example.org commit -qm start
"$skav" -d "$vault" index >/dev/null 2>&1
file="$(cd "$vault" && find . -name 'Page 00001.md' | head -1)"
file="${file#./}"
page="${file%.md}"
echo "vault: 10000 pages; page '$page'; $runs runs; load average $(cut -d' ' -f1 /proc/loadavg)"

index_ms=()
for i in $(seq 1 "$runs"); do
  printf 'index edit %d\n' "$i" >>"$vault/$file"
  t0=$(date +%s%N)
  "$skav" -d "$vault" index >/dev/null 2>&1
  t1=$(date +%s%N)
  index_ms+=($(((t1 - t0) / 1000000)))
done
index_median="$(printf '%s\n' "${index_ms[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")"
flush_median="$("$bench" "$vault" flush "$page" "$runs" | awk '/^flush/ {print $2}')"
echo "skav index after a one-page edit: ${index_median} ms (median)"
echo "flush of one edited page:         ${flush_median} ms (median)"
python3 -c "print(f'ratio flush/index: {float($flush_median)/float($index_median):.2f} (goal <= 1.3)')"

"$bench" "$vault" recover 50 1000 | tee "$work/recover.txt"
python3 - "$work/recover.txt" <<'PY'
import sys
v = dict(l.split() for l in open(sys.argv[1]))
print(f"ratio recovery/50 flushes: {float(v['recover'])/float(v['flushes']):.2f} (goal <= 1.0)")
PY
