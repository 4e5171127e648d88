#!/usr/bin/env python3
"""Gives a vault that is a git repository with years of history: the pages
of gen_help_vault.py (or of any existing folder) made over COMMITS commits,
each commit adding a few files, editing a few, now and then moving or
removing one, with side branches merged back, and the last commit's tree
exactly the folder as it is (so `git status` is clean). The history is
written with `git fast-import`, then the repository is cloned (packed
objects, as a clone from a host gives them) into OUT_DIR.

The same seed and options always give the same commits.

    bench/gen_git_clone.py OUT_DIR [--pages 6300] [--commits 2600] [--seed 1]
    bench/gen_git_clone.py OUT_DIR --from EXISTING_VAULT [--commits 2600]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile


def files_of(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in (".git", ".skav"))
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            out.append(os.path.relpath(full, root).replace(os.sep, "/"))
    return out


def data(payload):
    return b"data %d\n" % len(payload) + payload + b"\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--pages", type=int, default=6300)
    ap.add_argument("--commits", type=int, default=2600)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--from", dest="source", default=None)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    here = os.path.dirname(os.path.abspath(__file__))

    work = tempfile.mkdtemp(prefix="gen-git-clone-")
    try:
        src = args.source
        if src is None:
            src = os.path.join(work, "vault")
            subprocess.run([sys.executable, os.path.join(here, "gen_help_vault.py"), src, "--pages",
                            str(args.pages), "--seed", str(args.seed)], check=True, stdout=subprocess.DEVNULL)
        files = files_of(src)
        final = {}
        for rel in files:
            with open(os.path.join(src, rel), "rb") as f:
                final[rel] = f.read()

        n = max(2, args.commits)
        # Each file: the commit that adds it, a few that edit it; its last
        # change writes its final content.
        born = {}
        edits = {}
        for rel in files:
            b = 0 if rng.random() < 0.2 else rng.randrange(0, n - 1)
            born[rel] = b
            k = rng.choice((0, 0, 1, 1, 2, 3))
            edits[rel] = sorted(rng.sample(range(b + 1, n), min(k, n - b - 1))) if b + 1 < n else []
        plan = [[] for _ in range(n)]  # (kind, path)
        for rel in files:
            plan[born[rel]].append(("add", rel))
            for e in edits[rel]:
                plan[e].append(("edit", rel))
        # Pages later moved: first written under an old name, moved at some
        # commit after. Pages removed for good: added, then deleted.
        moved = {}
        move_at = {}
        md = [r for r in files if r.endswith(".md")]
        for rel in rng.sample(md, min(len(md) // 20, len(md))):
            if born[rel] + 1 >= n:
                continue
            at = rng.randrange(born[rel] + 1, n)
            if at in edits[rel]:
                continue
            moved[rel] = rel[:-3] + " (old).md"
            move_at[rel] = at
            plan[at].append(("move", rel))

        def path_at(rel, i):
            return moved[rel] if rel in moved and i < move_at[rel] else rel
        for i in range(max(1, n // 50)):
            rel = f"Scratch/note {i}.md"
            a = rng.randrange(0, n - 1)
            plan[a].append(("scratch", rel))
            plan[rng.randrange(a + 1, n)].append(("drop", rel))
        # Every commit changes something.
        for i in range(n):
            if not plan[i]:
                plan[i].append(("touch", "Changelog.md"))

        last_change = {}
        for i, steps in enumerate(plan):
            for kind, rel in steps:
                if kind in ("add", "edit", "move"):
                    last_change[rel] = i

        def content(rel, i):
            body = final[rel]
            if last_change.get(rel) == i or not rel.endswith(".md"):
                return body
            return body + b"\nDraft %d.\n" % i

        repo = os.path.join(work, "origin")
        subprocess.run(["git", "init", "-q", "-b", "main", repo], check=True)
        env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null")
        fi = subprocess.Popen(["git", "-C", repo, "fast-import", "--quiet"], stdin=subprocess.PIPE, env=env)
        out = fi.stdin
        when = 1_500_000_000
        changelog = 0
        mark = 0
        main_mark = None
        side_mark = None
        side_state = {}
        people = ["Ada <ada@example.org>", "Bo <bo@example.org>", "Chen <chen@example.org>",
                  "Dana <dana@example.org>", "Eli <eli@example.org>"]
        for i, steps in enumerate(plan):
            when += rng.randrange(600, 40_000)
            # A side branch now and then: a run of commits off main, merged
            # back with a merge commit.
            on_side = side_mark is not None
            if not on_side and i + 6 < n and rng.random() < 0.02:
                side_mark = main_mark
                on_side = True
            mark += 1
            branch = "refs/heads/side" if on_side else "refs/heads/main"
            who = rng.choice(people)
            out.write(b"commit %s\nmark :%d\n" % (branch.encode(), mark))
            out.write(b"author %s %d +0000\ncommitter %s %d +0000\n" % (who.encode(), when, who.encode(), when))
            out.write(data(b"Update %d: %s\n" % (i, ", ".join(f"{k} {p}" for k, p in steps[:3]).encode())))
            parent = side_mark if on_side else main_mark
            if parent is not None:
                out.write(b"from :%d\n" % parent)
            changes = []  # (path, bytes or None)
            for kind, rel in steps:
                if kind in ("add", "edit"):
                    changes.append((path_at(rel, i), content(rel, i)))
                elif kind == "move":
                    changes.append((moved[rel], None))
                    changes.append((rel, content(rel, i)))
                elif kind == "scratch":
                    changes.append((rel, b"# Scratch\n\nto sort out\n"))
                elif kind == "drop":
                    changes.append((rel, None))
                elif kind == "touch":
                    changelog += 1
                    changes.append((rel, b"# Changelog\n\n%d entries\n" % changelog))
            for path, body in changes:
                if body is None:
                    out.write(b"D " + path.encode() + b"\n")
                else:
                    out.write(b"M 100644 inline " + path.encode() + b"\n" + data(body))
                if on_side:
                    side_state[path] = body
            if on_side:
                side_mark = mark
                if rng.random() < 0.25 or i + 2 >= n:
                    mark += 1
                    out.write(b"commit refs/heads/main\nmark :%d\n" % mark)
                    out.write(b"author %s %d +0000\ncommitter %s %d +0000\n" % (who.encode(), when + 1, who.encode(), when + 1))
                    out.write(data(b"Merge branch side\n"))
                    if main_mark is not None:
                        out.write(b"from :%d\n" % main_mark)
                    out.write(b"merge :%d\n" % side_mark)
                    # main has not moved meanwhile: the merged tree is the side's.
                    for path, body in sorted(side_state.items()):
                        if body is None:
                            out.write(b"D " + path.encode() + b"\n")
                        else:
                            out.write(b"M 100644 inline " + path.encode() + b"\n" + data(body))
                    side_state = {}
                    side_mark = None
                    main_mark = mark
            else:
                main_mark = mark
        out.close()
        if fi.wait() != 0:
            raise SystemExit("git fast-import failed")
        if os.path.exists(args.out):
            shutil.rmtree(args.out)
        subprocess.run(["git", "clone", "-q", "--no-local", repo, args.out], check=True, env=env)
        got = set(files_of(args.out))
        for rel in files:
            with open(os.path.join(args.out, rel), "rb") as f:
                if f.read() != final[rel]:
                    raise SystemExit(f"{rel}: the last commit differs from the vault")
        extra = sorted(got - set(files) - {"Changelog.md"})
        if extra:
            raise SystemExit(f"left in the last commit: {extra[:5]}")
        print(f"{len(files)} files, {mark} commits under {args.out}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
