#!/usr/bin/env bash
# `skav cap audit-diff OLD NEW` on a generated repository of 2,000 pages in
# two commits (mixed links, bare URLs, inline and block HTML; about a tenth
# of the pages changed). Anchor: `git grep -n -I -E 'https?://|<[a-z]' OLD
# NEW -- '*.md'` on the same repository, the plain search for the same
# markers. Prints both means and the ratio (the goal is at most 4).
#
#   bench/cap_audit_diff_bench.sh [path/to/skav] [pages]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-2000}"
runs="${RUNS:-10}"
py=/usr/bin/python3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
repo="$work/repo"
mkdir -p "$repo"
g() { git -C "$repo" -c user.name=b -c user.email=b@example.org -c commit.gpgsign=false "$@"; }
g init -q

gen() {
  "$py" - "$repo" "$pages" "$1" <<'PY'
import os, random, sys
repo, n, rev = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7 + rev)
domains = ["example.org", "docs.example.net", "wiki.example.com", "cdn.example.io"] + (["new.example.dev"] if rev else [])
html = ["<b>bold</b>", "<div class=\"note\">aside</div>", "<span title=x>t</span>", "<kbd>Ctrl</kbd>"]
for i in range(n):
    if rev and i % 10 != 0:
        continue
    d = os.path.join(repo, "notes", "d%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    lines = ["# Page %d rev %d" % (i, rev), ""]
    for j in range(30):
        r = rng.random()
        dom = rng.choice(domains)
        if r < 0.2:
            lines.append("See [ref %d](https://%s/p/%d/%d) and [[page %d]]." % (j, dom, i, j, (i + j) % n))
        elif r < 0.3:
            lines.append("Bare link http://www.%s/x/%d, then text." % (dom, j))
        elif r < 0.4:
            lines.append("Some %s inline." % rng.choice(html))
        elif r < 0.42 and rev:
            lines.append("<iframe src=\"https://%s/embed\"></iframe>" % dom)
        else:
            lines.append("Plain prose line %d of page %d with nothing to find in it at all." % (j, i))
    with open(os.path.join(d, "page-%04d.md" % i), "w") as f:
        f.write("\n".join(lines) + "\n")
PY
}
gen 0; g add -A; g commit -q -m old
gen 1; g add -A; g commit -q -m new
printf '%s pages, %s runs each\n' "$pages" "$runs"

q() { printf '%q' "$1"; }
audit="sh -c '$(q "$skav") -d $(q "$repo") cap audit-diff HEAD~1 HEAD >/dev/null; test \$? -le 1'"
grep_cmd="sh -c 'git -C $(q "$repo") grep -n -I -E \"https?://|<[a-z]\" HEAD~1 HEAD -- \"*.md\" >/dev/null'"
mean() { "$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"; }
hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/audit.json" "$audit" >/dev/null 2>&1
hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/grep.json" "$grep_cmd" >/dev/null 2>&1
t_audit="$(mean "$work/audit.json")"
t_grep="$(mean "$work/grep.json")"
findings="$("$skav" -d "$repo" cap audit-diff HEAD~1 HEAD | head -1 || true)"
"$py" -c '
import sys
a, g = float(sys.argv[1]), float(sys.argv[2])
print("audit-diff refs mode: %.1f ms (%s)" % (a * 1000, sys.argv[3]))
print("git grep anchor:      %.1f ms" % (g * 1000))
print("ratio audit / grep:   %.2f (goal <= 4)" % (a / g))' "$t_audit" "$t_grep" "$findings"
