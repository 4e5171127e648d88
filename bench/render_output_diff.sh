#!/usr/bin/env bash
# The HTML of `skav ast sample FILE --stage post-render` from two builds,
# side by side: every page under examples/, the Markdown fixtures under
# tests/, the generated pages of page_size_bench.sh and any pages given.
# Prints the files that differ and the count. Pages whose bytes differ but
# whose HTML reads as the same tree (bench/html_tree, built with the
# benchmarks; HTML_TREE= names another) count as the same document and
# are counted apart.
#
#   bench/render_output_diff.sh OLD_SKAV NEW_SKAV [more pages...]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
old=$1 new=$2
shift 2
tree=${HTML_TREE:-$here/../build/bench/html_tree}
[ -x "$tree" ] || tree=
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The bench's generated pages: prose of two sizes, a long table, a wide one.
python3 "$here/gen_pages.py" prose 5 "$work/prose5.md"
python3 "$here/gen_pages.py" prose 20 "$work/prose20.md"
python3 "$here/gen_pages.py" table 2 "$work/table.md"
python3 "$here/gen_pages.py" wide 2 "$work/wide.md"
# The first MB of the help vault's pages joined (link-heavy, code spans,
# tables whose links escape their bar), and the same after a link whose
# text could move a code boundary, which sends it through the placing parse.
python3 "$here/gen_help_vault.py" --pages 6289 "$work/help" >/dev/null
find "$work/help" -name '*.md' -type f -print0 | LC_ALL=C sort -z | xargs -0 awk 'FNR == 1 && NR > 1 { print "" } 1' 2>/dev/null |
  head -c 1048576 >"$work/help1.md" || true
{ printf 'See [[Code`tick]].\n\n'; cat "$work/help1.md"; } >"$work/helpx1.md"
rm -rf "$work/help"
{
  find "$here/../examples" "$here/../tests" -name '*.md' -type f
  ls "$work"/*.md
  for f in "$@"; do echo "$f"; done
} >"$work/list"
total=0 differ=0 same_tree=0
while IFS= read -r f; do
  total=$((total + 1))
  "$old" ast sample "$f" --stage post-render >"$work/a.html" 2>"$work/a.err" || true
  "$new" ast sample "$f" --stage post-render >"$work/b.html" 2>"$work/b.err" || true
  if cmp -s "$work/a.err" "$work/b.err" && ! cmp -s "$work/a.html" "$work/b.html" && [ -n "$tree" ] &&
    cmp -s <("$tree" "$work/a.html") <("$tree" "$work/b.html"); then
    same_tree=$((same_tree + 1))
  elif ! cmp -s "$work/a.html" "$work/b.html" || ! cmp -s "$work/a.err" "$work/b.err"; then
    differ=$((differ + 1))
    echo "differs: $f"
  fi
done <"$work/list"
echo "$differ of $total pages differ"
echo "$same_tree of $total pages differ in bytes only, with the same tree${tree:+ ($tree)}"
