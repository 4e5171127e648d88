#!/usr/bin/env python3
"""Two warm rows on a generated vault that keeps its history, each timed
alternating with its anchor, round after round:

  search for a word on every page (50 answers)   vs  rg -n -i WORD
  view: first frame of a page                     vs  less: first screen of its file

The viewer and less run on a pty of 200x50; the time is from the start of
the process to the first frame it writes (for skav the status bar's text,
for less its own prompt), then "q" ends it.
Prints the minimum wall time of each over ROUNDS rounds (default 5) and the
ratio, with the machine's load average. With BEFORE=path/to/another/skav,
that build's search runs too, in the same rounds on a copy of the vault
indexed by it, and gets a row of its own.

    bench/search_view_rows.py [path/to/skav] [pages]
"""
import fcntl
import os
import pty
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORD = "alpha"
PAGE = "Page 00000"


def wall_ms(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000


def first_frame_ms(argv, marker, env):
    """Starts argv on a fresh 200x50 pty; ms until `marker` shows in what
    it writes."""
    start = time.perf_counter()
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe(argv[0], argv, env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
    seen = b""
    took = None
    deadline = start + 30
    while time.perf_counter() < deadline:
        if not select.select([fd], [], [], 0.5)[0]:
            continue
        try:
            chunk = os.read(fd, 1 << 20)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        if marker in seen:
            took = (time.perf_counter() - start) * 1000
            break
    try:
        os.write(fd, b"q")
    except OSError:
        pass
    end = time.time() + 5
    while time.time() < end:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            break
        if select.select([fd], [], [], 0.05)[0]:
            try:
                os.read(fd, 1 << 20)
            except OSError:
                pass
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    os.close(fd)
    if took is None:
        raise SystemExit(f"no first frame from {argv[0]}: {seen[-400:]!r}")
    return took


def main():
    skav = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "src", "main", "skav"))
    pages = sys.argv[2] if len(sys.argv) > 2 else "10000"
    rounds = int(os.environ.get("ROUNDS", "5"))
    for tool in ("rg", "less"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is not installed")
    work = tempfile.mkdtemp()
    try:
        vault = os.path.join(work, "vault")
        subprocess.run([sys.executable, os.path.join(HERE, "gen_vault.py"), vault, "--pages", pages],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(2):  # the cache, the search index and the first snapshot
            subprocess.run([skav, "-d", vault, "index"], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        before = os.environ.get("BEFORE")
        if before:
            before = os.path.abspath(before)
            shutil.copytree(vault, os.path.join(work, "before"), symlinks=True)
            shutil.rmtree(os.path.join(work, "before", ".skav"), ignore_errors=True)
            for _ in range(2):
                subprocess.run([before, "-d", os.path.join(work, "before"), "index"], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        page_file = next(os.path.join(d, PAGE + ".md") for d, _, files in os.walk(vault) if PAGE + ".md" in files)
        env = dict(os.environ, TERM="xterm-256color")
        env.pop("NO_COLOR", None)
        rows = []
        if before:
            rows.append(("search (before)", "rg -n -i",
                         lambda: wall_ms([before, "-d", os.path.join(work, "before"), "search", WORD]),
                         lambda: wall_ms(["rg", "-n", "-i", WORD, vault])))
        rows += [
            ("search (50 answers)", "rg -n -i",
             lambda: wall_ms([skav, "-d", vault, "search", WORD]),
             lambda: wall_ms(["rg", "-n", "-i", WORD, vault])),
            ("view, first frame", "less",
             lambda: first_frame_ms([skav, "view", "--dir", vault, PAGE], b" skav view \xe2\x94\x82", env),
             lambda: first_frame_ms(["less", "-Ps FIRST-SCREEN", page_file], b"FIRST-SCREEN", env)),
        ]
        best = {}
        for _ in range(rounds):
            for name, _anchor, ours, theirs in rows:
                for who, run in (("s", ours), ("a", theirs)):
                    t = run()
                    best[(who, name)] = min(best.get((who, name), t), t)
        load = os.getloadavg()
        print(f"{pages} pages with history, minimum of {rounds} alternating rounds (wall ms); "
              f"load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        print(f"{'row':<22} {'skav':>8}   {'anchor':<9} {'ms':>7} {'ratio':>6}")
        for name, anchor, _o, _t in rows:
            s, a = best[("s", name)], best[("a", name)]
            print(f"{name:<22} {s:>8.0f}   {anchor:<9} {a:>7.0f} {s / max(a, 1e-9):>6.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
