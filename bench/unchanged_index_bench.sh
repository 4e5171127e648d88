#!/usr/bin/env bash
# An unchanged `skav index` beside `rg -c '\[\['` over the same pages, at
# several vault sizes, each a bench/gen_vault.py vault with its history
# (indexed twice first, as warm_rows_bench.sh leaves it). Each skav given
# runs on a copy of the vault of its own, alternating with the others and
# with rg, round after round. Prints per size and command the minimum and
# median wall time, the CPU (user+system) of the median run, the ratio of
# each to rg's, and the load before the size; INSTR=1 adds each one's
# instructions (one run under callgrind) and their ratio to rg's.
#
#   bench/unchanged_index_bench.sh skav [skav...] -- [sizes...]
#   e.g. ROUNDS=9 bench/unchanged_index_bench.sh main/skav new/skav -- 10000 20000 100000
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skavs=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  skavs+=("$(cd "$(dirname "$1")" && pwd)/$(basename "$1")")
  shift
done
[ $# -gt 0 ] && shift
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(10000 20000 100000)
[ "${#skavs[@]}" -gt 0 ] || skavs=("$here/../build/src/main/skav")
rounds="${ROUNDS:-7}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

source "$here/time_commands.sh"

# instructions COMMAND: those of every process the command runs.
instructions() {
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=/dev/null bash -c "$1" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' | awk '{ n += $1 } END { printf "%.0f\n", n }'
}

: >"$work/times"
for n in "${sizes[@]}"; do
  python3 "$here/gen_vault.py" "$work/vault" --pages "$n" >/dev/null 2>&1
  cmds=()
  for k in "${!skavs[@]}"; do
    cp -a "$work/vault" "$work/v$k"
    for _ in 1 2; do "${skavs[$k]}" -d "$work/v$k" index >/dev/null 2>&1; done
    cmds+=("$(printf '%q' "${skavs[$k]}") -d $(printf '%q' "$work/v$k") index")
  done
  rm -rf "$work/vault"
  rg_cmd="rg -c '\\[\\[' $(printf '%q' "$work/v0")"
  echo "$n load $(cut -d' ' -f1 /proc/loadavg)" >>"$work/times"
  for ((r = 0; r < rounds; r++)); do
    for k in "${!cmds[@]}"; do echo "$n s$k $(run_once "${cmds[$k]}")" >>"$work/times"; done
    echo "$n rg $(run_once "$rg_cmd")" >>"$work/times"
  done
  if [ "${INSTR:-0}" = 1 ]; then
    for k in "${!cmds[@]}"; do echo "$n s$k instr $(instructions "${cmds[$k]}")" >>"$work/times"; done
    echo "$n rg instr $(instructions "$rg_cmd")" >>"$work/times"
  fi
  for k in "${!skavs[@]}"; do rm -rf "$work/v$k"; done
done

echo "unchanged index beside rg -c, $rounds alternating rounds (wall ms min / median; cpu ms of the median run)"
python3 - "$work/times" "${skavs[@]}" <<'PY'
import statistics, sys
path, skavs = sys.argv[1], sys.argv[2:]
runs, load, instr = {}, {}, {}
for line in open(path):
    f = line.split()
    n = int(f[0])
    if f[1] == "load":
        load[n] = f[2]
    elif len(f) > 2 and f[2] == "instr":
        instr[(n, f[1])] = int(float(f[3])) if len(f) > 3 else 0
    else:
        runs.setdefault((n, f[1]), []).append((int(f[2]), int(f[3])))
def figures(key):
    walls = sorted(w for w, _ in runs[key])
    med = statistics.median(walls)
    cpu = min(runs[key], key=lambda r: abs(r[0] - med))[1]
    return walls[0], med, cpu
print(f"{'pages':>7} {'command':<40} {'min':>6} {'median':>7} {'cpu':>6} {'x rg min':>9} {'x rg med':>9} {'instr M':>8} {'x rg':>6} load")
for n in sorted({k[0] for k in runs}):
    rmin, rmed, rcpu = figures((n, "rg"))
    ri = instr.get((n, "rg"))
    rows = [(f"s{k}", s) for k, s in enumerate(skavs)] + [("rg", "rg -c")]
    for key, name in rows:
        mn, md, cpu = figures((n, key))
        i = instr.get((n, key))
        istr = f"{i / 1e6:8.0f} {i / ri:6.2f}" if i and ri else f"{'':>8} {'':>6}"
        print(f"{n:>7} {name[-40:]:<40} {mn:>6} {md:>7.0f} {cpu:>6} {mn / max(rmin, 1):>9.2f} {md / max(rmed, 1):>9.2f} {istr} {load.get(n, '')}")
PY
