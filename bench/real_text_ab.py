#!/usr/bin/env python3
"""Two skav builds' `ast sample PAGE --stage post-render` beside cmark-gfm on
real text, alternating: the shared book joined 4x as written, the same with
every "<" escaped, that page with one line of HTML on top, and the Markdown
under /usr/share/doc joined. Prints min and median wall and CPU time per
page, as ratios to cmark-gfm, and the load.

    python3 bench/real_text_ab.py OLD_SKAV NEW_SKAV [ROUNDS] [BOOK_DIR]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))


def joined(root, limit=None):
    files = []
    for d, _, names in os.walk(root):
        files += [os.path.join(d, n) for n in names if n.endswith(".md")]
    out = bytearray()
    for f in sorted(files):
        try:
            with open(f, "rb") as fh:
                out += fh.read()
        except OSError:
            continue
        if limit and len(out) >= limit:
            break
    return bytes(out)


def run(cmd):
    t = time.perf_counter()
    with open(os.devnull, "wb") as null:
        p = subprocess.Popen(cmd, stdout=null, stderr=null)
        _, status, use = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit(f"failed: {' '.join(cmd)}")
    return time.perf_counter() - t, use.ru_utime + use.ru_stime


def main():
    old, new = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    book = sys.argv[4] if len(sys.argv) > 4 else None
    if not book:
        for up in ("../../shared/data/rust-book", "../../../shared/data/rust-book"):
            if os.path.isdir(os.path.join(here, up)):
                book = os.path.join(here, up)
    if not book or not os.path.isdir(book):
        sys.exit("the shared book (../shared/data/rust-book) is not on this machine")
    work = tempfile.mkdtemp()
    four = joined(book) * 4
    escaped = four.replace(b"<", b"&lt;")
    pages = {
        "book joined 4x, as written": four,
        "book joined 4x, every < escaped": escaped,
        "the same, one <span>x</span> line on top": b"<span>x</span>\n\n" + escaped,
        "/usr/share/doc/**/*.md joined": joined("/usr/share/doc", 16 << 20),
    }
    paths = {}
    for i, (name, text) in enumerate(pages.items()):
        if text:
            paths[name] = os.path.join(work, f"page{i}.md")
            with open(paths[name], "wb") as fh:
                fh.write(text)
    tools = {
        "cmark-gfm": lambda p: ["cmark-gfm", "-e", "table", "-e", "strikethrough", "-e", "autolink", "-e",
                                "tagfilter", "-e", "tasklist", p],
        "main": lambda p: [old, "ast", "sample", p, "--stage", "post-render"],
        "branch": lambda p: [new, "ast", "sample", p, "--stage", "post-render"],
    }
    times = {(n, t): [] for n in paths for t in tools}
    load = os.getloadavg()
    for r in range(rounds):
        for name, p in paths.items():
            order = list(tools) if r % 2 == 0 else list(reversed(tools))
            for t in order:
                times[(name, t)].append(run(tools[t](p)))
    print(f"{rounds} alternating rounds, load {load[0]:.1f} before, {os.getloadavg()[0]:.1f} after")
    for name, p in paths.items():
        print(f"{name} ({os.path.getsize(p) / 1e6:.1f} MB)")
        base = times[(name, "cmark-gfm")]
        bw, bc = min(x[0] for x in base), min(x[1] for x in base)
        bmw = statistics.median(x[0] for x in base)
        for t in tools:
            v = times[(name, t)]
            w, c, mw = min(x[0] for x in v), min(x[1] for x in v), statistics.median(x[0] for x in v)
            print(f"  {t:10} wall min {w * 1e3:7.0f} ms median {mw * 1e3:7.0f} ms  CPU min {c * 1e3:7.0f} ms"
                  f"   {w / bw:.2f}x / {mw / bmw:.2f}x / CPU {c / bc:.2f}x cmark-gfm")
    for p in paths.values():
        os.remove(p)
    os.rmdir(work)


main()
