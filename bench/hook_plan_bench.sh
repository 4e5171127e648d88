#!/usr/bin/env bash
# `skav hook dry-run` and `skav hook coverage` over a generated 10,000-page
# vault with frontmatter and 20 render hooks (include and exclude globs,
# frontmatter_where conditions, content probes), side by side with
# `rg -l` over the same tree. Target: each under 3x the rg time.
# Uses hyperfine when installed, else a plain timing loop.
#
#   bench/hook_plan_bench.sh [path/to/skav] [pages] [hooks]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-10000}"
hooks="${3:-20}"
runs="${RUNS:-10}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"

python3 "$here/gen_vault.py" "$vault" --pages "$pages" >/dev/null
python3 - "$vault" "$hooks" <<'PY'
import os, random, stat, sys
vault, hooks = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
statuses = ["draft", "published", "review", "archived"]
tags = ["recipe", "ops", "research", "journal", "people", "idea"]
# Frontmatter on every page: status, tags, a count and a flag.
for dirpath, _, files in os.walk(vault):
    if "/.skav" in dirpath:
        continue
    for f in files:
        if not f.endswith(".md"):
            continue
        p = os.path.join(dirpath, f)
        with open(p, encoding="utf-8") as fh:
            body = fh.read()
        fm = (f"---\nstatus: {rng.choice(statuses)}\ntags: [{', '.join(rng.sample(tags, 2))}]\n"
              f"count: {rng.randint(0, 9)}\nhidden: {str(rng.random() < 0.1).lower()}\n---\n")
        with open(p, "w", encoding="utf-8") as fh:
            fh.write(fm + body)
# Hooks spread over the three stages, each with a selector.
stages = ["pre-parse", "transform", "post-render"]
wheres = ["status == 'published' && !hidden", "tags contains 'recipe' || count >= 7",
          "status != 'archived'", "count < 3 && tags contains 'ops'", None]
folders = ["notes/**", "projects/**", "journal/**", "**/*.md", "archive/**"]
for i in range(hooks):
    stage = stages[i % 3]
    d = os.path.join(vault, ".skav", "hooks", f"{stage}.d")
    os.makedirs(d, exist_ok=True)
    name = f"{i:02d}-hook{i}.sh"
    path = os.path.join(d, name)
    with open(path, "w") as fh:
        fh.write("#!/bin/sh\ncat\n")
    os.chmod(path, 0o755)
    lines = ["[select]", f"include = ['{folders[i % len(folders)]}']"]
    if i % 4 == 1:
        lines.append("exclude = ['archive/**']")
    where = wheres[i % len(wheres)]
    if where:
        lines.append(f'frontmatter_where = "{where}"')
    if i % 3 == 2:
        lines.append("content_probe = ['re:\\[\\[Page 0', 'lantern']")
    with open(path + ".toml", "w") as fh:
        fh.write("\n".join(lines) + "\n")
PY

declare -a names cmds
add() { names+=("$1"); cmds+=("$2"); }
q() { printf '%q' "$1"; }
S="$(q "$skav") -d $(q "$vault")"
add "hook dry-run transform/hook1" "$S hook dry-run transform/hook1 --limit 10"
add "hook coverage"                "$S --json hook coverage"
add "rg -l lantern"                "rg -l lantern $(q "$vault")"

declare -A mean cpu
# shellcheck source=bench/time_commands.sh
source "$here/time_commands.sh"
time_commands

rg_s="${mean["rg -l lantern"]}"
printf '%d pages, %d hooks, %s runs each\n' "$pages" "$hooks" "$runs"
printf '%-32s %10s %10s %10s\n' command "mean ms" "x rg" "cpu ms"
for n in "${names[@]}"; do
  python3 -c "import sys; m=float(sys.argv[2]); r=float(sys.argv[3]); c=float(sys.argv[4]); print(f'{sys.argv[1]:<32} {m*1000:10.1f} {m/r:10.1f} {c*1000:10.1f}')" \
    "$n" "${mean[$n]}" "$rg_s" "${cpu[$n]}"
done
echo "target: dry-run and coverage each under 3.0 x rg"
