#!/usr/bin/env bash
# The HTML of `skav ast sample FILE --stage post-render` from two builds,
# side by side: every page under examples/, the Markdown fixtures under
# tests/, the generated pages of page_size_bench.sh and any pages given.
# Prints the files that differ and the count.
#
#   bench/render_output_diff.sh OLD_SKAV NEW_SKAV [more pages...]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
old=$1 new=$2
shift 2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The bench's generated pages: prose of two sizes, a long table, a wide one.
python3 - "$work" <<'PY'
import sys, os
work = sys.argv[1]
words = "the quick brown fox jumps over the lazy dog while *some* words get `code` and **bold** text".split()
def gen(kind, mb, path):
    target = int(mb * 1024 * 1024)
    out, size, i = [], 0, 0
    if kind == "table":
        out.append("| a | b | c | d |\n|---|---|---|---|\n"); size = len(out[0])
    if kind == "wide":
        out.append("|" + "|".join(f"h{c}" for c in range(200)) + "|\n" + "|-" * 200 + "|\n"); size = len(out[0])
    while size < target:
        if kind == "wide":
            line = "|" + "|".join(chr(97 + (i + c) % 26) for c in range(200)) + "|\n"
        elif kind == "table":
            line = f"| cell {i} | *x* {i % 97} | `c{i}` | some words {i} |\n"
        else:
            line = " ".join(words[(i + k) % len(words)] for k in range(12)) + f" {i}.\n"
            if i % 6 == 5: line += "\n"
            if i % 400 == 0: line = f"\n## Section {i}\n\n" + line
        out.append(line); size += len(line); i += 1
    open(path, "w").write("".join(out))
gen("prose", 5, os.path.join(work, "prose5.md"))
gen("prose", 20, os.path.join(work, "prose20.md"))
gen("table", 2, os.path.join(work, "table.md"))
gen("wide", 2, os.path.join(work, "wide.md"))
PY
{
  find "$here/../examples" "$here/../tests" -name '*.md' -type f
  ls "$work"/*.md
  for f in "$@"; do echo "$f"; done
} >"$work/list"
total=0 differ=0
while IFS= read -r f; do
  total=$((total + 1))
  "$old" ast sample "$f" --stage post-render >"$work/a.html" 2>"$work/a.err" || true
  "$new" ast sample "$f" --stage post-render >"$work/b.html" 2>"$work/b.err" || true
  if ! cmp -s "$work/a.html" "$work/b.html" || ! cmp -s "$work/a.err" "$work/b.err"; then
    differ=$((differ + 1))
    echo "differs: $f"
  fi
done <"$work/list"
echo "$differ of $total pages differ"
