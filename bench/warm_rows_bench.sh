#!/usr/bin/env bash
# The often-run warm commands on a generated vault that keeps its history
# (.skav/jj and .skav/history stay in place), each timed alternating with
# its ripgrep anchor over the same tree, round after round:
#   stats                    vs rg -l '\[\['
#   list                     vs rg -l '\[\['
#   index, nothing changed   vs rg -c '\[\['
# Prints the minimum wall time of each over ROUNDS rounds (default 5), the
# ratio, and the user+system CPU of the minimum run. With BEFORE=path/to/
# another/skav, that build runs too, in the same rounds on a copy of the
# vault with its own history, and gets a row of its own. VAULT=help takes
# bench/gen_help_vault.py's multilingual vault, made a git working tree so
# that its .gitignore files apply.
#
#   bench/warm_rows_bench.sh [path/to/skav] [pages]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-10000}"
rounds="${ROUNDS:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"

if [ "${VAULT:-}" = help ]; then
  python3 "$here/gen_help_vault.py" "$vault" --pages "$pages" >/dev/null
  git -C "$vault" init -q
else
  python3 "$here/gen_vault.py" "$vault" --pages "$pages" >/dev/null
fi
before="${BEFORE:-}"
if [ -n "$before" ]; then
  cp -a "$vault" "$work/before"
  "$before" -d "$work/before" index >/dev/null 2>&1
  "$before" -d "$work/before" index >/dev/null 2>&1
fi
"$skav" -d "$vault" index >/dev/null 2>&1  # the cache and the first snapshot
"$skav" -d "$vault" index >/dev/null 2>&1

q() { printf '%q' "$1"; }
S="$(q "$skav") -d $(q "$vault")"
V="$(q "$vault")"
names=("stats" "list" "index, nothing changed")
skav_cmds=("$S stats" "$S list" "$S index")
rg_cmds=("rg -l '\\[\\[' $V" "rg -l '\\[\\[' $V" "rg -c '\\[\\[' $V")
rg_names=("rg -l" "rg -l" "rg -c")

source "$here/time_commands.sh"

: >"$work/times"
for ((r = 0; r < rounds; r++)); do
  for i in "${!names[@]}"; do
    if [ -n "$before" ]; then
      B="$(q "$before") -d $(q "$work/before")"
      echo "b $i $(run_once "${skav_cmds[$i]/#"$S"/$B}")" >>"$work/times"
    fi
    echo "s $i $(run_once "${skav_cmds[$i]}")" >>"$work/times"
    echo "r $i $(run_once "${rg_cmds[$i]}")" >>"$work/times"
  done
done

echo "$pages pages with history, minimum and median of $rounds alternating rounds (wall ms; cpu ms of the minimum run)"
python3 - "$work/times" "${names[@]}" -- "${rg_names[@]}" <<'PY'
import sys
path = sys.argv[1]
rest = sys.argv[2:]
cut = rest.index("--")
names, rg_names = rest[:cut], rest[cut + 1:]
import statistics
best = {}
walls = {}
for line in open(path):
    who, i, wall, cpu = line.split()
    key = (who, int(i))
    walls.setdefault(key, []).append(int(wall))
    if key not in best or int(wall) < best[key][0]:
        best[key] = (int(wall), int(cpu))
med = {k: statistics.median(v) for k, v in walls.items()}
print(f"{'command':<32} {'skav':>8} {'cpu':>6}   {'anchor':<7} {'ms':>6} {'cpu':>6} {'ratio':>6} {'median':>6}")
for i, n in enumerate(names):
    a = best[("r", i)]
    for who, label in (("b", n + " (before)"), ("s", n)):
        if (who, i) not in best:
            continue
        s = best[(who, i)]
        print(f"{label:<32} {s[0]:>8} {s[1]:>6}   {rg_names[i]:<7} {a[0]:>6} {a[1]:>6} {s[0] / max(a[0], 1):>6.2f} {med[(who, i)] / max(med[('r', i)], 1):>6.2f}")
PY
