#!/usr/bin/env bash
# `skav build` of a vault that is a git clone with years of history against
# the same files without `.git`: a clone of COMMITS commits (default 2,600)
# over PAGES pages (default 6,300) in 30 languages, made by gen_git_clone.py.
# Both vaults are indexed (so both have their own history), then built with
# the default and docs themes: cold (no git history cache), and again with
# the cache for HEAD. Target: the clone's cold build within 2x of the
# build without `.git`.
#
#   bench/git_clone_build_bench.sh [path/to/skav] [pages] [commits]
#
# ROUNDS=n sets the rounds (default 2); the fastest of each is kept.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build-rel/src/main/skav}"
pages="${2:-6300}"
commits="${3:-2600}"
rounds="${ROUNDS:-2}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 "$here/gen_git_clone.py" "$work/clone" --pages "$pages" --commits "$commits"
mkdir "$work/plain"
(cd "$work/clone" && tar --exclude=./.git -cf - .) | (cd "$work/plain" && tar -xf -)
for v in clone plain; do "$skav" -d "$work/$v" --json index >/dev/null 2>&1; done
echo "pages: $(find "$work/plain" -name '*.md' | wc -l), commits: $(git -C "$work/clone" rev-list --count HEAD)," \
  "load: $(cut -d' ' -f1-3 /proc/loadavg)"

# best VAULT THEME CACHE: the fastest wall time of ROUNDS builds in seconds;
# CACHE=cold removes the git history cache before each build.
best() {
  local vault=$1 theme=$2 cache=$3 fastest=""
  for _ in $(seq "$rounds"); do
    rm -rf "$work/out"
    [ "$cache" = cold ] && rm -f "$vault/.skav/git-history.json"
    local t0 t1 s
    t0=$(date +%s.%N)
    "$skav" -d "$vault" build --theme "$theme" -o "$work/out" >/dev/null 2>&1
    t1=$(date +%s.%N)
    s=$(echo "$t1 - $t0" | bc)
    if [ -z "$fastest" ] || [ "$(echo "$s < $fastest" | bc)" = 1 ]; then fastest=$s; fi
  done
  echo "$fastest"
}

status=0
for theme in default docs; do
  plain=$(best "$work/plain" "$theme" cold)
  cold=$(best "$work/clone" "$theme" cold)
  warm=$(best "$work/clone" "$theme" warm)
  ratio=$(echo "scale=2; $cold / $plain" | bc)
  printf '%-8s without .git %6.2f s   clone cold %6.2f s   clone with cache %6.2f s   cold/plain %sx\n' \
    "$theme" "$plain" "$cold" "$warm" "$ratio"
  [ "$(echo "$ratio <= 2" | bc)" = 1 ] || { echo "  over the 2x target" >&2; status=1; }
done
histories=$(find "$work/out" -name '_history.html' | wc -l)
echo "history pages in the last site: $histories; cache: $(du -k "$work/clone/.skav/git-history.json" | cut -f1) KB"
exit $status
