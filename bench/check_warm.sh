#!/usr/bin/env bash
# Warm `check` on a generated vault, side by side in one run with
# rg -c '\[\[' over the same pages and, when given, another skav build (a
# copy of an older one, say): runs interleaved, median wall milliseconds,
# ratios to rg, and the load beside them.
#
#   bench/check_warm.sh [path/to/skav] [path/to/other-skav] [pages]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
other="${2:-}"
pages="${3:-10000}"
runs="${RUNS:-9}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 "$here/gen_vault.py" "$work/v" --pages "$pages" >/dev/null 2>&1
"$skav" -d "$work/v" index >/dev/null 2>&1
python3 - "$work/v" "$runs" "$skav" "$other" <<'PY'
import os, statistics, subprocess, sys, time
vault, runs, skav, other = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
cmds = {"skav": [skav, "-d", vault, "--json", "check"]}
if other:
    cmds["other"] = [other, "-d", vault, "--json", "check"]
cmds["rg"] = ["rg", "-c", r"\[\[", vault]
for c in cmds.values():  # each skav keeps its own caches warm
    subprocess.run(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
times = {k: [] for k in cmds}
for _ in range(runs):
    for k, c in cmds.items():
        s = time.perf_counter()
        subprocess.run(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[k].append((time.perf_counter() - s) * 1000)
m = {k: statistics.median(v) for k, v in times.items()}
for k in cmds:
    print(f"  {k:6} {m[k]:8.1f} ms  {m[k] / m['rg']:5.2f}x rg")
print(f"  load {os.getloadavg()[0]:.1f}")
PY
