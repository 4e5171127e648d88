#!/usr/bin/env python3
"""Latency of an outside edit reaching the editors of an open page.

On two copies of the generated 10,000-page vault (gen_vault.py), each
indexed once: `skav serve` with one editor's socket open on a page, and
`skav watch --debounce 500` (the server's debounce). Each round appends a
line to the page in the served copy and times until the editor receives
the outside edit's `op` ("external:fs"), then does the same in the other
copy and times until `skav watch` prints its `index_updated` line; the
two alternate, so load on the machine falls on both alike. Prints the
median and worst of each and the ratio of the medians (target <= 1.2x).

    bench/outside_edit_bench.py [path/to/skav] [--pages 10000] [--rounds 10]
"""

import argparse
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = os.path.join(HERE, "..", "tests", "browser")


def lines_of(stream):
    q = queue.Queue()

    def pump():
        for line in stream:
            q.put(line)
        q.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return q


def wait_line(q, test, what, timeout=120.0):
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"no {what} within {timeout}s")
        line = q.get(timeout=left)
        if line is None:
            raise RuntimeError(f"the stream ended before {what}")
        if test(line):
            return line


def is_event(kind):
    def test(line):
        try:
            return json.loads(line).get("event") == kind
        except ValueError:
            return False
    return test


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("skav", nargs="?", default=os.path.join(HERE, "..", "build", "src", "main", "skav"))
    ap.add_argument("--pages", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=10)
    args = ap.parse_args()
    skav = os.path.abspath(args.skav)
    work = tempfile.mkdtemp(prefix="skav-outside-bench-")
    procs = []
    try:
        served, watched = os.path.join(work, "served"), os.path.join(work, "watched")
        subprocess.run([sys.executable, os.path.join(HERE, "gen_vault.py"), served, "--pages", str(args.pages)],
                       check=True, stdout=subprocess.DEVNULL)
        shutil.copytree(served, watched)
        for v in (served, watched):
            subprocess.run([skav, "-d", v, "index"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        rel = "notes/Page 00001.md"
        if not os.path.exists(os.path.join(served, rel)):
            rel = sorted(os.path.relpath(os.path.join(d, f), served) for d, _, fs in os.walk(served)
                         if ".skav" not in d for f in fs if f.endswith(".md"))[0]
        slug = rel[:-3].lower().replace(" ", "-")

        serve = subprocess.Popen([skav, "-d", served, "serve", "--port", "0"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        procs.append(serve)
        serve_err = lines_of(serve.stderr)
        port, watching = None, False
        while port is None or not watching:
            line = wait_line(serve_err, lambda l: "http://localhost:" in l or "fs-watch: watching" in l,
                             "the start and fs-watch lines")
            if "http://localhost:" in line:
                port = int(line.split("http://localhost:")[1].split()[0].rstrip("/"))
            else:
                watching = True
        editor = subprocess.Popen(["node", os.path.join(HERE, "live_ws", "outside_listen.mjs"), MODULES, str(port), slug],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(editor)
        editor_out = lines_of(editor.stdout)
        wait_line(editor_out, lambda l: l.startswith("READY"), "the editor's sync")

        watch = subprocess.Popen([skav, "-d", watched, "watch", "--debounce", "500"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        procs.append(watch)
        watch_out = lines_of(watch.stdout)
        wait_line(watch_out, is_event("index_ready"), "index_ready")

        ops, updates = [], []
        for i in range(args.rounds):
            for vault, into, q, test in ((served, ops, editor_out, lambda l: l.strip() == "OP external:fs"),
                                         (watched, updates, watch_out, is_event("index_updated"))):
                time.sleep(1.5)  # what the last round started (snapshot, sweeps) is over
                with open(os.path.join(vault, rel), "a") as f:
                    f.write(f"\nEdited outside in round {i}.\n")
                t0 = time.monotonic()
                wait_line(q, test, "the change")
                into.append((time.monotonic() - t0) * 1000)
        s, w = statistics.median(ops), statistics.median(updates)
        print(f"{args.pages} pages, {args.rounds} rounds, load {os.getloadavg()[0]:.1f}")
        print(f"{'':28} {'median ms':>10} {'max ms':>8}")
        print(f"{'serve: write -> editor op':28} {s:>10.0f} {max(ops):>8.0f}")
        print(f"{'watch: write -> index_updated':28} {w:>10.0f} {max(updates):>8.0f}")
        print(f"ratio serve / watch {s / w:.2f}x (target <= 1.20x)")
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
