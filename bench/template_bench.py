#!/usr/bin/env python3
"""The rival of template_bench: python3-jinja2, configured as the template
oracle, renders page.html once per context. Prints one JSON line with the
render time, the output bytes and an FNV-1a digest of all outputs.

Usage: template_bench.py ORACLE_PY TEMPLATE_DIR CONTEXTS_JSON
"""
import importlib.util
import json
import os
import sys
import time


def fnv1a(digest, data):
    for b in data:
        digest = ((digest ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return digest


def main():
    spec = importlib.util.spec_from_file_location("oracle", sys.argv[1])
    oracle = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(oracle)
    templates = {}
    for name in os.listdir(sys.argv[2]):
        with open(os.path.join(sys.argv[2], name), encoding="utf-8") as f:
            templates[name] = f.read()
    with open(sys.argv[3], encoding="utf-8") as f:
        contexts = json.load(f)
    env = oracle.environment(templates)
    page = env.get_template("page.html")
    start = time.perf_counter()
    outputs = [page.render(c) for c in contexts]
    seconds = time.perf_counter() - start
    digest = 0xCBF29CE484222325
    total = 0
    for out in outputs:
        data = out.encode("utf-8")
        total += len(data)
        digest = fnv1a(digest, data)
    print(json.dumps({"seconds": seconds, "bytes": total, "digest": "%016x" % digest}))


if __name__ == "__main__":
    main()
