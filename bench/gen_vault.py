#!/usr/bin/env python3
"""Writes a synthetic vault for the scan benchmarks.

The same seed and options always give the same tree, byte for byte:
pages of about --page-bytes bytes of prose with headings, lists and
5 to 20 wikilinks each (some with aliases, headings or block references,
a few to missing pages), one page in --rule-every with a fenced rule block,
spread over nested folders.

    bench/gen_vault.py OUT_DIR [--pages 10000] [--seed 1]
"""

import argparse
import os
import random
import sys

WORDS = (
    "alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega "
    "river stone cloud field signal vector ledger archive orbit harbor "
    "method theory system network garden lantern meadow quarry summit "
    "record policy review draft outline memory budget market season "
    "north south east west quiet rapid bright hollow silver copper"
).split()

FOLDERS = ("notes", "projects", "journal", "people", "areas", "archive/old", "archive/2023",
           "projects/research", "projects/ops")


def page_name(i):
    return f"Page {i:05d}"


def sentence(rng):
    n = rng.randint(6, 16)
    words = [rng.choice(WORDS) for _ in range(n)]
    words[0] = words[0].capitalize()
    return " ".join(words) + "."


def wikilink(rng, pages, i):
    roll = rng.random()
    if roll < 0.03:
        target = f"Missing {rng.randint(0, 999)}"
    else:
        j = rng.randrange(pages)
        if j == i:
            j = (j + 1) % pages
        target = page_name(j)
    if rng.random() < 0.1:
        target = target.lower()
    extra = ""
    roll = rng.random()
    if roll < 0.1:
        extra = "#" + rng.choice(WORDS).capitalize()
    elif roll < 0.15:
        extra = "#^b" + str(rng.randint(1, 9))
    alias = "|" + rng.choice(WORDS) if rng.random() < 0.2 else ""
    embed = "!" if rng.random() < 0.03 else ""
    return f"{embed}[[{target}{extra}{alias}]]"


def rule_block(rng, i):
    p = rng.choice(WORDS)
    q = rng.choice(WORDS)
    return (
        "```tvl\n"
        f"(given ({p} page-{i}))\n"
        f"(normally r{i} ({p} ?x) ({q} ?x))\n"
        "```\n"
    )


def page_text(rng, pages, i, page_bytes, with_rule):
    links = [wikilink(rng, pages, i) for _ in range(rng.randint(5, 20))]
    out = [f"# {page_name(i)}\n\n"]
    size = len(out[0])
    block = 0
    while size < page_bytes or links:
        kind = rng.random()
        if kind < 0.12:
            part = f"## {rng.choice(WORDS).capitalize()} {block}\n\n"
        elif kind < 0.25:
            part = "".join(f"- {sentence(rng)}\n" for _ in range(rng.randint(2, 5))) + "\n"
        else:
            sentences = [sentence(rng) for _ in range(rng.randint(3, 7))]
            for _ in range(min(len(links), rng.randint(0, 3))):
                k = rng.randrange(len(sentences))
                sentences[k] = sentences[k][:-1] + " " + links.pop() + "."
            part = " ".join(sentences)
            if rng.random() < 0.1:
                part += f" ^b{rng.randint(1, 9)}"
            part += "\n\n"
        if with_rule and block == 2:
            part += rule_block(rng, i) + "\n"
        out.append(part)
        size += len(part)
        block += 1
        if size > 4 * page_bytes:
            break
    return "".join(out)


def main(argv):
    ap = argparse.ArgumentParser(description="Write a synthetic vault for benchmarks.")
    ap.add_argument("out", help="directory to write (created; existing pages are overwritten)")
    ap.add_argument("--pages", type=int, default=10000, help="number of pages (default 10000)")
    ap.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    ap.add_argument("--page-bytes", type=int, default=3500, help="approximate page size in bytes (default 3500, giving pages of about 4 KB)")
    ap.add_argument("--rule-every", type=int, default=10, help="one page in N has a rule block (default 10)")
    args = ap.parse_args(argv)
    if args.pages < 1:
        ap.error("--pages must be at least 1")

    rng = random.Random(args.seed)
    os.makedirs(os.path.join(args.out, ".skav"), exist_ok=True)
    total = 0
    for i in range(args.pages):
        folder = FOLDERS[i % len(FOLDERS)] if i % 4 else ""
        directory = os.path.join(args.out, folder)
        os.makedirs(directory, exist_ok=True)
        text = page_text(rng, args.pages, i, args.page_bytes, args.rule_every > 0 and i % args.rule_every == 0)
        data = text.encode("utf-8")
        with open(os.path.join(directory, page_name(i) + ".md"), "wb") as f:
            f.write(data)
        total += len(data)
    print(f"wrote {args.pages} pages, {total} bytes, to {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
