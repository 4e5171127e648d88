#!/usr/bin/env python3
"""Two skav builds side by side on the rows the other benches time, each
side on its own copy of the same generated vault (caches, history and
state of its own), alternating run by run, round after round:

  warm      index (nothing changed), stats, list, check, search, links
            on 10,000 pages and on the help vault
  cold      --no-cache index and --no-cache check on 10,000 pages
  edit      index after a one-line edit (another page each run)
  build     a cold build of 10,000 pages into an empty folder, docs and
            default themes; the vault's build state (.skav/site-cache,
            .skav/graph-positions) is removed first, so that neither side
            starts from what its last build left
  reason    reason status: --no-cache, theory cache removed, warm
  page      ast sample --stage post-render of the 50 MB prose page and of
            the help vault's pages joined to 50 MB, pinned to one core

For each row: the minimum and median of wall time and of CPU time
(user + system of the process and its children, from wait4), the ratio
NEW / OLD of each, and the load average at the start and the end.
CALLGRIND=1 adds each row's instruction count (valgrind's callgrind,
one run per side; slow: use it with --rows and smaller vaults).

    bench/ab_rows.py OLD NEW [--rounds N] [--rows a,b] [--pages N] [--out FILE]

The rows' names are the prefixes above ("warm", "build" ...) or a row's
own name ("warm 10k index").
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run_measured(argv, cwd=None, core=None):
    """(wall ms, cpu ms, exit status) of one run of argv, output dropped."""
    if core is not None:
        argv = ["taskset", "-c", str(core)] + argv
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = (time.perf_counter() - start) * 1000
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1, 2):
        raise SystemExit(f"{' '.join(argv)} exited {code}")
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, code


def instructions(argv, work):
    """Instructions of one run under callgrind (every thread)."""
    out = os.path.join(work, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + argv,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    total = 0
    for line in open(out):
        if line.startswith("summary:") or line.startswith("totals:"):
            total = int(line.split()[1])
    os.remove(out)
    return total


def quiet(argv):
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Side:
    def __init__(self, name, skav, work):
        self.name, self.skav, self.work = name, skav, os.path.join(work, name)
        os.makedirs(self.work)

    def vault(self, key):
        return os.path.join(self.work, key)


def make_vaults(sides, work, pages, wanted):
    """Generates each vault once and copies it to every side, which then
    indexes its copy twice (the cache, the search index, the first
    snapshot)."""
    gens = {
        "v10k": ["python3", f"{HERE}/gen_vault.py", "--pages", str(pages)],
        "help": ["python3", f"{HERE}/gen_help_vault.py"],
        "reason": ["python3", f"{HERE}/reason_vault_gen.py", "--pages", "2000"],
    }
    for key in wanted:
        master = os.path.join(work, "master-" + key)
        subprocess.run(gens[key] + [master], check=True, stdout=subprocess.DEVNULL)
        if key == "help":
            quiet(["git", "-C", master, "init", "-q"])
        for side in sides:
            shutil.copytree(master, side.vault(key), symlinks=True)
            if key != "reason":
                for _ in range(2):
                    quiet([side.skav, "-d", side.vault(key), "index"])


def joined_help_page(work, path):
    """The help vault's pages joined, over again until 50 MB."""
    root = os.path.join(work, "master-help")
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) if ".skav" not in d and ".git" not in d
                   for f in fs if f.endswith(".md"))
    size, limit = 0, 50 * 1024 * 1024
    with open(path, "wb") as out:
        while size < limit:
            for f in files:
                data = open(f, "rb").read() + b"\n"
                data = data[: limit - size]
                out.write(data)
                size += len(data)
                if size >= limit:
                    break


