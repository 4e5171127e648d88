#!/usr/bin/env bash
# How `skav index` scales with the vault, each size a generated vault that
# keeps its history, each skav run alternating with ripgrep over the same
# tree, round after round:
#   first index (no .skav)     vs rg -c '\[\['
#   index --no-cache           vs rg -c '\[\['
#   index after a one-line edit (another page each round)
# Prints per size the minimum wall time of each over ROUNDS rounds (default
# 3), the ratio to rg, and the peak RSS of the minimum run; the last lines
# give each measure's growth from the first size to the last.
#
#   bench/index_scaling.sh [path/to/skav] [sizes...]   e.g. ... build/src/main/skav 10000 100000
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
shift || true
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(10000 100000)
rounds="${ROUNDS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
skav="$(cd "$(dirname "$skav")" && pwd)/$(basename "$skav")"

# run_once COMMAND: "wall_ms peak_kb" of one run (the wall time from the
# clock in nanoseconds: time's own is in hundredths of a second).
run_once() {
  local s e
  s=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/t" bash -c "$1" >/dev/null 2>&1 || true
  e=$(date +%s%N)
  echo "$(((e - s) / 1000000)) $(tail -n 1 "$work/t")"
}

: >"$work/times"
for n in "${sizes[@]}"; do
  vault="$work/v$n"
  python3 "$here/gen_vault.py" "$vault" --pages "$n" >/dev/null 2>&1
  "$skav" -d "$vault" index >/dev/null 2>&1
  mapfile -t pages < <(cd "$vault" && find . -name '*.md' -not -path './.skav/*' | sort | head -n "$rounds")
  S="$(printf '%q' "$skav") -d $(printf '%q' "$vault")"
  V="$(printf '%q' "$vault")"
  for ((r = 0; r < rounds; r++)); do
    echo "$n first $(run_once "rm -rf $V/.skav && $S index")" >>"$work/times"
    echo "$n rg $(run_once "rg -c '\\[\\[' $V")" >>"$work/times"
    echo "$n nocache $(run_once "$S --no-cache index")" >>"$work/times"
    echo "$n rg $(run_once "rg -c '\\[\\[' $V")" >>"$work/times"
    printf 'One more line, round %d.\n' "$r" >>"$vault/${pages[$r]}"
    echo "$n edit $(run_once "$S index")" >>"$work/times"
  done
  rm -rf "$vault"
done

echo "index scaling, minimum of $rounds alternating rounds (wall ms; peak RSS MB of that run)"
python3 - "$work/times" "${sizes[@]}" <<'PY'
import sys
path, sizes = sys.argv[1], [int(s) for s in sys.argv[2:]]
best = {}
for line in open(path):
    n, what, wall, kb = line.split()
    key = (int(n), what)
    if key not in best or int(wall) < best[key][0]:
        best[key] = (int(wall), int(kb))
print(f"{'pages':>7} {'measure':<18} {'skav ms':>8} {'MB':>6} {'rg ms':>6} {'ratio':>6}")
for n in sizes:
    rg = best[(n, "rg")][0]
    for what, name in (("first", "first index"), ("nocache", "index --no-cache"), ("edit", "one-edit index")):
        w, kb = best[(n, what)]
        ratio = f"{w / max(rg, 1):6.2f}" if what != "edit" else f"{'':>6}"
        print(f"{n:>7} {name:<18} {w:>8} {kb // 1024:>6} {rg:>6} {ratio}")
if len(sizes) > 1:
    a, b = sizes[0], sizes[-1]
    for what, name in (("first", "first index"), ("nocache", "index --no-cache"), ("edit", "one-edit index")):
        print(f"{name} {a} -> {b} pages: x{best[(b, what)][0] / max(best[(a, what)][0], 1):.1f} "
              f"for x{b / a:.0f} pages")
PY
