#!/usr/bin/env bash
# `skav build` of a generated multilingual help vault (bench/gen_help_vault.py:
# 30 languages, shared page names, attachment subfolders, CJK and Thai) with
# the default and the docs theme, side by side with Hugo building the same
# pages with minimal templates, whose output stands for "the page HTML
# alone". For each build: wall time, tree size and its HTML's size over
# Hugo's (target: at most 4x; the tree also holds a social card per page),
# and a crawl of every href/src of the built pages that stays inside the
# site, fragments included (target: 0 broken; links drawn dead, as `check`
# reports them, are not counted).
#
#   bench/help_site_bench.sh [path/to/skav] [pages]
#
# BASELINE=path/to/older/skav adds that program's builds to the same run.
# ROUNDS=n (default 3): Hugo and every build alternate, n rounds; the
# fastest of each is shown, the others in brackets. BROKEN=path writes the
# broken references of each build to path.<program>-<theme>.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-10000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"
command -v hugo >/dev/null || { echo "hugo is not installed (scripts/install-deps.sh)" >&2; exit 1; }

python3 "$here/gen_help_vault.py" "$vault" --pages "$pages" >/dev/null
"$skav" -d "$vault" --json index >/dev/null 2>&1
rm -rf "$vault/.skav/jj" "$vault/.skav/history"

cat >"$work/crawl.py" <<'PY'
# Every href/src of the built pages that stays inside the site, and those
# that lead nowhere; a link drawn dead (a page `check` reports missing) is
# meant to lead nowhere and is not counted, nor is its card. A fragment
# ("page/#part", "#part") must name an id of the page it leads to. Also
# the bytes of the HTML. With a second argument, the broken ones are
# written there, one "page href" a line.
import html as H, os, re, sys, urllib.parse
site = sys.argv[1]
tag = re.compile(r'<[a-z]+\b[^>]*?\b(href|src)="([^"]*)"[^>]*>')
id_attr = re.compile(r'<[a-zA-Z][^>]*?\sid="([^"]*)"')
total = broken = html_bytes = fragments = broken_fragments = 0
kinds = {"page": 0, "image": 0, "file": 0}
texts, ids = {}, {}
for d, _, files in os.walk(site):
    for f in files:
        if f.endswith(".html"):
            path = os.path.normpath(os.path.join(d, f))
            texts[path] = open(path, encoding="utf-8", errors="replace").read()
            ids[path] = {H.unescape(m.group(1)) for m in id_attr.finditer(texts[path])}
report = open(sys.argv[2], "w") if len(sys.argv) > 2 else None
for path, text in texts.items():
    d = os.path.dirname(path)
    html_bytes += len(text.encode())
    # A card of a missing page leads where its dead link does.
    dead = {m.group(2) for m in tag.finditer(text) if "wikilink-dead" in m.group(0) or "link-error" in m.group(0)}
    for m in tag.finditer(text):
        if m.group(2) in dead:
            continue
        r = H.unescape(m.group(2))
        if not r or "://" in r or r.startswith(("data:", "mailto:", "javascript:")) or "{{" in r:
            continue
        p, _, frag = r.partition("#")
        p = p.split("?")[0]
        target = path
        if p:
            total += 1
            t = os.path.normpath(os.path.join(site, p[1:]) if p[0] == "/" else os.path.join(d, urllib.parse.unquote(p)))
            target = t if os.path.isfile(t) else os.path.join(t, "index.html")
            if not os.path.isfile(target):
                broken += 1
                ext = os.path.splitext(p.rstrip("/"))[1].lower()
                kinds["image" if m.group(1) == "src" else "page" if ext in ("", ".html") else "file"] += 1
                if report:
                    print(path, r, file=report)
                continue
        if not frag or m.group(1) != "href":
            continue
        fragments += 1
        if target in ids and urllib.parse.unquote(frag) not in ids[target]:
            broken_fragments += 1
            if report:
                print(path, r, file=report)
print(f"{total} {broken} {kinds['page']} {kinds['image']} {kinds['file']} {html_bytes} {fragments} {broken_fragments}")
PY