def rows_table(work, pages):
    """(name, vault key, args, prep, core): prep(side, i) runs untimed
    before each timed run; core pins the row to one core."""
    def edit(key):
        def prep(side, i):
            pages = sorted(f for f in os.listdir(side.vault(key)) if f.endswith(".md"))
            with open(os.path.join(side.vault(key), pages[(i * 37) % len(pages)]), "a") as f:
                f.write(f"\nOne more line, run {i}.\n")
        return prep

    # Old output is moved aside, not deleted: on a disk mounted with
    # `discard` every unlink waits for the device, minutes for a site.
    def cold_build(side, i):
        trash = os.path.join(work, "trash")
        os.makedirs(trash, exist_ok=True)
        for p in (os.path.join(side.work, "site"), os.path.join(side.vault("v10k"), ".skav", "site-cache"),
                  os.path.join(side.vault("v10k"), ".skav", "graph-positions")):
            if os.path.lexists(p):
                os.rename(p, os.path.join(trash, f"{len(os.listdir(trash))}"))

    def no_theory(side, i):
        p = os.path.join(side.vault("reason"), ".skav", "theory.json")
        if os.path.exists(p):
            os.remove(p)

    prose = os.path.join(work, "prose.md")
    joined = os.path.join(work, "joined-help.md")
    rows = []
    size = f"{pages // 1000}k" if pages % 1000 == 0 else str(pages)
    for key, label in (("v10k", size), ("help", "help")):
        word = "alpha" if key == "v10k" else "sync"
        for args in (["index"], ["stats"], ["list"], ["check"], ["search", word], ["links", "Page 00000"]):
            if key == "help" and args[0] == "links":
                continue
            rows.append((f"warm {label} {' '.join(args)}", key, args, None, None))
    rows.append((f"cold {size} --no-cache index", "v10k", ["--no-cache", "index"], None, None))
    rows.append((f"cold {size} --no-cache check", "v10k", ["--no-cache", "check"], None, None))
    rows.append((f"edit {size} index", "v10k", ["index"], edit("v10k"), None))
    for theme in ("docs", "default"):
        rows.append((f"build {size} cold {theme}", "v10k", ["build", "--theme", theme, "--out-dir", "@site"],
                     cold_build, None))
    rows.append(("reason --no-cache status", "reason", ["--no-cache", "reason", "status"], None, None))
    rows.append(("reason theory-cold status", "reason", ["reason", "status"], no_theory, None))
    rows.append(("reason warm status", "reason", ["reason", "status"], None, None))
    rows.append(("page prose 50 MB post-render", None, ["ast", "sample", prose, "--stage", "post-render"], None, 0))
    rows.append(("page help joined 50 MB post-render", None, ["ast", "sample", joined, "--stage", "post-render"],
                 None, 0))
    return rows, prose, joined


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--rows", default="")
    ap.add_argument("--pages", type=int, default=10000)
    ap.add_argument("--out", default="")
    ap.add_argument("--core", type=int, default=None, help="the core of the pinned rows (default 0)")
    opts = ap.parse_args()
    work = tempfile.mkdtemp(prefix="ab_rows.")
    try:
        sides = [Side("old", os.path.abspath(opts.old), work), Side("new", os.path.abspath(opts.new), work)]
        rows, prose, joined = rows_table(work, opts.pages)
        wanted = [s for s in opts.rows.split(",") if s]
        rows = [r for r in rows if not wanted or any(r[0] == w or r[0].startswith(w + " ") for w in wanted)]
        keys = sorted({r[1] for r in rows if r[1]} | ({"help"} if any("joined" in r[0] for r in rows) else set()))
        make_vaults(sides, work, opts.pages, keys)
        if any("prose" in r[0] for r in rows):
            subprocess.run(["python3", f"{HERE}/gen_pages.py", "prose", "50", prose], check=True)
        if any("joined" in r[0] for r in rows):
            joined_help_page(work, joined)
        load_start = os.getloadavg()
        times = {}
        for r in range(opts.rounds):
            for name, key, args, prep, core in rows:
                if core is not None and opts.core is not None:
                    core = opts.core
                order = sides if r % 2 == 0 else sides[::-1]
                for i, side in enumerate(order):
                    if prep:
                        prep(side, r)
                    argv = [side.skav] + (["-d", side.vault(key)] if key else [])
                    argv += [os.path.join(side.work, "site") if a == "@site" else a for a in args]
                    times.setdefault((name, side.name), []).append(run_measured(argv, core=core))
        load_end = os.getloadavg()
        counts = {}
        if os.environ.get("CALLGRIND") == "1":
            for name, key, args, prep, core in rows:
                for i, side in enumerate(sides):
                    if prep:
                        prep(side, 1000 + i)
                    argv = [side.skav] + (["-d", side.vault(key)] if key else [])
                    argv += [os.path.join(side.work, "site") if a == "@site" else a for a in args]
                    counts[(name, side.name)] = instructions(argv, work)
        lines = [f"{opts.rounds} alternating rounds, {opts.pages} pages; load {load_start[0]:.1f} at the start, "
                 f"{load_end[0]:.1f} at the end (1-minute average)",
                 f"{'row':<36} {'old wall min/med':>17} {'new wall min/med':>17} {'ratio':>11} "
                 f"{'old cpu min/med':>16} {'new cpu min/med':>16} {'cpu ratio':>11}" + ("  instr old/new ratio" if counts else "")]
        for name, *_ in rows:
            o, n = times[(name, "old")], times[(name, "new")]
            ow, nw = [t[0] for t in o], [t[0] for t in n]
            oc, nc = [t[1] for t in o], [t[1] for t in n]
            line = (f"{name:<36} {min(ow):8.0f}/{statistics.median(ow):<8.0f} {min(nw):8.0f}/{statistics.median(nw):<8.0f}"
                    f" {min(nw) / min(ow):5.2f}/{statistics.median(nw) / statistics.median(ow):<5.2f}"
                    f" {min(oc):7.0f}/{statistics.median(oc):<8.0f} {min(nc):7.0f}/{statistics.median(nc):<8.0f}"
                    f" {min(nc) / min(oc):5.2f}/{statistics.median(nc) / statistics.median(oc):<5.2f}")
            codes = sorted({t[2] for t in o + n})
            if codes != [0]:
                line += f"  exit {sorted({t[2] for t in o})}/{sorted({t[2] for t in n})}"
            if counts:
                co, cn = counts[(name, "old")], counts[(name, "new")]
                line += f"  {co / 1e6:.0f}M/{cn / 1e6:.0f}M {cn / co:.3f}"
            lines.append(line)
        text = "\n".join(lines)
        print(text)
        if opts.out:
            open(opts.out, "w").write(text + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
