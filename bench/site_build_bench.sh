#!/usr/bin/env bash
# `skav build` of a generated vault (default 10,000 pages) with its history
# (made by `skav index`, as every vault has it), docs and default themes,
# side by side with Hugo (Debian's hugo) building the same pages with
# minimal templates. Cold builds into an empty directory, with no cache or
# graph positions left in the vault's .skav by a build before, the programs
# alternating, ROUNDS rounds (default 3), the fastest of each
# kept; then a rebuild after editing one page. For each: wall time, pages
# per second, bytes of the output tree, peak memory, and skav over Hugo.
# Targets: cold docs <= 0.7x Hugo, cold default <= 1.0x Hugo, the rebuild
# under 20% of the cold build. Then the same builds of a vault a tenth the
# size: bytes per page must stay about the same (output linear in pages).
#
#   bench/site_build_bench.sh [path/to/skav] [pages]
#
# ROUNDS=n sets the rounds; SMALL=0 leaves out the tenth-size vault.
# BASELINE=path/to/older/skav adds that program's cold builds of both
# themes to the same rounds (docs-base, default-base), alternating with
# the rest, so that two programs are compared under one load; it builds
# a copy of the vault indexed by itself.
# FULL=1 gives the Hugo site a page layout closer to the themes': a sidebar
# of every section with its first 60 pages, the page's table of contents
# and its tags, with the tag pages built (the fuller comparison).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-10000}"
rounds="${ROUNDS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

command -v hugo >/dev/null || { echo "hugo is not installed (scripts/install-deps.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

# make_vault DIR PAGES: the vault with its index cache and history, and the
# same pages as a Hugo site in DIR-hugo (content/ mirrors the folders).
make_vault() {
  local vault=$1 n=$2 hsite="$1-hugo"
  python3 "$here/gen_vault.py" "$vault" --pages "$n" >/dev/null 2>&1
  # The older program gets a copy of its own, indexed by itself: neither
  # then reads what the other left in .skav.
  [ -z "$baseline" ] || { cp -a "$vault" "$vault-base" && "$baseline" -d "$vault-base" --json index >/dev/null 2>&1; }
  "$skav" -d "$vault" --json index >/dev/null 2>&1
  [ -d "$vault/.skav/jj" ] || [ -d "$vault/.skav/history" ] || { echo "no history in $vault" >&2; exit 1; }
  mkdir -p "$hsite/layouts/_default" "$hsite/content"
  (cd "$vault" && find . -name '*.md' -not -path './.skav/*' -exec cp --parents -t "$hsite/content/" {} +)
  cat >"$hsite/config.toml" <<'TOML'
baseURL = "https://example.org/skav/"
title = "bench"
disableKinds = ["taxonomy", "term", "RSS"]
[markup.goldmark.renderer]
unsafe = false
TOML
  if [ "${FULL:-0}" = 1 ]; then
    sed -i 's/^disableKinds = .*/disableKinds = ["RSS"]/' "$hsite/config.toml"
    printf '[taxonomies]\ntag = "tags"\n' >>"$hsite/config.toml"
    cat >"$hsite/layouts/_default/single.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>{{ .Title }}</title></head><body>
<nav class="sidebar"><ul>{{ range .Site.Sections }}<li><a href="{{ .RelPermalink }}">{{ .Title }}</a><ul>{{ range first 60 .Pages }}<li><a href="{{ .RelPermalink }}">{{ .Title }}</a></li>{{ end }}</ul></li>{{ end }}</ul></nav>
<aside class="toc">{{ .TableOfContents }}</aside>
<main><h1>{{ .Title }}</h1>{{ .Content }}</main>
<footer>{{ with .Params.tags }}<ul class="tags">{{ range . }}<li><a href="{{ "tags/" | relURL }}{{ . | urlize }}/">{{ . }}</a></li>{{ end }}</ul>{{ end }}</footer>
</body></html>
HTML
  else
    echo '<!doctype html><html><head><meta charset="utf-8"><title>{{ .Title }}</title></head><body><main>{{ .Content }}</main></body></html>' \
      >"$hsite/layouts/_default/single.html"
  fi
  echo '<!doctype html><html><head><meta charset="utf-8"><title>{{ .Title }}</title></head><body><ul>{{ range .Pages }}<li><a href="{{ .RelPermalink }}">{{ .Title }}</a></li>{{ end }}</ul></body></html>' \
    >"$hsite/layouts/_default/list.html"
  cp "$hsite/layouts/_default/list.html" "$hsite/layouts/index.html"
}

# build NAME VAULT OUT: one build by NAME (docs, default or hugo) into OUT.
build() {
  local name=$1 vault=$2 out=$3
  case "$name" in
    hugo) hugo --quiet -s "$vault-hugo" -d "$out" ;;
    *-base) "$baseline" -d "$vault-base" -v build --theme "${name%-base}" --out-dir "$out" ;;
    *) "$skav" -d "$vault" -v build --theme "$name" --out-dir "$out" ;;
  esac
}
export -f build
baseline="${BASELINE:-}"
export skav baseline