hsite="$work/hugo"
mkdir -p "$hsite/layouts/_default" "$hsite/content"
(cd "$vault" && find . -name '*.md' -not -path './.skav/*' -exec cp --parents -t "$hsite/content/" {} +)
printf 'baseURL = "https://example.org/skav/"\ntitle = "bench"\ndisableKinds = ["taxonomy", "term", "RSS"]\n' >"$hsite/config.toml"
echo '<!doctype html><html><head><meta charset="utf-8"><title>{{ .Title }}</title></head><body><main>{{ .Content }}</main></body></html>' \
  >"$hsite/layouts/_default/single.html"
echo '<!doctype html><html><head><meta charset="utf-8"><title>{{ .Title }}</title></head><body><ul>{{ range .Pages }}<li><a href="{{ .RelPermalink }}">{{ .Title }}</a></li>{{ end }}</ul></body></html>' \
  >"$hsite/layouts/_default/list.html"
rounds="${ROUNDS:-3}"
# timed NAME CMD...: runs CMD, appends "NAME ms" to the times.
timed() {
  local name=$1 start
  shift
  start=$(date +%s%N)
  "$@" >"$work/out" 2>&1 || { tail -3 "$work/out" >&2; return 1; }
  echo "$name $(( ($(date +%s%N) - start) / 1000000 ))" >>"$work/times"
}
: >"$work/times"
builds=(hugo)
for program in skav ${BASELINE:+baseline}; do builds+=("$program:default" "$program:docs"); done
for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < ${#builds[@]}; k++)); do
    b=${builds[$(( (k + r) % ${#builds[@]} ))]}
    if [ "$b" = hugo ]; then
      rm -rf "$work/hugo-out"
      timed hugo hugo --quiet -s "$hsite" -d "$work/hugo-out"
    else
      program=${b%%:*} theme=${b#*:} bin="$skav"
      [ "$program" = baseline ] && bin="$BASELINE"
      rm -rf "$work/site-$program-$theme"
      timed "$b" env SKAV_NO_BROTLI=1 "$bin" -d "$vault" build --theme "$theme" --out-dir "$work/site-$program-$theme" || true
    fi
  done
done
best() { awk -v k="$1" '$1 == k { if (m == "" || $2 < m) m = $2; all = all (all == "" ? "" : ", ") $2 } END { print m, "(" all ")" }' "$work/times"; }
hugo_bytes=$(du -sb "$work/hugo-out" | cut -f1)
read -r hugo_ms hugo_all < <(best hugo)

echo "$pages-page help vault, 30 languages, $rounds rounds alternating; skav $("$skav" --version 2>/dev/null | awk 'NR == 1'), $(hugo version | cut -d' ' -f1-2)"
echo "load: $(uptime | sed 's/.*load average/load average/')"
printf '  %-22s %8d ms %s  tree %8.1f MB\n' hugo "$hugo_ms" "$hugo_all" "$(echo "$hugo_bytes / 1000000" | bc -l)"
for program in skav ${BASELINE:+baseline}; do
  for theme in default docs; do
    out="$work/site-$program-$theme"
    [ -d "$out" ] || continue
    read -r ms all < <(best "$program:$theme")
    bytes=$(du -sb "$out" | cut -f1)
    read -r total broken pagesb images files html fragments broken_fragments < <(python3 "$work/crawl.py" "$out" ${BROKEN:+"$BROKEN.$program-$theme"})
    printf '  %-16s %7d ms %s (skav/hugo %.2fx)  tree %7.1f MB = %5.1fx hugo, its HTML %7.1f MB = %5.1fx hugo (target <= 4)  refs %d broken %d (pages %d, images %d, files %d), fragments %d broken %d\n' \
      "$program $theme" "$ms" "$all" "$(echo "$ms / $hugo_ms" | bc -l)" "$(echo "$bytes / 1000000" | bc -l)" \
      "$(echo "$bytes / $hugo_bytes" | bc -l)" "$(echo "$html / 1000000" | bc -l)" "$(echo "$html / $hugo_bytes" | bc -l)" \
      "$total" "$broken" "$pagesb" "$images" "$files" "$fragments" "$broken_fragments"
    rm -rf "$out"
  done
done
