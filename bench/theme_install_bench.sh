#!/usr/bin/env bash
# `skav theme install` of a theme of many files (300 by default) from a
# local repository, beside a plain `git clone` of the same repository over
# file://, the work the install cannot avoid. Each install replaces the
# last one (--force), so every run clones, copies and swaps the theme.
# Uses hyperfine when installed, else a plain timing loop.
#
#   bench/theme_install_bench.sh [path/to/skav] [files]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
files="${2:-300}"
runs="${RUNS:-10}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
repo="$work/repo"
vault="$work/vault"
mkdir -p "$repo" "$vault"

python3 - "$repo" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
with open(os.path.join(root, "theme.toml"), "w") as f:
    f.write('[theme]\nname = "bench"\nversion = "1.0.0"\n')
for i in range(n - 1):
    d = os.path.join(root, ["templates", "static/css", "static/js", "static/img/icons"][i % 4])
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file{i}.txt"), "w") as f:
        f.write(f"/* file {i} */\n" + ("x" * (200 + (i * 37) % 4000)) + "\n")
PY
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
git -C "$repo" init -q -b main
git -C "$repo" add -A
git -C "$repo" -c user.name=b -c user.email=b@example.org commit -qm bench

q() { printf '%q' "$1"; }
declare -a names cmds
add() { names+=("$1"); cmds+=("$2"); }
add "git clone --depth 1 (file://)" "bash -c 'rm -rf $(q "$work/clone") && git clone -q --depth 1 file://$(q "$repo") $(q "$work/clone")'"
add "git clone (file://)"           "bash -c 'rm -rf $(q "$work/clone") && git clone -q file://$(q "$repo") $(q "$work/clone")'"
add "skav theme install --force"    "$(q "$skav") -d $(q "$vault") --json theme install --force file://$(q "$repo")"

"$skav" -d "$vault" --json theme install --force "file://$repo" >/dev/null
printf '%s files, %s runs each\n' "$(git -C "$repo" ls-files | wc -l)" "$runs"
for i in "${!names[@]}"; do
  if command -v hyperfine >/dev/null 2>&1; then
    hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/r.json" "${cmds[$i]}" >/dev/null 2>&1
    mean="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$work/r.json")"
  else
    start=$(date +%s.%N)
    for _ in $(seq "$runs"); do bash -c "${cmds[$i]}" >/dev/null 2>&1; done
    end=$(date +%s.%N)
    mean="$(python3 -c "print(($end-$start)/$runs)")"
  fi
  printf '%-32s %8.4f s\n' "${names[$i]}" "$mean"
done
