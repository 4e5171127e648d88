#!/usr/bin/env python3
"""Writes one generated Markdown page for the page benches:
gen_pages.py KIND MB PATH, KIND one of prose (sections of paragraphs),
table (a long four-column table) or wide (rows of 200 one-letter cells)."""
import sys


def gen(kind, mb, path):
    target = int(mb * 1024 * 1024)
    words = "the quick brown fox jumps over the lazy dog while *some* words get `code` and **bold** text".split()
    out, size, i = [], 0, 0
    if kind == "table":
        out.append("| a | b | c | d |\n|---|---|---|---|\n"); size = len(out[0])
    if kind == "wide":  # 5,000 rows of 200 one-letter cells
        out.append("|" + "|".join(f"h{c}" for c in range(200)) + "|\n" + "|-" * 200 + "|\n"); size = len(out[0])
    while size < target:
        if kind == "wide":
            line = "|" + "|".join(chr(97 + (i + c) % 26) for c in range(200)) + "|\n"
        elif kind == "table":
            line = f"| cell {i} | *x* {i % 97} | `c{i}` | some words {i} |\n"
        else:
            line = " ".join(words[(i + k) % len(words)] for k in range(12)) + f" {i}.\n"
            if i % 6 == 5: line += "\n"
            if i % 400 == 0: line = f"\n## Section {i}\n\n" + line
        out.append(line); size += len(line); i += 1
    open(path, "w").write("".join(out))


if __name__ == "__main__":
    gen(sys.argv[1], float(sys.argv[2]), sys.argv[3])
