#!/usr/bin/env bash
# The size of `.skav` beside the vault it serves: everything in it but
# `index.json`, divided by the vault's own files (all but `.skav` and
# `.git`), on the generated vault (bench/gen_vault.py, default 10,000
# pages) and the multilingual help vault (bench/gen_help_vault.py, a git
# working tree so that its ignore files apply). Each is measured after a
# first `index` and again after EDITS (default 20) snapshots, each of a
# one-line edit of another page then `index`. Sizes are given twice: the
# bytes the files hold (du --apparent-size) and the disk blocks they take
# (du), a file of a few bytes taking a 4 KiB block. With BEFORE=path/to/
# another/skav, that build gets the same vaults and edits and rows of its
# own.
#
#   bench/skav_size_bench.sh [path/to/skav] [pages]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-10000}"
edits="${EDITS:-20}"
before="${BEFORE:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 "$here/gen_vault.py" "$work/generated" --pages "$pages" >/dev/null
python3 "$here/gen_help_vault.py" "$work/help" --pages "$pages" >/dev/null
git -C "$work/help" init -q

# bytes DIR...: apparent bytes and disk bytes of the paths, together.
bytes() { echo "$(du -scb --apparent-size "$@" | tail -1 | cut -f1) $(du -scB1 "$@" | tail -1 | cut -f1)"; }

report() {  # report LABEL VAULT
  local label="$1" v="$2"
  read -r va vd < <(echo "$(find "$v" -path "$v/.skav" -prune -o -path "$v/.git" -prune -o -type f -printf '%s\n' |
    awk '{s += $1} END {print s + 0}') $(du -sB1 --exclude=.skav --exclude=.git "$v" | cut -f1)")
  local parts=()
  for p in "$v"/.skav/* "$v"/.skav/.[!.]*; do
    [ -e "$p" ] && [ "$(basename "$p")" != index.json ] && parts+=("$p")
  done
  read -r ta td < <(bytes "${parts[@]}")
  printf '%-28s vault %10d B (disk %10d)  .skav but index.json %10d B (disk %10d)  ratio %.3f (disk %.3f)\n' \
    "$label" "$va" "$vd" "$ta" "$td" "$(echo "$ta / $va" | bc -l)" "$(echo "$td / $vd" | bc -l)"
  for p in search jj history index.summary links.graph index.tags; do
    [ -e "$v/.skav/$p" ] || continue
    read -r a d < <(bytes "$v/.skav/$p")
    printf '    %-14s %10d B (disk %10d)\n' "$p" "$a" "$d"
  done
}

edit_rounds() {  # edit_rounds SKAV VAULT: EDITS one-line edits, each indexed
  local bin="$1" v="$2" i p
  mapfile -t files < <(cd "$v" && find . -path ./.skav -prune -o -path ./.git -prune -o -name '*.md' -print | sort)
  for ((i = 1; i <= edits; i++)); do
    p="${files[$(((i * 7919) % ${#files[@]}))]}"
    printf '\nEdit %d: a line with a word%d.\n' "$i" "$i" >>"$v/$p"
    "$bin" -d "$v" index >/dev/null 2>&1
  done
}

for name in generated help; do
  builds=("this:$skav")
  [ -n "$before" ] && builds+=("before:$before")
  for b in "${builds[@]}"; do
    tag="${b%%:*}" bin="${b#*:}" v="$work/$name-$tag"
    cp -a "$work/$name" "$v"
    "$bin" -d "$v" index >/dev/null 2>&1
    report "$name ($tag), first index" "$v"
    edit_rounds "$bin" "$v"
    report "$name ($tag), +$edits edits" "$v"
    rm -rf "$v"
  done
done
