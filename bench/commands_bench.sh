#!/usr/bin/env bash
# Whole-command timings of the report commands on a generated 10,000-page
# vault, side by side with ripgrep finding the same links:
#   cold  skav --no-cache index
#   warm  skav links <page>, skav check, skav stats (index cache in place)
#   --no-cache runs of the same commands, for the warm/cold ratio
#   rg -l -F '[[<page>]]'
# and whether the warm runs left .skav/index.json as it was (an unchanged
# vault must not rewrite its cache).
# Uses hyperfine when installed, else a plain timing loop.
#
#   bench/commands_bench.sh [path/to/skav] [pages]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-10000}"
runs="${RUNS:-10}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"

python3 "$here/gen_vault.py" "$vault" --pages "$pages" >/dev/null
# The most linked page makes the fairest `links`/rg pair: both must look at
# every page.
page="$("$skav" -d "$vault" --json stats --top 1 2>/dev/null |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["most_linked"][0]["page"])')"
"$skav" -d "$vault" --json index >/dev/null 2>&1  # the warm runs start from a written cache
"$skav" -d "$vault" --json links "$page" >/dev/null 2>&1  # settles touched times into the cache
cache_stamp() { stat -c '%i %Y.%y' "$vault/.skav/index.json"; }
stamp_before="$(cache_stamp)"

declare -a names cmds
add() { names+=("$1"); cmds+=("$2"); }
q() { printf '%q' "$1"; }
S="$(q "$skav") -d $(q "$vault") --json"
add "index --no-cache (cold)" "$S --no-cache index"
add "links (warm)"            "$S links $(q "$page")"
add "links --no-cache"        "$S --no-cache links $(q "$page")"
add "check (warm)"            "$S check"
add "check --no-cache"        "$S --no-cache check"
add "stats (warm)"            "$S stats"
add "stats --no-cache"        "$S --no-cache stats"
add "rg -l -F [[page]]"       "rg -l -F $(q "[[$page]]") $(q "$vault")"

declare -A mean cpu
# shellcheck source=bench/time_commands.sh
source "$here/time_commands.sh"
time_commands

if [ "$(cache_stamp)" = "$stamp_before" ]; then rewritten=no; else rewritten=yes; fi
rg_s="${mean["rg -l -F [[page]]"]}"
printf '%d pages, page %s, %s runs each\n' "$pages" "$page" "$runs"
# CPU time (user + system) tells more than wall time on a busy machine.
printf '%-26s %10s %10s %10s\n' command "mean ms" "x rg" "cpu ms"
for n in "${names[@]}"; do
  python3 -c "import sys; m=float(sys.argv[2]); r=float(sys.argv[3]); c=float(sys.argv[4]); print(f'{sys.argv[1]:<26} {m*1000:10.1f} {m/r:10.1f} {c*1000:10.1f}')" \
    "$n" "${mean[$n]}" "$rg_s" "${cpu[$n]}"
done
python3 - "${mean["links (warm)"]}" "${mean["links --no-cache"]}" "${mean["check (warm)"]}" \
  "${mean["check --no-cache"]}" "${mean["stats (warm)"]}" "${mean["stats --no-cache"]}" <<'PY'
import sys
lw, lc, cw, cc, sw, sc = map(float, sys.argv[1:])
print(f"warm/--no-cache: links {lw/lc:.2f} (target <= 0.50), check {cw/cc:.2f}, stats {sw/sc:.2f} (targets <= 1.00)")
PY
echo "index.json rewritten by the warm runs: $rewritten (expected: no)"
