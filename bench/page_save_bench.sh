#!/usr/bin/env bash
# One page saved through `PUT /api/pages/{slug}` of `skav serve` (the
# change service: re-load, search index, commit, snapshot) beside
# `skav index` run after the same edit, on a generated 2,000-page vault in
# a git repository. Each side is timed over the same number of edits, one
# after another; the figure is the median ratio. Target: save <= 1.2x index.
#
#   bench/page_save_bench.sh [build dir] [edits]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
edits="${2:-15}"
skav="$build/src/main/skav"
. "$here/serve_lib.sh"
[ -x "$skav" ] || { echo "build skav first" >&2; exit 1; }

vault="$work/vault"
python3 "$here/gen_vault.py" "$vault" --pages 2000 --page-bytes 4600 >/dev/null
git -C "$vault" init -q && git -C "$vault" add -A && git -C "$vault" -c user.name=b -c user.email=b@example.org commit -qm start
"$skav" -d "$vault" index >/dev/null
page="$(cd "$vault" && python3 -c 'import glob; print(sorted(p for p in glob.glob("**/*.md", recursive=True))[0])')"
slug="$(python3 -c 'import sys; p=sys.argv[1]; p=p[:-3]; print(p.lower().replace(" ", "-"))' "$page")"
start_serve "$skav" "$vault" "$work/serve.err"

now() { date +%s%N; }
save_ns=() index_ns=()
for i in $(seq 1 "$edits"); do
  printf '# Edited\n\nsave %d\n' "$i" > "$work/body"
  t0=$(now)
  code=$(curl -s -o /dev/null -w '%{http_code}' -X PUT --data-binary @"$work/body" "http://127.0.0.1:$skav_port/api/pages/$slug")
  t1=$(now)
  [ "$code" = 200 ] || { echo "PUT answered $code" >&2; exit 1; }
  save_ns+=($((t1 - t0)))
  printf '# Edited\n\nindex %d\n' "$i" > "$vault/$page"
  t0=$(now)
  "$skav" -d "$vault" index >/dev/null
  t1=$(now)
  index_ns+=($((t1 - t0)))
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
s=$(median "${save_ns[@]}") x=$(median "${index_ns[@]}")
awk -v s="$s" -v x="$x" 'BEGIN { printf "page save (API PUT): %.1f ms   skav index: %.1f ms   ratio %.2fx (target <= 1.2x)\n", s/1e6, x/1e6, s/x }'
