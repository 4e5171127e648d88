#!/usr/bin/env bash
# Large vaults side by side with ripgrep reading the same pages, in one run:
# for each size a generated vault (1,000 and 10,000 pages by default; add
# 100000 as a size for the slow one) and one table of
#   index --no-cache, first index, index with nothing changed   vs rg -c '\[\['
#   index after a one-page edit                                 (seconds)
#   warm links P, warm backlinks P                              vs rg -l -F '[[P]]'
#   warm check                                                  vs rg -c '\[\['
#   --at HEAD~10 stats                                          vs stats
#   .skav/ size after 20 snapshots                              vs the vault
#   peak RSS of index and of warm links
#   skav --version                                              vs rg --version
# Times are the median of RUNS runs (default 5; heavy rows fewer). With
# WARM_ONLY=1 only the quick rows (warm links, backlinks and check, and
# --version) are timed, after one untimed index.
#
#   bench/large_vault.sh [path/to/skav] [sizes...]      e.g. ... build/src/main/skav 10000 100000
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
shift || true
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(1000 10000)
runs="${RUNS:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
skav="$(cd "$(dirname "$skav")" && pwd)/$(basename "$skav")"

# median_ms PREPARE COMMAND: median wall milliseconds of COMMAND over $runs
# runs, PREPARE (a shell snippet, may be :) run untimed before each.
median_ms() {
  local prep="$1" cmd="$2" n="${3:-$runs}" i s e
  : >"$work/t"
  for ((i = 0; i < n; i++)); do
    bash -c "$prep" >/dev/null 2>&1
    s=$(date +%s%N)
    bash -c "$cmd" >/dev/null 2>&1 || true
    e=$(date +%s%N)
    echo $(((e - s) / 1000)) >>"$work/t"
  done
  python3 -c 'import sys,statistics; print(f"{statistics.median(int(l) for l in open(sys.argv[1]))/1000:.1f}")' "$work/t"
}
# peak_mb COMMAND: peak resident set of one run, in MB.
peak_mb() {
  /usr/bin/time -f '%M' -o "$work/rss" bash -c "exec $1" >/dev/null 2>&1 || true
  python3 -c 'import sys; print(f"{int(open(sys.argv[1]).read().split()[-1])/1024:.0f}")' "$work/rss"
}
ratio() { python3 -c 'import sys; a,b=map(float,sys.argv[1:]); print(f"{a/b:.2f}" if b > 0 else "-")' "$1" "$2"; }
row() { printf '  %-34s %12s %12s %10s %s\n' "$@"; }
q() { printf '%q' "$1"; }

for pages in "${sizes[@]}"; do
  vault="$work/v$pages"
  python3 "$here/gen_vault.py" "$vault" --pages "$pages" >/dev/null
  V="$(q "$vault")"
  S="$(q "$skav") -d $V --json"
  heavy=$runs
  [ "$pages" -ge 100000 ] && heavy=1
  [ "$pages" -ge 10000 ] && [ "$heavy" -gt 3 ] && heavy=3
  vault_kb=$(du -sk --exclude=.skav "$vault" | cut -f1)
  echo "== $pages pages ($((vault_kb / 1024)) MB of pages), median of $runs runs ($heavy for index rows)"
  row "" "skav ms" "baseline ms" "ratio" "baseline"

  rgc=$(median_ms : "rg -c '\\[\\[' $V")
  if [ -n "${WARM_ONLY:-}" ]; then
    "$skav" -d "$vault" index >/dev/null 2>&1
  else
  t=$(median_ms : "$S --no-cache index" "$heavy")
  row "index --no-cache" "$t" "$rgc" "$(ratio "$t" "$rgc")" "rg -c '\\[\\['"
  t=$(median_ms "rm -rf $V/.skav" "$S index" "$heavy")
  rss_index=$(bash -c "rm -rf $V/.skav"; peak_mb "$S index")
  row "first index" "$t" "$rgc" "$(ratio "$t" "$rgc")" "rg -c '\\[\\['"
  "$skav" -d "$vault" index >/dev/null 2>&1
  t=$(median_ms : "$S index")
  row "index, nothing changed" "$t" "$rgc" "$(ratio "$t" "$rgc")" "rg -c '\\[\\['"
  # Each timed run follows a one-line edit of another page; 20 edits in
  # all, so the history then holds 20 snapshots or more.
  mapfile -t pagefiles < <(cd "$vault" && find . -name '*.md' -not -path './.skav/*' | sort | head -n 20)
  : >"$work/edit"
  for i in $(seq 0 19); do
    printf 'One more line, edit %d.\n' "$i" >>"$vault/${pagefiles[$i]}"
    s=$(date +%s%N)
    "$skav" -d "$vault" --json index >/dev/null 2>&1
    e=$(date +%s%N)
    echo $(((e - s) / 1000)) >>"$work/edit"
  done
  t=$(python3 -c 'import sys,statistics; print(f"{statistics.median(int(l) for l in open(sys.argv[1]))/1000:.1f}")' "$work/edit")
  row "index after a one-page edit" "$t" "" "" "(target 500 ms at 10k)"
  fi

  page="$("$skav" -d "$vault" --json stats --top 1 2>/dev/null |
          python3 -c 'import json,sys; print(json.load(sys.stdin)["most_linked"][0]["page"])')"
  P="$(q "$page")"
  "$skav" -d "$vault" --json links "$page" >/dev/null 2>&1  # settles the cache
  rgl=$(median_ms : "rg -l -F $(q "[[$page]]") $V")
  t=$(median_ms : "$S links $P")
  row "links P (warm)" "$t" "$rgl" "$(ratio "$t" "$rgl")" "rg -l -F '[[P]]'"
  t=$(median_ms : "$S backlinks $P")
  row "backlinks P (warm)" "$t" "$rgl" "$(ratio "$t" "$rgl")" "rg -l -F '[[P]]'"
  "$skav" -d "$vault" --json check >/dev/null 2>&1 || true  # keeps its rule findings
  t=$(median_ms : "$S check")
  row "check (warm)" "$t" "$rgc" "$(ratio "$t" "$rgc")" "rg -c '\\[\\['"
  rss_links=$(peak_mb "$S links $P")
  if [ -z "${WARM_ONLY:-}" ]; then
  st=$(median_ms : "$S stats")
  t=$(median_ms : "$S --at HEAD~10 stats")
  row "--at HEAD~10 stats" "$t" "$st" "$(ratio "$t" "$st")" "stats (warm)"
  snaps=$(git --git-dir="$vault/.skav/jj" rev-list --count --all 2>/dev/null || echo "?")
  skav_kb=$(du -sk "$vault/.skav" | cut -f1)
  row ".skav size, MB ($snaps snapshots)" "$((skav_kb / 1024))" "$((vault_kb / 1024))" "$(ratio "$skav_kb" "$vault_kb")" "the vault"
  row "peak RSS, MB: first index" "$rss_index" "" "" "(target < 1024 at 100k)"
  fi
  row "peak RSS, MB: links P (warm)" "$rss_links" "" "" "(target < 100)"
  if [ "$pages" = "${sizes[0]}" ]; then
    rv=$(RUNS=20 median_ms : "rg --version" 20)
    t=$(RUNS=20 median_ms : "$(q "$skav") --version" 20)
    row "skav --version" "$t" "$rv" "$(ratio "$t" "$rv")" "rg --version"
  fi
  rm -rf "$vault"
done
