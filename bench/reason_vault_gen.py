#!/usr/bin/env python3
"""Writes a synthetic vault for the reasoning benchmark.

Every page holds some prose, a wikilink or two and five fenced rule blocks:
facts, unlabelled rules with variables (so the parser's generated labels
meet across pages), labelled ground rules with a preference, a strict rule
and a defeater, and a comparison. Predicates carry the page number, so the
grounding stays near three instances per page.

    bench/reason_vault_gen.py OUT_DIR [--pages 2000]
"""

import argparse
import os
import sys


def page_text(i, pages):
    nxt = (i + 1) % pages
    blocks = [
        f"(given (species{i} a{i}))\n(given (species{i} b{i}))\n(normally (species{i} ?x) (flies{i} ?x))\n",
        f"(normally p{i}r1 (flies{i} a{i}) (sings{i} a{i}))\n"
        f"(normally p{i}r2 (heavy{i} a{i}) (not (sings{i} a{i})))\n(prefer p{i}r2 p{i}r1)\n",
        f"(always (species{i} b{i}) (bird{i} b{i}))\n(except p{i}d1 (grounded{i} b{i}) (flies{i} b{i}))\n",
        f"(given (weight{i} a{i} 3))\n(normally (and (weight{i} ?x ?w) (> ?w 2)) (heavy{i} ?x))\n",
        f"(given (page{i}))\n(normally (page{i}) (linked{i}))\n",
    ]
    out = [f"# Page {i:05d}\n\nRules of this page; see [[Page {nxt:05d}]].\n\n"]
    for k, b in enumerate(blocks):
        out.append(f"## Part {k}\n\nWhy these rules hold, in a sentence or two.\n\n```tvl\n{b}```\n\n")
    return "".join(out)


def main(argv):
    ap = argparse.ArgumentParser(description="Write a synthetic rule vault.")
    ap.add_argument("out")
    ap.add_argument("--pages", type=int, default=2000)
    args = ap.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    for i in range(args.pages):
        folder = os.path.join(args.out, f"part{i % 10}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"Page {i:05d}.md"), "w", encoding="utf-8") as f:
            f.write(page_text(i, args.pages))
    print(f"wrote {args.pages} pages with {5 * args.pages} rule blocks to {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
