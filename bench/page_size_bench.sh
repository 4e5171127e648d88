#!/usr/bin/env bash
# One large page, side by side with cmark-gfm (Debian's, extensions on):
# `skav ast sample --stage post-render` of prose pages of growing size and
# of one large table, against `cmark-gfm -e table -e strikethrough -e autolink
# -e tagfilter -e tasklist` on the same file; then `skav build` of a vault
# whose one page holds N links or N footnotes, against cmark-gfm on that
# page. For each: wall time and peak memory, the ratios to cmark-gfm and to
# the page's size. Targets: post-render
# at most 1.5 times cmark-gfm's time, memory at most 10 times the page; a page
# of 100,000 links and one of 100,000 footnotes each build in at most 1 s.
#
# The post-render rows are the page's Markdown to HTML, so the 50 MB row
# is also the one to hold at most 1.0 times cmark-gfm.
#
#   bench/page_size_bench.sh [path/to/skav] [sizes in MB, default "5 10 20 50"]
#   env: ROUNDS (default 3), LINKS, PARAGRAPH_LINKS, FOOTNOTES (the N of each row),
#        REAL_PAGE (a file of real pages; unset, one is gathered, see below)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
sizes="${2:-5 10 20 50}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
command -v cmark-gfm >/dev/null || { echo "cmark-gfm is not installed (apt-get install cmark-gfm)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

# measure OUT COMMAND...: "ms peak_kb" of one run, output to OUT.
measure1() {
  local out=$1
  shift
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >"$out" 2>"$work/err" || { cat "$work/err" >&2; return 1; }
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $(tail -n1 "$work/rss")"
}
rounds=${ROUNDS:-3}
# pair OUT_A CMD_A... -- OUT_B CMD_B...: the two commands alternating for
# $rounds rounds; "a_ms a_kb b_ms b_kb", each the least over the rounds.
pair() {
  local a=() b=() seen=0 arg
  for arg in "$@"; do
    if [ "$arg" = "--" ]; then seen=1; continue; fi
    if [ $seen = 0 ]; then a+=("$arg"); else b+=("$arg"); fi
  done
  local am=999999999 ak=0 bm=999999999 bk=0 r ms kb
  for ((r = 0; r < rounds; r++)); do
    [ -n "${BEFORE_A:-}" ] && eval "$BEFORE_A"
    read -r ms kb <<<"$(measure1 "${a[@]}")"
    (( ms < am )) && am=$ms
    (( kb > ak )) && ak=$kb
    read -r ms kb <<<"$(measure1 "${b[@]}")"
    (( ms < bm )) && bm=$ms
    (( kb > bk )) && bk=$kb
  done
  echo "$am $ak $bm $bk"
}

gen() {  # gen KIND MB PATH
  python3 "$here/gen_pages.py" "$@"
}

ext=(-e table -e strikethrough -e autolink -e tagfilter -e tasklist)
printf '%-16s %9s %9s %7s %10s %10s %8s\n' "page" "skav ms" "cmark ms" "ratio" "skav MB" "cmark MB" "RSS/page"
row() {  # row LABEL FILE
  local label=$1 file=$2 s c bytes
  read -r sms skb cms ckb <<<"$(pair "$work/skav.out" "$skav" ast sample "$file" --stage post-render -- \
    "$work/cmark.out" cmark-gfm "${ext[@]}" "$file")"
  bytes=$(stat -c %s "$file")
  python3 -c "
s_ms, c_ms, s_kb, c_kb, b = $sms, $cms, $skb, $ckb, $bytes
print(f'%-16s %9d %9d %6.2fx %10.0f %10.0f %7.1fx' % ('$label', s_ms, c_ms, s_ms / max(c_ms, 1), s_kb / 1024, c_kb / 1024, s_kb * 1024 / b))"
}
for mb in $sizes; do
  gen prose "$mb" "$work/prose.md"
  row "prose ${mb} MB" "$work/prose.md"
done
# Real pages: REAL_PAGE names a file of them; unset, the machine's own
# Markdown files (outside /work, /tmp and /proc) and this tree's docs and
# npm packages are joined, over again until 50 MB, and cut there. Their
# link and footnote definitions are carried from piece to piece.
real="${REAL_PAGE:-}"
if [ -z "$real" ]; then
  real="$work/real.md"
  { find / -xdev \( -path /work -o -path /tmp -o -path /proc \) -prune -o -name '*.md' -size +2k -type f -print 2>/dev/null
    find "$here/../docs" -name '*.md' -type f
    find "$here/.." -path '*/node_modules/*' -name '*.md' -type f 2>/dev/null; } >"$work/real.list"
  for _ in 1 2 3 4 5 6 7 8; do
    while IFS= read -r f; do cat "$f"; echo; done <"$work/real.list"
  done | head -c $((50 * 1024 * 1024)) >"$real" || true
fi
row "real pages $(( $(stat -c %s "$real") / 1048576 )) MB" "$real"
gen table 2 "$work/table.md"
row "table 2 MB" "$work/table.md"
gen wide 2 "$work/wide.md"
row "5000x200 table" "$work/wide.md"
# The same table as the hook AST (`ast sample`, transform stage), whose
# tree leaves tables out: the cost is the parse.
read -r sms skb cms ckb <<<"$(pair "$work/skav.out" "$skav" ast sample "$work/wide.md" -- \
  "$work/cmark.out" cmark-gfm "${ext[@]}" "$work/wide.md")"
python3 -c "print('%-16s %9d %9d %6.2fx %10.0f %10.0f' % ('5000x200 ast', $sms, $cms, $sms / max($cms, 1), $skb / 1024, $ckb / 1024))"

# A vault of one hub page with N links (to 200 small pages, each linked
# N / 200 times) or one page of N footnotes; the anchor is cmark-gfm on the
# same page (footnotes on for the notes). Rounds alternate the two, the
# least time of each is shown. In "links" the hub is one paragraph, so
# every linked page's card carries all of it as its excerpt: the site grows
# with N times the 200 pages, shown as "site MB", and writing it is most of
# the time. In "links, paragraphs" each line is a paragraph of its own, so
# a card holds the hub's first 12: what is left is the cost of the links.
echo
printf '%-22s %9s %9s %7s %10s %8s %9s\n' "build" "skav ms" "cmark ms" "ratio" "skav MB" "RSS/page" "site MB"
build_row() {  # build_row LABEL VAULT PAGE CMARK-EXTRA...
  local label=$1 vault=$2 page=$3 site="$work/site-$(basename "$2")"
  shift 3
  "$skav" -d "$vault" --json index >/dev/null 2>&1
  rm -rf "$vault/.skav/jj" "$vault/.skav/history"
  read -r ms kb cms ckb <<<"$(BEFORE_A="rm -rf '$site'" pair "$work/b.out" "$skav" -d "$vault" build --out-dir "$site" -- \
    "$work/cmark.out" cmark-gfm "${ext[@]}" "$@" "$page")"
  local bytes site_kb
  bytes=$(stat -c %s "$page")
  site_kb=$(du -sk "$site" | cut -f1)
  rm -rf "$site"
  python3 -c "
ms, cms, kb, b, skb = $ms, $cms, $kb, $bytes, $site_kb
print(f'%-22s %9d %9d %6.2fx %10.0f %7.1fx %9.0f' % ('$label', ms, cms, ms / max(cms, 1), kb / 1024, kb * 1024 / b, skb / 1024))"
}
links_vault() {  # links_vault DIR N LINE_END
  mkdir -p "$1/p"
  python3 - "$@" <<'PY'
import sys, os
root, n, end = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode().decode("unicode_escape")
with open(os.path.join(root, "Hub.md"), "w") as f:
    f.write("# Hub\n\n")
    for i in range(n):
        f.write((f"See [[P{i % 200}]] and [[p{i % 200}|again]]." if i % 2 else f"Link [[P{i % 200}]].") + end)
for i in range(200):
    open(os.path.join(root, "p", f"P{i}.md"), "w").write(f"Page {i}, back to [[Hub]].\n")
PY
}
v="$work/wide-vault"
mkdir -p "$v"
cp "$work/wide.md" "$v/Table.md"
build_row "5000x200 table" "$v" "$v/Table.md"
rm -rf "$v"
for n in ${LINKS:-12500 25000 50000 100000}; do
  v="$work/links-$n"
  links_vault "$v" "$n" '\n'
  build_row "$n links" "$v" "$v/Hub.md"
  rm -rf "$v"
done
for n in ${PARAGRAPH_LINKS:-10000 100000}; do
  v="$work/plinks-$n"
  links_vault "$v" "$n" '\n\n'
  build_row "$n links, paragraphs" "$v" "$v/Hub.md"
  rm -rf "$v"
done
for n in ${FOOTNOTES:-10000 100000}; do
  v="$work/notes-$n"
  mkdir -p "$v"
  python3 - "$v/Notes.md" "$n" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    f.write("# Notes\n\n")
    for i in range(n):
        f.write(f"Claim {i}[^n{i}].\n\n")
    for i in range(n):
        f.write(f"[^n{i}]: Source {i}.\n")
PY
  build_row "$n footnotes" "$v" "$v/Notes.md" -e footnotes
  rm -rf "$v"
done
echo "load: $(uptime | sed 's/.*load average/load average/')"
