#!/usr/bin/env bash
# `reason status` over a generated vault of 2,000 pages with 5 rule blocks
# each (10,000 blocks):
#   cold         --no-cache: scan every page, parse and reason, write nothing
#   theory-cold  index cache in place, .skav/theory.json removed before each
#                run: parse and reason afresh, then write the theory cache
#   warm         both caches in place: the theory is served by the cache
# The warm run must never be slower than either cold one; the script fails
# when it is. Each round runs the three once, alternating (RUNS rounds,
# 10 by default); the minimum and median of the rounds are printed.
#
# With CHAIN=N the vault is instead one chain of N strict rules, 1,000 to a
# page (the shape whose theory cache is largest for its rules), and the
# peak memory of a theory-cold and of a warm run is printed as well.
#
#   bench/reason_vault_bench.sh [path/to/skav] [pages]
#   CHAIN=1000000 RUNS=3 bench/reason_vault_bench.sh [path/to/skav]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-2000}"
runs="${RUNS:-10}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"

chain="${CHAIN:-0}"
if [ "$chain" -gt 0 ]; then
  python3 "$here/reason_vault_gen.py" "$vault" --chain "$chain" >/dev/null
else
  python3 "$here/reason_vault_gen.py" "$vault" --pages "$pages" >/dev/null
fi
q() { printf '%q' "$1"; }
S="$(q "$skav") -d $(q "$vault") --json"

# The caches the warm runs start from; the three runs must agree.
eval "$S --no-cache reason status" >"$work/cold.json" || test $? -eq 2
eval "$S reason status" >"$work/first.json" || test $? -eq 2
eval "$S reason status" >"$work/warm.json" || test $? -eq 2
cmp -s "$work/cold.json" "$work/warm.json" || { echo "warm and cold outputs differ" >&2; exit 1; }
cmp -s "$work/cold.json" "$work/first.json" || { echo "first and cold outputs differ" >&2; exit 1; }
python3 - "$work/warm.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
t = s["theory"]
print(f"theory: {t['facts']} facts, {t['rules']} rules, {t['defeaters']} defeaters, "
      f"{s['summary']['total']} conclusions, {len(s['diagnostics'])} diagnostics")
PY

# The three kinds alternate, one run of each per round, so that a change in
# the machine's load falls on all of them alike.
theory="$vault/.skav/theory.json"
warmup=$([ "$chain" -gt 0 ] && echo 0 || echo 2)
for _ in $(seq "$warmup"); do eval "$S --no-cache reason status" >/dev/null || true; done
ms() { local t0 t1; t0=$(date +%s%N); eval "$1" >/dev/null 2>&1 || true; t1=$(date +%s%N); echo $(( (t1 - t0) / 1000 )); }
: >"$work/cold.t"; : >"$work/tcold.t"; : >"$work/warm.t"
for _ in $(seq "$runs"); do
  ms "$S --no-cache reason status" >>"$work/cold.t"
  rm -f "$theory"
  ms "$S reason status" >>"$work/tcold.t"
  ms "$S reason status" >>"$work/warm.t"
done
if [ "$chain" -gt 0 ]; then
  rm -f "$theory"
  /usr/bin/time -f "%M" -o "$work/tcold.mem" $S reason status >/dev/null || true
  /usr/bin/time -f "%M" -o "$work/warm.mem" $S reason status >/dev/null || true
  echo "peak memory: theory-cold $(( $(tail -1 "$work/tcold.mem") / 1024 )) MB," \
    "warm $(( $(tail -1 "$work/warm.mem") / 1024 )) MB; theory.json $(( $(stat -c %s "$theory") / 1048576 )) MB"
fi

python3 - "$work/cold.t" "$work/tcold.t" "$work/warm.t" "$pages" "$chain" <<'PY'
import statistics, sys
def stats(p):
    t = [int(x) / 1000 for x in open(p).read().split()]
    return min(t), statistics.median(t)
cold, tcold, warm = (stats(p) for p in sys.argv[1:4])
if int(sys.argv[5]):
    print(f"a chain of {sys.argv[5]} rules")
else:
    print(f"{sys.argv[4]} pages, {5 * int(sys.argv[4])} rule blocks")
for name, (lo, med) in (("cold (--no-cache)", cold), ("theory-cold", tcold), ("warm", warm)):
    print(f"{name:<20} min {lo:9.1f} ms  median {med:9.1f} ms")
print(f"warm/cold {warm[0] / cold[0]:.2f}, warm/theory-cold {warm[0] / tcold[0]:.2f} (targets <= 1.00)")
sys.exit(0 if warm[0] <= cold[0] and warm[0] <= tcold[0] else 1)
PY
