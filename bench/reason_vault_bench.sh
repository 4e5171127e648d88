#!/usr/bin/env bash
# `reason status` over a generated vault of 2,000 pages with 5 rule blocks
# each (10,000 blocks):
#   cold         --no-cache: scan every page, parse and reason, write nothing
#   theory-cold  index cache in place, .skav/theory.json removed before each
#                run: parse and reason afresh, then write the theory cache
#   warm         both caches in place: the theory is served by the cache
# The warm run must never be slower than either cold one; the script fails
# when it is. Uses hyperfine.
#
#   bench/reason_vault_bench.sh [path/to/skav] [pages]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-2000}"
runs="${RUNS:-10}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"

python3 "$here/reason_vault_gen.py" "$vault" --pages "$pages" >/dev/null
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

hyperfine -N -i --warmup 2 --runs "$runs" --export-json "$work/cold.r" "$S --no-cache reason status" >/dev/null
hyperfine -N -i --warmup 2 --runs "$runs" --prepare "rm -f $(q "$vault/.skav/theory.json")" \
  --export-json "$work/tcold.r" "$S reason status" >/dev/null
eval "$S reason status" >/dev/null || true
hyperfine -N -i --warmup 2 --runs "$runs" --export-json "$work/warm.r" "$S reason status" >/dev/null

python3 - "$work/cold.r" "$work/tcold.r" "$work/warm.r" "$pages" <<'PY'
import json, sys
def stats(p):
    r = json.load(open(p))["results"][0]
    return r["mean"] * 1000, r["stddev"] * 1000
cold, tcold, warm = (stats(p) for p in sys.argv[1:4])
print(f"{sys.argv[4]} pages, {5 * int(sys.argv[4])} rule blocks")
for name, (m, s) in (("cold (--no-cache)", cold), ("theory-cold", tcold), ("warm", warm)):
    print(f"{name:<20} {m:9.1f} ms  ± {s:6.1f}")
print(f"warm/cold {warm[0] / cold[0]:.2f}, warm/theory-cold {warm[0] / tcold[0]:.2f} (targets <= 1.00)")
sys.exit(0 if warm[0] <= cold[0] and warm[0] <= tcold[0] else 1)
PY
