#!/usr/bin/env python3
"""Writes a synthetic multilingual help vault, shaped like a public help
site kept as one vault: one tree per language (30 of them, CJK and Thai
among them), the same page names in every language (so most names are
shared by many pages), links that name a path below the language folder
("[[Sync/Security and privacy]]"), same-page heading links, tables whose
links escape their alias bar ("[[Page\\|alias]]"), and images and PDFs in
attachment subfolders, embedded by name, with a size, by path and by
Markdown address. It carries the ignore files such a repository keeps (a
root `.gitignore` of 18 lines: literal names, suffixes, anchored folders, a
negation, `**` and a class; two language folders add their own) and the
`.DS_Store` files they name, so the walk's ignore rules cost what they cost
there; they apply once the tree is a git working tree (`git init`).

The same seed and options always give the same tree, byte for byte.

    bench/gen_help_vault.py OUT_DIR [--pages 10000] [--seed 1]
"""

import argparse
import os
import random
import struct
import zlib

LANGS = ("en de fr es it pt nl sv da no fi pl cs hu ro tr el ru uk "
         "ar he hi th vi id ja zh ko zh-tw ms").split()

SECTIONS = ("Getting started", "Sync", "Publish", "Editing", "Plugins", "Teams", "Reference")
TOPICS = ("Overview", "Index", "Security and privacy", "Troubleshoot", "Settings", "Limits", "Pricing",
          "Keyboard shortcuts", "Version history", "Conflicts", "Folders", "Attachments", "Import",
          "Export", "Themes", "Accounts", "Devices", "Backups", "Links", "Search")

LATIN = ("data device folder note page vault sync share link file image setting option account "
         "backup history version conflict plugin theme search open close change select").split()
CJK = {
    "ja": "同期 設定 変更 暗号化 保存 共有 端末 ファイル 画像 添付 履歴 検索 表示 削除".split(),
    "zh": "同步 设置 更改 加密 保存 共享 设备 文件 图片 附件 历史 搜索 显示 删除".split(),
    "zh-tw": "同步 設定 更改 加密 儲存 共用 裝置 檔案 圖片 附件 歷史 搜尋 顯示 刪除".split(),
    "ko": "동기화 설정 변경 암호화 저장 공유 기기 파일 이미지 첨부 기록 검색".split(),
    "th": "ซิงค์ ตั้งค่า เปลี่ยน เข้ารหัส บันทึก แชร์ อุปกรณ์ ไฟล์ รูปภาพ".split(),
}
# Languages written without spaces between words.
UNSPACED = ("ja", "zh", "zh-tw", "th")


def png(width, height, rng):
    colour = bytes(rng.randrange(256) for _ in range(3))
    raw = b"".join(b"\x00" + colour * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


GITIGNORE = """# Editors and systems
.DS_Store
Thumbs.db
desktop.ini
*.swp
*~
.#*
# The app's own state
.obsidian/workspace.json
.obsidian/workspace-mobile.json
.obsidian/cache/
.trash/
/dist/
/node_modules/
*.log
!keep.log
**/drafts/**
[Tt]mp-*.md
"""

# Most names are translated; a few ("Index", "Overview") are the same in
# every language, so several pages share them.
SHARED = ("Index", "Overview")


def named(topic, lang):
    return topic if lang == "en" or topic.split(" ")[0] in SHARED else f"{topic} ({lang})"


def sentence(rng, lang):
    words = CJK.get(lang, LATIN)
    n = rng.randrange(6, 14)
    picked = [rng.choice(words) for _ in range(n)]
    if lang in UNSPACED:
        return "".join(picked) + ("。" if lang != "th" else " ")
    return " ".join(picked).capitalize() + "."


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--pages", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)

    per_lang = max(1, args.pages // len(LANGS))
    # Sections in turn, so a topic name recurs in several sections too.
    names = []
    for k in range(per_lang):
        topic, round_ = TOPICS[(k // len(SECTIONS)) % len(TOPICS)], k // (len(SECTIONS) * len(TOPICS))
        names.append((SECTIONS[k % len(SECTIONS)], topic if round_ == 0 else f"{topic} {round_}"))
    images = [f"image-{i}.png" for i in range(max(4, per_lang // 3))]

    def write(rel, data):
        path = os.path.join(args.out, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    # Shared images at the top, each language's own beside its pages.
    for name in images[: len(images) // 2]:
        write(f"Attachments/{name}", png(rng.randrange(8, 48), rng.randrange(8, 32), rng))
    write("Attachments/Guide.pdf", "%PDF-1.4\n%%EOF\n")

    write(".gitignore", GITIGNORE)
    for lang in ("ja", "de"):
        write(f"{lang}/.gitignore", "*.bak\n/Attachments/raw/\n")

    written = 0
    for lang in LANGS:
        write(f"{lang}/.DS_Store", b"\0\0\0\1Bud1")
        for name in images[len(images) // 2:]:
            write(f"{lang}/Attachments/{name}", png(rng.randrange(8, 48), rng.randrange(8, 32), rng))
        for section, topic in names:
            if written >= args.pages:
                break
            lines = [f"# {topic}", ""]
            for h in range(rng.randrange(2, 5)):
                heading = f"Part {h + 1}"
                lines += [f"## {heading}", ""]
                for _ in range(rng.randrange(1, 4)):
                    lines.append(sentence(rng, lang))
                lines.append("")
            other, by_path = rng.choice(names), rng.choice(names)
            lines += [
                f"See [[#Part 1]], [[{named(other[1], lang)}]] and [[{by_path[0]}/{named(by_path[1], lang)}]].",
                f"![[{rng.choice(images)}]] ![[{rng.choice(images)}|{rng.randrange(100, 600)}]]",
                f"![diagram](../Attachments/{rng.choice(images[len(images) // 2:])})",
                "Download [[Guide.pdf]].",
                "",
                "| Topic | Note |",
                "|---|---|",
                f"| [[{named(rng.choice(names)[1], lang)}\\|{sentence(rng, lang)[:20]}]] | {sentence(rng, lang)[:30]} |",
                "",
                "`[[Not a link]]`",
                "",
            ]
            write(f"{lang}/{section}/{named(topic, lang)}.md", "\n".join(lines))
            written += 1
    print(f"{written} pages in {len(LANGS)} languages under {args.out}")


if __name__ == "__main__":
    main()
