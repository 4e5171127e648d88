#!/usr/bin/env bash
# `skav index` after a one-line edit on a generated vault (default 10,000
# pages): the time of the whole command and of each of its steps (from the
# `-v` step line), over several runs, each after editing another page.
# Target: under 0.5 s for the whole command.
#
#   bench/index_edit_bench.sh [path/to/skav] [pages]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-10000}"
runs="${RUNS:-10}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"

python3 "$here/gen_vault.py" "$vault" --pages "$pages" >/dev/null 2>&1
"$skav" -d "$vault" --json index >/dev/null 2>&1  # the cold build
"$skav" -d "$vault" --json index >/dev/null 2>&1  # settles the cache

mapfile -t files < <(cd "$vault" && find . -name '*.md' -not -path './.skav/*' | sort | head -n "$runs")
: >"$work/times"
for i in $(seq 0 $((runs - 1))); do
  f="$vault/${files[$i]}"
  printf 'One more line, edit %d.\n' "$i" >>"$f"
  start=$(date +%s%N)
  "$skav" -d "$vault" --json -v index >"$work/out" 2>"$work/err"
  end=$(date +%s%N)
  steps="$(grep '^step times:' "$work/err" || true)"
  docs="$(grep '^search index documents:' "$work/err" || true)"
  echo "$(( (end - start) / 1000000 )) | $steps | $docs" >>"$work/times"
done

echo "$pages pages, $runs one-line edits, one \`skav index\` after each"
cat "$work/times" | sed 's/^/  ms: /'
python3 - "$work/times" <<'PY'
import sys, statistics
ms = [int(line.split("|")[0]) for line in open(sys.argv[1])]
print(f"whole command: mean {statistics.mean(ms):.0f} ms, median {statistics.median(ms):.0f} ms, "
      f"max {max(ms)} ms (target < 500 ms)")
PY
