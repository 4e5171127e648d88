#!/usr/bin/env bash
# `skav index` after a one-line edit on a generated vault (default 10,000
# pages): the time of the whole command and of each of its steps (from the
# `-v` step line), over several runs, each after editing another page.
# With BEFORE=path/to/another/skav, that build runs too, alternating with
# this one round by round on a copy of the vault with its own caches, and
# the minimum and median of both and their ratio are printed.
# Target: under 0.5 s for the whole command.
#
#   bench/index_edit_bench.sh [path/to/skav] [pages]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-10000}"
runs="${RUNS:-10}"
before="${BEFORE:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"

python3 "$here/gen_vault.py" "$vault" --pages "$pages" >/dev/null 2>&1
[ -n "$before" ] && cp -a "$vault" "$work/before"
settle() {  # the cold build, then a run that settles the cache
  "$1" -d "$2" --json index >/dev/null 2>&1
  "$1" -d "$2" --json index >/dev/null 2>&1
}
settle "$skav" "$vault"
[ -n "$before" ] && settle "$before" "$work/before"

mapfile -t files < <(cd "$vault" && find . -name '*.md' -not -path './.skav/*' | sort | head -n "$runs")
# edit_run NAME BINARY VAULT I: one edit and one timed index.
edit_run() {
  printf 'One more line, edit %d.\n' "$4" >>"$3/${files[$4]}"
  local start end steps docs
  start=$(date +%s%N)
  "$2" -d "$3" --json -v index >"$work/out" 2>"$work/err"
  end=$(date +%s%N)
  steps="$(grep '^step times:' "$work/err" || true)"
  docs="$(grep '^search index documents:' "$work/err" || true)"
  echo "$1 $(( (end - start) / 1000000 )) | $steps | $docs" >>"$work/times"
}
: >"$work/times"
for i in $(seq 0 $((runs - 1))); do
  [ -n "$before" ] && edit_run b "$before" "$work/before" "$i"
  edit_run s "$skav" "$vault" "$i"
done

echo "$pages pages, $runs one-line edits, one \`skav index\` after each (load $(cut -d' ' -f1-3 /proc/loadavg))"
sed 's/^/  ms: /' "$work/times"
python3 - "$work/times" <<'PY'
import sys, statistics
ms = {}
for line in open(sys.argv[1]):
    who, t = line.split("|")[0].split()
    ms.setdefault(who, []).append(int(t))
for who, name in (("s", "this build"), ("b", "BEFORE")):
    if who in ms:
        v = ms[who]
        print(f"{name}: min {min(v)} ms, median {statistics.median(v):.0f} ms, max {max(v)} ms (target < 500 ms)")
if "b" in ms:
    print(f"ratio: min {min(ms['s']) / min(ms['b']):.2f}, median {statistics.median(ms['s']) / statistics.median(ms['b']):.2f}")
PY
