#!/usr/bin/env bash
# `skav build` of a generated vault (default 10,000 pages, docs theme, no
# history) side by side with Hugo (Debian's hugo) building the same pages
# with minimal templates: a cold build into an empty directory, then a
# rebuild after editing one page. For each: wall time, pages per second,
# bytes of the output tree (and, for skav, bytes it wrote), peak memory.
# Targets: skav faster than Hugo cold; the rebuild under 20% of the cold
# build.
#
#   bench/site_build_bench.sh [path/to/skav] [pages]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-10000}"
theme="${THEME:-docs}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"

command -v hugo >/dev/null || { echo "hugo is not installed (scripts/install-deps.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

python3 "$here/gen_vault.py" "$vault" --pages "$pages" >/dev/null 2>&1
"$skav" -d "$vault" --json index >/dev/null 2>&1  # the index cache, as a user's vault has it
rm -rf "$vault/.skav/jj" "$vault/.skav/history"  # no history: the index snapshots the vault

# The same pages as a Hugo site: content/ mirrors the vault's folders.
hsite="$work/hugo"
mkdir -p "$hsite/layouts/_default" "$hsite/content"
(cd "$vault" && find . -name '*.md' -not -path './.skav/*' -exec cp --parents -t "$hsite/content/" {} +)
cat >"$hsite/config.toml" <<'EOF'
baseURL = "https://example.org/skav/"
title = "bench"
disableKinds = ["taxonomy", "term", "RSS"]
[markup.goldmark.renderer]
unsafe = false
EOF
cat >"$hsite/layouts/_default/single.html" <<'EOF'
<!doctype html><html><head><meta charset="utf-8"><title>{{ .Title }}</title></head><body><main>{{ .Content }}</main></body></html>
EOF
cat >"$hsite/layouts/_default/list.html" <<'EOF'
<!doctype html><html><head><meta charset="utf-8"><title>{{ .Title }}</title></head><body><ul>{{ range .Pages }}<li><a href="{{ .RelPermalink }}">{{ .Title }}</a></li>{{ end }}</ul></body></html>
EOF
cp "$hsite/layouts/_default/list.html" "$hsite/layouts/index.html"

# run NAME OUTDIR COMMAND...: prints "NAME ms peak_kb"
run() {
  local name=$1 out=$2
  shift 2
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >"$work/$name.out" 2>"$work/$name.err"
  end=$(date +%s%N)
  echo "$name $(( (end - start) / 1000000 )) $(tail -n1 "$work/rss")" >>"$work/results"
  du -sb "$out" | cut -f1 >"$work/$name.bytes"
}
: >"$work/results"

out="$work/site"
run skav_cold "$out" "$skav" -d "$vault" -v build --theme "$theme" --out-dir "$out"
edit="$(cd "$vault" && find . -name '*.md' -not -path './.skav/*' | sort | head -n1)"
printf '\nOne more line after the edit.\n' >>"$vault/$edit"
run skav_rebuild "$out" "$skav" -d "$vault" -v build --theme "$theme" --out-dir "$out"

hout="$work/hugo-out"
run hugo_cold "$hout" hugo --quiet -s "$hsite" -d "$hout"
printf '\nOne more line after the edit.\n' >>"$hsite/content/$edit"
run hugo_rebuild "$hout" hugo --quiet -s "$hsite" -d "$hout"

echo "$pages pages, theme $theme, no history; skav $("$skav" --version 2>/dev/null | head -n1), $(hugo version | cut -d' ' -f1-2)"
python3 - "$work" "$pages" <<'PY'
import os, re, sys
work, pages = sys.argv[1], int(sys.argv[2])
rows = {}
for line in open(os.path.join(work, "results")):
    name, ms, kb = line.split()
    rows[name] = (int(ms), int(kb))
def written(name):
    err = open(os.path.join(work, name + ".err"), errors="replace").read()
    m = re.search(r"\[skav\] files: written=(\d+) unchanged=(\d+) bytes=(\d+)", err)
    return f", wrote {int(m.group(1))} files / {int(m.group(3)) / 1e6:.1f} MB ({int(m.group(2))} unchanged)" if m else ""
for name in ("skav_cold", "skav_rebuild", "hugo_cold", "hugo_rebuild"):
    ms, kb = rows[name]
    tree = int(open(os.path.join(work, name + ".bytes")).read()) / 1e6
    extra = written(name) if name.startswith("skav") else ""
    print(f"  {name:13s} {ms:7d} ms  {pages / (ms / 1000):8.0f} pages/s  tree {tree:7.1f} MB  "
          f"peak RSS {kb / 1024:6.0f} MB{extra}")
cold, re_ = rows["skav_cold"][0], rows["skav_rebuild"][0]
print(f"  skav vs hugo cold: {rows['hugo_cold'][0] / cold:.2f}x (target > 1); "
      f"skav rebuild / cold: {100 * re_ / cold:.0f}% (target < 20%)")
PY
