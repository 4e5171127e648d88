#!/usr/bin/env python3
"""Writes a synthetic vault for the reasoning benchmark.

Every page holds some prose, a wikilink or two and five fenced rule blocks:
facts, unlabelled rules with variables (so the parser's generated labels
meet across pages), labelled ground rules with a preference, a strict rule
and a defeater, and a comparison. Predicates carry the page number, so the
grounding stays near three instances per page.

    bench/reason_vault_gen.py OUT_DIR [--pages 2000]

With --chain N the vault is instead one chain of N strict rules, c0 -> c1
-> ... -> cN from the fact c0, written --per-page rules to a page (one
rule block each), the shape whose size the theory cache grows with.

    bench/reason_vault_gen.py OUT_DIR --chain 1000000 [--per-page 1000]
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


def chain_page(p, first, last):
    out = [f"# Chain {p:05d}\n\nOne stretch of the chain.\n\n```tvl\n"]
    if first == 0:
        out.append("(given c0)\n")
    for i in range(first, last):
        out.append(f"(always s{i} c{i} c{i + 1})\n")
    out.append("```\n")
    return "".join(out)


def write_chain(root, rules, per_page):
    pages = (rules + per_page - 1) // per_page
    for p in range(pages):
        folder = os.path.join(root, f"part{p % 10}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"Chain {p:05d}.md"), "w", encoding="utf-8") as f:
            f.write(chain_page(p, p * per_page, min(rules, (p + 1) * per_page)))
    print(f"wrote a chain of {rules} rules on {pages} pages to {root}", file=sys.stderr)


def main(argv):
    ap = argparse.ArgumentParser(description="Write a synthetic rule vault.")
    ap.add_argument("out")
    ap.add_argument("--pages", type=int, default=2000)
    ap.add_argument("--chain", type=int, default=0)
    ap.add_argument("--per-page", type=int, default=1000)
    args = ap.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    if args.chain:
        write_chain(args.out, args.chain, max(1, args.per_page))
        return
    for i in range(args.pages):
        folder = os.path.join(args.out, f"part{i % 10}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"Page {i:05d}.md"), "w", encoding="utf-8") as f:
            f.write(page_text(i, args.pages))
    print(f"wrote {args.pages} pages with {5 * args.pages} rule blocks to {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
