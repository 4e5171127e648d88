#!/usr/bin/env python3
"""Latency of `skav watch`: from a page write to its `index_updated` line.

Generates 1,000- and 10,000-page vaults with gen_vault.py, indexes each once
(so the watch starts from a written cache), starts `skav watch`, then saves
one page at a time and times how long its `index_updated` line takes to
come. Reports the wall-clock latency (median, 90th percentile, worst) and
the `duration_ms` the command reported for the reload alone. The latency
is bounded below by the debounce window; the rest is one reload.

    bench/watch_bench.py [path/to/skav] [--pages 1000 10000] [--runs 20] [--debounce 150]
"""

import argparse
import json
import os
import queue
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def reader(stream, q):
    for line in stream:
        q.put(line)
    q.put(None)


def next_event(q, kind, timeout=60.0):
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"no {kind} line within {timeout}s")
        line = q.get(timeout=left)
        if line is None:
            raise RuntimeError("skav watch ended")
        ev = json.loads(line)
        if ev.get("event") == kind:
            return ev


def bench(skav, pages, runs, debounce, work):
    vault = os.path.join(work, f"vault-{pages}")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_vault.py"), vault, "--pages", str(pages)],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([skav, "-d", vault, "--json", "index"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(vault) if ".skav" not in d
                   for f in fs if f.endswith(".md"))
    proc = subprocess.Popen([skav, "-d", vault, "watch", "--debounce", str(debounce)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    q = queue.Queue()
    threading.Thread(target=reader, args=(proc.stdout, q), daemon=True).start()
    try:
        t0 = time.monotonic()
        next_event(q, "index_ready")
        startup = time.monotonic() - t0
        rng = random.Random(7)
        latencies, reloads = [], []
        for i in range(runs):
            path = rng.choice(files)
            with open(path, "a") as f:
                f.write(f"\nEdited in run {i}.\n")
            t0 = time.monotonic()
            ev = next_event(q, "index_updated")
            latencies.append((time.monotonic() - t0) * 1000)
            reloads.append(ev["duration_ms"])
            time.sleep(0.05)  # let the snapshot of the batch start before the next save
    finally:
        proc.terminate()
        proc.wait()
    latencies.sort()
    return {
        "pages": pages,
        "startup_ms": startup * 1000,
        "median_ms": statistics.median(latencies),
        "p90_ms": latencies[int(0.9 * (len(latencies) - 1))],
        "max_ms": latencies[-1],
        "reload_median_ms": statistics.median(reloads),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("skav", nargs="?", default=os.path.join(HERE, "..", "build", "src", "main", "skav"))
    ap.add_argument("--pages", type=int, nargs="+", default=[1000, 10000])
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--debounce", type=int, default=150)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="skav-watch-bench-")
    try:
        print(f"debounce {args.debounce} ms, {args.runs} saves per vault")
        print(f"{'pages':>6} {'start ms':>9} {'median ms':>10} {'p90 ms':>8} {'max ms':>8} {'reload ms':>10}")
        for pages in args.pages:
            r = bench(os.path.abspath(args.skav), pages, args.runs, args.debounce, work)
            print(f"{r['pages']:>6} {r['startup_ms']:>9.0f} {r['median_ms']:>10.0f} {r['p90_ms']:>8.0f} "
                  f"{r['max_ms']:>8.0f} {r['reload_median_ms']:>10.0f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
