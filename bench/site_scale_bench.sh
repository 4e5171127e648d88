#!/usr/bin/env bash
# How `skav build` grows with the vault: cold builds (default theme) of a
# generated vault of SMALL pages (default 10,000) and of one ten times
# larger, by this program and by BASELINE (an older one), alternating
# build by build, ROUNDS rounds (default 3). For each program and size:
# min and median wall time, CPU time (user + system), peak memory (max
# RSS, /usr/bin/time), and the growth from the small vault to the large
# one. Targets: the time within 10.5 times for ten times the pages, and
# the large vault's peak memory at most half of BASELINE's.
# One build runs at a time, and each output tree goes as soon as it is
# measured (13 GB at 100,000 pages).
#
#   BASELINE=path/to/older/skav bench/site_scale_bench.sh [path/to/skav]
#
# SMALL=n sets the small vault's pages; VAULTS=dir keeps the generated
# vaults there (made once, reused by later runs) instead of a temporary
# folder.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
baseline="${BASELINE:?BASELINE=path/to/older/skav}"
small="${SMALL:-10000}"
large=$((small * 10))
rounds="${ROUNDS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vaults="${VAULTS:-$work}"
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

# Each program builds a copy of the vault indexed by itself: neither reads
# what the other left in .skav.
make_vault() {
  local dir="$vaults/vault-$1"
  if [ ! -d "$dir" ]; then
    python3 "$here/gen_vault.py" "$dir" --pages "$1" >/dev/null 2>&1
    cp -a "$dir" "$dir-base"
  fi
  "$skav" -d "$dir" --json index >/dev/null 2>&1
  "$baseline" -d "$dir-base" --json index >/dev/null 2>&1
}

# run KEY PROGRAM VAULT: one cold build; appends "KEY wall_ms cpu_s kb".
run() {
  local key=$1 program=$2 vault=$3 out="$work/site" start end
  rm -rf "$out" "$vault/.skav/site-cache" "$vault/.skav/graph-positions"
  start=$(date +%s%N)
  /usr/bin/time -f '%U %S %M' -o "$work/time" "$program" -d "$vault" build --theme default --out-dir "$out" \
    >"$work/out" 2>"$work/err" || { echo "$key failed:" >&2; tail -3 "$work/err" >&2; exit 1; }
  end=$(date +%s%N)
  rm -rf "$out"
  read -r user sys kb < <(tail -n1 "$work/time")
  echo "$key $(((end - start) / 1000000)) $(echo "$user + $sys" | bc) $kb" >>"$work/results"
}
: >"$work/results"

make_vault "$small"
make_vault "$large"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 0; r < rounds; r++)); do
  for size in "$small" "$large"; do
    if ((r % 2 == 0)); then
      run "this-$size" "$skav" "$vaults/vault-$size"
      run "base-$size" "$baseline" "$vaults/vault-$size-base"
    else
      run "base-$size" "$baseline" "$vaults/vault-$size-base"
      run "this-$size" "$skav" "$vaults/vault-$size"
    fi
  done
done
echo "skav build, default theme, $small and $large pages, $rounds rounds alternating;" \
  "load before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/results" "$small" "$large" <<'PY'
import statistics, sys
path, small, large = sys.argv[1], sys.argv[2], sys.argv[3]
rows = {}
for line in open(path):
    key, ms, cpu, kb = line.split()
    rows.setdefault(key, []).append((int(ms), float(cpu), int(kb)))
def fig(key):
    r = rows[key]
    return {"min": min(m for m, _, _ in r), "med": statistics.median(m for m, _, _ in r),
            "cpu": statistics.median(c for _, c, _ in r), "rss": max(k for _, _, k in r) / 1024}
for who in ("this", "base"):
    a, b = fig(f"{who}-{small}"), fig(f"{who}-{large}")
    for size, f in ((small, a), (large, b)):
        print(f"  {who} {size:>7} pages: wall min {f['min']} ms, median {f['med']:.0f}; CPU {f['cpu']:.1f} s; "
              f"max RSS {f['rss']:.0f} MB")
    print(f"  {who}: {large} / {small} pages: {b['min'] / a['min']:.2f}x (min), {b['med'] / a['med']:.2f}x (median); "
          f"target <= 10.5x")
t, s = fig(f"this-{large}"), fig(f"base-{large}")
print(f"  max RSS at {large}: {t['rss']:.0f} MB against {s['rss']:.0f} MB, {t['rss'] / s['rss']:.2f}x (target <= 0.5)")
PY
