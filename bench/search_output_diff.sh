#!/usr/bin/env bash
# Compares what two skav builds print for `search` over a grid of queries
# and options on one generated vault (with a few hand-written pages holding
# code, comments, frontmatter, non-ASCII text and shared words), stdout,
# stderr and exit status alike. Prints each case that differs; exits 1 when
# any does.
#
#   bench/search_output_diff.sh path/to/old/skav path/to/new/skav [pages]
#
# By default both search the index the old build wrote. With OWN_INDEX=first
# (or OWN_INDEX=no-cache) the new build searches a copy of the vault that it
# indexed itself, from nothing (or by `index --no-cache` after a first
# index by the old build), so that the index writers are compared too.
# With OWN_INDEX=edits each build indexes its own copy, then both copies
# get the same rounds of edits (a page changed, one added, one removed and
# several changed), each build indexing its copy after each round.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
old="$1"
new="$2"
pages="${3:-2000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"

python3 "$here/gen_vault.py" "$vault" --pages "$pages" >/dev/null
mkdir -p "$vault/odd/deeper"
cat >"$vault/odd/Code.md" <<'EOF'
---
tags: [alpha, code]
title: alpha in frontmatter
---
# Code alpha

Some `alpha inline` code and alpha prose.

```
alpha in a fence
```

    alpha indented code

<!-- alpha in a comment -->
Alpha after the comment, ALPHA again, alphabet soup.
EOF
cat >"$vault/odd/Unicode.md" <<'EOF'
# Ünïcödé ΣΊΣΥΦΟΣ

Straße STRASSE straße. ΣΊΣΥΦΟΣ σίσυφος. İstanbul istanbul.
日本語のテキスト alpha 日本語. Ǆ ǆ ǅ.
	tab-indented alpha line
Ωmega omega ΩMEGA.
EOF
printf 'alpha\r\nbeta alpha\r\n\r\n# Head alpha\r\nalpha gamma\r\n' >"$vault/odd/deeper/Crlf.md"
printf '' >"$vault/odd/Empty.md"
printf 'no newline at the end alpha beta' >"$vault/odd/Nonl.md"
cat >"$vault/odd/Shared words.md" <<'EOF'
# Shared words

quick brown fox jumps over the lazy dog. quick brown, brown quick.
The quick brown fox again: "quick brown fox".
> quoted alpha beta
- list alpha item
EOF

"$old" -d "$vault" index >/dev/null 2>&1
"$old" -d "$vault" index >/dev/null 2>&1
searched="$vault"
case "${OWN_INDEX:-}" in
  "") ;;
  first | no-cache)
    searched="$work/own"
    cp -a "$vault" "$searched"
    rm -rf "$searched/.skav"
    if [ "$OWN_INDEX" = no-cache ]; then
      "$old" -d "$searched" index >/dev/null 2>&1
      "$new" -d "$searched" --no-cache index >/dev/null 2>&1
    else
      "$new" -d "$searched" index >/dev/null 2>&1
    fi
    ;;
  edits)
    searched="$work/own"
    cp -a "$vault" "$searched"
    rm -rf "$searched/.skav"
    "$new" -d "$searched" index >/dev/null 2>&1
    "$new" -d "$searched" index >/dev/null 2>&1
    mapfile -t pages_to_edit < <(cd "$vault" && find . -name '*.md' -not -path './.skav/*' -not -path './odd/*' | sort | head -n 6)
    for round in 1 2 3; do
      for v in "$vault" "$searched"; do
        case "$round" in
          1) printf 'alpha lantern edit\n' >>"$v/${pages_to_edit[0]}" ;;
          2) printf '# Added\n\nalpha beta added quick brown\n' >"$v/odd/Added.md" ;;
          3)
            rm -f "$v/${pages_to_edit[1]}"
            for f in "${pages_to_edit[@]:2}"; do printf 'omega gamma\n' >>"$v/$f"; done
            ;;
        esac
        find "$v" -name '*.md' -not -path '*/.skav/*' -newer "$v/.skav" -exec touch -d "@$((1700000000 + round))" {} +
      done
      "$old" -d "$vault" index >/dev/null 2>&1
      "$new" -d "$searched" -v index 2>&1 >/dev/null | sed -n "s/^search index documents: /round $round: /p"
    done
    ;;
  *)
    echo "OWN_INDEX is first, no-cache or edits" >&2
    exit 2
    ;;
esac

queries=("alpha" "Alpha" "ALPHA" "beta" "alpha beta" "alpha -beta" "alpha OR zeta" "\"quick brown\""
  "\"brown quick\"" "quick brown fox" "page_name:\"Page 00001\"" "straße" "STRASSE" "σίσυφος" "ΣΊΣΥΦΟΣ"
  "istanbul" "日本語" "omega" "ǅ" "zzzqqq" "alph" "lantern west" "Page" "page" "a" "code" "tab-indented"
  "gamma" "\"alpha silver\"" "no newline")
options=("" "--limit 1" "--limit 5" "--limit 100000" "--context 0" "--context 7" "--case-sensitive"
  "--path odd/" "--path notes/*.md" "--limit 3 --context 200" "-f table")

n=0
bad=0
for q in "${queries[@]}"; do
  for o in "${options[@]}"; do
    n=$((n + 1))
    # shellcheck disable=SC2086
    "$old" -d "$vault" search "$q" $o >"$work/o.out" 2>"$work/o.err" && oc=0 || oc=$?
    # shellcheck disable=SC2086
    "$new" -d "$searched" search "$q" $o >"$work/n.out" 2>"$work/n.err" && nc=0 || nc=$?
    if [ "$oc" != "$nc" ] || ! cmp -s "$work/o.out" "$work/n.out" || ! cmp -s "$work/o.err" "$work/n.err"; then
      bad=$((bad + 1))
      echo "differs: search '$q' $o (exit $oc vs $nc)"
      diff "$work/o.out" "$work/n.out" | head -5 || true
      diff "$work/o.err" "$work/n.err" | head -5 || true
    fi
  done
done
echo "$n cases, $bad differ"
[ "$bad" -eq 0 ]