# run KEY NAME VAULT OUT: appends "KEY ms peak_kb bytes" to results.
run() {
  local key=$1 name=$2 vault=$3 out=$4 start end
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/rss" bash -c 'build "$@"' _ "$name" "$vault" "$out" \
    >"$work/$key.out" 2>"$work/$key.err" || { echo "$key failed:" >&2; tail -3 "$work/$key.err" >&2; exit 1; }
  end=$(date +%s%N)
  echo "$key $(( (end - start) / 1000000 )) $(tail -n1 "$work/rss") $(du -sb "$out" | cut -f1)" >>"$work/results"
}
: >"$work/results"

vault="$work/vault"
make_vault "$vault" "$pages"
names=(docs default hugo)
cold=(docs default hugo ${BASELINE:+docs-base default-base})
for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < ${#cold[@]}; k++)); do
    name=${cold[$(( (k + r) % ${#cold[@]} ))]}
    rm -rf "$work/site-$name"
    # Cold: nothing a build left in the vault's state folder (its cache and
    # graph positions) either.
    rm -rf "$vault/.skav/site-cache" "$vault/.skav/graph-positions" "$vault-base/.skav/site-cache" \
      "$vault-base/.skav/graph-positions"
    run "${name}_cold" "$name" "$vault" "$work/site-$name"
  done
done
# The rebuild after one edit, on a build of the same theme just before:
# the vault keeps one build cache, that of its last build, so the last
# cold build of another theme would leave nothing fresh.
edit="$(cd "$vault" && find . -name '*.md' -not -path './.skav/*' | sort | awk 'NR == 1')"
cp "$vault/$edit" "$work/edited.orig"
for name in "${names[@]}"; do
  build "$name" "$vault" "$work/site-$name" >/dev/null 2>&1
  printf '\nOne more line after the edit.\n' >>"$vault/$edit"
  cp "$vault/$edit" "$vault-hugo/content/$edit"
  run "${name}_rebuild" "$name" "$vault" "$work/site-$name"
  cp "$work/edited.orig" "$vault/$edit"
  cp "$work/edited.orig" "$vault-hugo/content/$edit"
done

small=0
if [ "${SMALL:-1}" != 0 ] && [ "$pages" -ge 1000 ]; then
  small=$(( pages / 10 ))
  make_vault "$work/small" "$small"
  for name in "${names[@]}"; do run "${name}_small" "$name" "$work/small" "$work/small-$name"; done
fi

echo "$pages pages with history, $rounds rounds alternating; skav $("$skav" --version 2>/dev/null | awk 'NR == 1'), $(hugo version | cut -d' ' -f1-2)"
echo "load: $(uptime | sed 's/.*load average/load average/')"
python3 - "$work" "$pages" "$small" <<'PY'
import os, sys
work, pages, small = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rows = {}
for line in open(os.path.join(work, "results")):
    key, ms, kb, size = line.split()
    rows.setdefault(key, []).append((int(ms), int(kb), int(size)))
best = {k: min(v) for k, v in rows.items()}
def median(key):
    ms = sorted(m for m, _, _ in rows[key])
    return ms[len(ms) // 2] if len(ms) % 2 else (ms[len(ms) // 2 - 1] + ms[len(ms) // 2]) / 2
for name in ("docs", "default", "hugo"):
    for kind in ("cold", "rebuild"):
        ms, kb, size = best[f"{name}_{kind}"]
        runs = ", ".join(str(m) for m, _, _ in rows[f"{name}_{kind}"])
        print(f"  {name:8s} {kind:8s} {ms:7d} ms ({runs})  {pages / (ms / 1000):7.0f} pages/s  "
              f"tree {size / 1e6:8.1f} MB  peak RSS {kb / 1024:6.0f} MB")
for name in ("docs-base", "default-base"):
    if f"{name}_cold" in rows:
        ms, kb, size = best[f"{name}_cold"]
        runs = ", ".join(str(m) for m, _, _ in rows[f"{name}_cold"])
        print(f"  {name:12s} cold {ms:7d} ms ({runs})  tree {size / 1e6:8.1f} MB  peak RSS {kb / 1024:6.0f} MB")
hugo = best["hugo_cold"][0]
for name, target in (("docs", 0.7), ("default", 1.0)):
    cold, re_ = best[f"{name}_cold"][0], best[f"{name}_rebuild"][0]
    print(f"  {name}: cold / hugo {cold / hugo:.2f}x, median {median(f'{name}_cold') / median('hugo_cold'):.2f}x "
          f"(target <= {target}); rebuild / cold {100 * re_ / cold:.0f}% (target < 20%)")
    size, hugo_size = best[f"{name}_cold"][2], best["hugo_cold"][2]
    print(f"  {name}: {size / pages / 1e3:.1f} KB a page, Hugo {hugo_size / pages / 1e3:.1f}: {size / hugo_size:.2f}x (target <= 2)")
    if f"{name}-base_cold" in rows:
        base = best[f"{name}-base_cold"][0]
        print(f"  {name}-base: cold / hugo {base / hugo:.2f}x, median {median(f'{name}-base_cold') / median('hugo_cold'):.2f}x; "
              f"this / base {cold / base:.2f}x, median {median(f'{name}_cold') / median(f'{name}-base_cold'):.2f}x")
if small:
    for name in ("docs", "default", "hugo"):
        big, little = best[f"{name}_cold"][2] / pages, best[f"{name}_small"][2] / small
        print(f"  {name}: {big / 1e3:.1f} KB a page at {pages} pages, {little / 1e3:.1f} KB at {small}: {big / little:.2f}x (linear: about 1)")
PY
