#!/usr/bin/env bash
# `skav blocks PAGE` on one page of many paragraphs (200,000 by default),
# every block against headings only, in JSON and table mode, with the index
# cache in place so that the timings are the listing's own.
# Uses hyperfine when installed, else a plain timing loop.
#
#   bench/blocks_bench.sh [path/to/skav] [paragraphs]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
paragraphs="${2:-200000}"
runs="${RUNS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"
mkdir -p "$vault"

python3 - "$vault/Big.md" "$paragraphs" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    for i in range(n):
        if i % 100 == 0:
            f.write(f"## Part {i // 100}\n\n")
        f.write(f"Paragraph {i} says something about  block {i}\nover two lines.\n\n")
PY
"$skav" -d "$vault" --json index >/dev/null 2>&1

declare -a names cmds
add() { names+=("$1"); cmds+=("$2"); }
q() { printf '%q' "$1"; }
S="$(q "$skav") -d $(q "$vault")"
add "blocks --json (all)"          "$S --json blocks Big"
add "blocks --json --type heading" "$S --json blocks Big --type heading"
add "blocks (table)"               "$S --format table blocks Big"

printf '%s paragraphs, %s runs each\n' "$paragraphs" "$runs"
for i in "${!names[@]}"; do
  if command -v hyperfine >/dev/null 2>&1; then
    hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$work/r.json" "${cmds[$i]}" >/dev/null 2>&1
    mean="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$work/r.json")"
  else
    start=$(date +%s.%N)
    for _ in $(seq "$runs"); do bash -c "${cmds[$i]}" >/dev/null 2>&1 || true; done
    end=$(date +%s.%N)
    mean="$(python3 -c "print(($end-$start)/$runs)")"
  fi
  printf '%-30s %8.3f s\n' "${names[$i]}" "$mean"
done
