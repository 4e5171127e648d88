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
#
# BASELINE=path/to/older/skav adds that program's cold build and rebuild
# to the same run (each into a folder of its own), for a before/after.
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

edit="$(cd "$vault" && find . -name '*.md' -not -path './.skav/*' | sort | awk 'NR == 1')"
cp "$vault/$edit" "$work/edited.orig"
# cold_and_rebuild NAME PROGRAM: a cold build, one page edited, a rebuild;
# the page is put back afterwards so every program sees the same vault.
cold_and_rebuild() {
  local name=$1 program=$2 out="$work/site-$1"
  run "${name}_cold" "$out" "$program" -d "$vault" -v build --theme "$theme" --out-dir "$out"
  printf '\nOne more line after the edit.\n' >>"$vault/$edit"
  run "${name}_rebuild" "$out" "$program" -d "$vault" -v build --theme "$theme" --out-dir "$out"
  cp "$work/edited.orig" "$vault/$edit"
}
names="skav"
cold_and_rebuild skav "$skav"
if [ -n "${BASELINE:-}" ]; then
  cold_and_rebuild baseline "$BASELINE"
  names="skav baseline"
fi

hout="$work/hugo-out"
run hugo_cold "$hout" hugo --quiet -s "$hsite" -d "$hout"
printf '\nOne more line after the edit.\n' >>"$hsite/content/$edit"
run hugo_rebuild "$hout" hugo --quiet -s "$hsite" -d "$hout"

echo "$pages pages, theme $theme, no history; skav $("$skav" --version 2>/dev/null | awk 'NR == 1'), $(hugo version | cut -d' ' -f1-2)"
echo "load: $(uptime | sed 's/.*load average/load average/')"
python3 - "$work" "$pages" $names <<'PY'
import os, re, sys
work, pages, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
rows = {}
for line in open(os.path.join(work, "results")):
    name, ms, kb = line.split()
    rows[name] = (int(ms), int(kb))
def written(name):
    err = open(os.path.join(work, name + ".err"), errors="replace").read()
    out = ""
    m = re.search(r"\[skav\] files: written=(\d+) unchanged=(\d+) bytes=(\d+)", err)
    if m:
        out += f", wrote {int(m.group(1))} files / {int(m.group(3)) / 1e6:.1f} MB ({int(m.group(2))} unchanged)"
    m = re.search(r"\[skav\] og: wrote (\d+) images in (\d+) ms", err)
    if m and int(m.group(2)) > 0:
        out += f", cards+pages step {int(m.group(2))} ms ({int(m.group(1)) / (int(m.group(2)) / 1000):.0f} cards/s)"
    m = re.search(r"\[skav\] pages: rendered=(\d+) reused=(\d+)", err)
    if m:
        out += f", pages rendered {m.group(1)} reused {m.group(2)}"
    return out
order = [f"{n}_{k}" for n in names for k in ("cold", "rebuild")] + ["hugo_cold", "hugo_rebuild"]
for name in order:
    ms, kb = rows[name]
    tree = int(open(os.path.join(work, name + ".bytes")).read()) / 1e6
    extra = written(name) if not name.startswith("hugo") else ""
    print(f"  {name:17s} {ms:7d} ms  {pages / (ms / 1000):8.0f} pages/s  tree {tree:7.1f} MB  "
          f"peak RSS {kb / 1024:6.0f} MB{extra}")
for n in names:
    cold, re_ = rows[f"{n}_cold"][0], rows[f"{n}_rebuild"][0]
    print(f"  {n}: vs hugo cold {rows['hugo_cold'][0] / cold:.2f}x (target > 1); "
          f"rebuild / cold {100 * re_ / cold:.0f}% (target < 20%)")
PY
