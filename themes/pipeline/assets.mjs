// Builds the generated static files of the built-in themes into a folder
// that the program embeds beside themes/: the graph libraries, the compiled
// stylesheet, the editor bundle and the fonts. Run by the CMake build:
//   node assets.mjs <task> <out-dir>
// with task one of vendor, css, editor, inter, courier. Everything comes
// from themes/node_modules (pinned by package-lock.json) or from Debian
// packages; nothing is fetched.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const themes = path.dirname(here);
const modules = path.join(themes, "node_modules");

function fail(message) {
  process.stderr.write(`assets: ${message}\n`);
  process.exit(1);
}

if (!fs.existsSync(modules))
  fail(`${modules} is missing: run scripts/install-deps.sh to install the themes' npm packages`);

// The install script runs npm ci only where node_modules is missing: after
// a change of the pins, say which package is stale instead of building
// with it.
const pins = JSON.parse(fs.readFileSync(path.join(themes, "package.json"), "utf8")).dependencies || {};
for (const [name, version] of Object.entries(pins)) {
  const manifest = path.join(modules, name, "package.json");
  const installed = fs.existsSync(manifest) ? JSON.parse(fs.readFileSync(manifest, "utf8")).version : "nothing";
  if (installed !== version)
    fail(`themes/node_modules holds ${name} ${installed}, not the pinned ${version}: run npm ci in themes/`);
}

const [task, outArg] = process.argv.slice(2);
if (!task || !outArg) fail("usage: node assets.mjs <vendor|css|editor|inter|courier> <out-dir>");
const out = path.resolve(outArg);

function pkg(...parts) {
  const p = path.join(modules, ...parts);
  if (!fs.existsSync(p)) fail(`${p} is missing: run scripts/install-deps.sh (npm ci in themes/)`);
  return p;
}

// Writes only when the bytes differ, so that an unchanged output does not
// rebuild what embeds it.
function put(rel, bytes) {
  const dest = path.join(out, rel);
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  if (fs.existsSync(dest) && fs.readFileSync(dest).equals(Buffer.from(bytes))) return;
  fs.writeFileSync(dest, bytes);
}

function tool(name) {
  for (const dir of (process.env.PATH || "/usr/bin").split(":")) {
    const p = path.join(dir, name);
    if (fs.existsSync(p)) return p;
  }
  fail(`${name} is not installed: run scripts/install-deps.sh`);
}

// Runs a program, showing its output only when it fails.
function run(program, args) {
  const r = spawnSync(program, args, { encoding: "utf8", env: { ...process.env, BROWSERSLIST_IGNORE_OLD_DATA: "1" } });
  if (r.status !== 0) fail(`${path.basename(program)} failed:\n${r.stdout || ""}${r.stderr || r.error || ""}`);
}

async function esbuild(options) {
  const { build } = await import(pkg("esbuild", "lib", "main.js"));
  const result = await build({ bundle: true, minify: true, write: false, logLevel: "error", ...options });
  return result.outputFiles[0].contents;
}

const sigmaDir = "default/static/vendor/sigma";

const tasks = {
  // sigma and graphology ship minified UMD scripts defining their globals;
  // the layout ships only CommonJS, so it is bundled, with our sliced
  // runner, into one function that defines graphologyLayoutForceAtlas2.
  async vendor() {
    put(`${sigmaDir}/sigma.min.js`, fs.readFileSync(pkg("sigma", "dist", "sigma.min.js")));
    put(`${sigmaDir}/sigma-LICENSE.txt`, fs.readFileSync(pkg("sigma", "LICENSE.txt")));
    put(`${sigmaDir}/graphology.min.js`, fs.readFileSync(pkg("graphology", "dist", "graphology.umd.min.js")));
    put(`${sigmaDir}/graphology-LICENSE.txt`, fs.readFileSync(pkg("graphology", "LICENSE.txt")));
    const fa2 = await esbuild({
      entryPoints: [path.join(here, "forceatlas2-entry.mjs")],
      format: "iife",
      globalName: "graphologyLayoutForceAtlas2",
      platform: "browser",
      target: "es2017",
      legalComments: "none",
      nodePaths: [modules],
      footer: { js: "graphologyLayoutForceAtlas2=graphologyLayoutForceAtlas2.default;" },
    });
    put(`${sigmaDir}/graphology-layout-forceatlas2.min.js`, fa2);
    put(`${sigmaDir}/graphology-layout-forceatlas2-LICENSE.txt`, fs.readFileSync(pkg("graphology-layout-forceatlas2", "LICENSE.txt")));
  },

  async css() {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "skav-css-"));
    try {
      const file = path.join(tmp, "theme.css");
      run(process.execPath, [pkg("tailwindcss", "lib", "cli.js"), "--config", path.join(here, "tailwind.config.cjs"),
        "--input", path.join(here, "theme.input.css"), "--output", file, "--minify"]);
      put("default/static/theme.css", fs.readFileSync(file));
    } finally {
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  },

  // One ES module holding the CodeMirror pieces the live editor imports,
  // with a single copy of @codemirror/state, and the live document's twin.
  async editor() {
    const js = await esbuild({
      entryPoints: [path.join(here, "editor-entry.mjs")],
      format: "esm",
      platform: "browser",
      target: "es2020",
      legalComments: "none",
      nodePaths: [modules],
    });
    put("default/static/vendor/codemirror/codemirror.min.js", js);
    put("default/static/vendor/codemirror/codemirror-LICENSE.txt", fs.readFileSync(pkg("@codemirror", "state", "LICENSE")));
  },

  // Inter ships as woff2; the theme carries the two faces as TrueType.
  async inter() {
    const decompress = tool("woff2_decompress");
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "skav-inter-"));
    try {
      for (const face of ["Regular", "Bold"]) {
        const src = path.join(tmp, `Inter-${face}.woff2`);
        fs.copyFileSync(pkg("inter-ui", "web", `Inter-${face}.woff2`), src);
        run(decompress, [src]);
        put(`default/static/Inter-${face}.ttf`, fs.readFileSync(path.join(tmp, `Inter-${face}.ttf`)));
      }
      put("default/static/Inter-LICENSE.txt", fs.readFileSync(pkg("inter-ui", "LICENSE.txt")));
    } finally {
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  },

  // Courier Prime from Debian's OpenType files, as web fonts, with the
  // licence text that Debian records for them.
  async courier() {
    const compress = tool("woff2_compress");
    const fonts = "/usr/share/fonts/opentype/courier-prime";
    const copyright = "/usr/share/doc/fonts-courier-prime/copyright";
    if (!fs.existsSync(fonts) || !fs.existsSync(copyright))
      fail("fonts-courier-prime is not installed: run scripts/install-deps.sh");
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "skav-courier-"));
    try {
      for (const [file, face] of [["Courier Prime", "Regular"], ["Courier Prime Bold", "Bold"],
                                  ["Courier Prime Italic", "Italic"], ["Courier Prime Bold Italic", "BoldItalic"]]) {
        const src = path.join(tmp, `CourierPrime-${face}.otf`);
        fs.writeFileSync(src, withPostScriptNames(fs.readFileSync(path.join(fonts, `${file}.otf`))));
        run(compress, [src]);
        put(`fountain/static/CourierPrime-${face}.woff2`, fs.readFileSync(path.join(tmp, `CourierPrime-${face}.woff2`)));
      }
    } finally {
      fs.rmSync(tmp, { recursive: true, force: true });
    }
    put("fountain/static/OFL.txt", oflText(fs.readFileSync(copyright, "utf8")));
  },
};

// Debian's Courier Prime names its CFF fonts "Courier Prime-Regular" and the
// like; a PostScript name holds no space, and browsers refuse the whole face
// over it. The space becomes "-" in place (the lengths stay), and the table's
// and the font's checksums are made again.
function withPostScriptNames(otf) {
  const font = Buffer.from(otf);
  const sum = (from, length) => {
    let s = 0;
    for (let i = 0; i < length; i += 4) {
      let word = 0;
      for (let k = 0; k < 4; ++k) word = word * 256 + (i + k < length ? font[from + i + k] : 0);
      s = (s + word) >>> 0;
    }
    return s;
  };
  const tables = font.readUInt16BE(4);
  let cff = null, head = null;
  for (let i = 0; i < tables; ++i) {
    const entry = 12 + 16 * i;
    const tag = font.toString("latin1", entry, entry + 4);
    if (tag === "CFF ") cff = entry;
    if (tag === "head") head = entry;
  }
  if (cff === null || head === null) return font;
  const at = font.readUInt32BE(cff + 8);
  const length = font.readUInt32BE(cff + 12);
  // The header, then the Name INDEX: count, offset size, offsets, names.
  const index = at + font[at + 2];
  const count = font.readUInt16BE(index);
  const offSize = font[index + 2];
  const offset = (k) => font.readUIntBE(index + 3 + k * offSize, offSize);
  const data = index + 3 + (count + 1) * offSize - 1;
  let changed = false;
  for (let i = data + offset(0); i < data + offset(count); ++i)
    if (font[i] === 0x20) font[i] = 0x2d, changed = true;
  if (!changed) return font;
  font.writeUInt32BE(sum(at, length), cff + 4);
  const headAt = font.readUInt32BE(head + 8);
  font.writeUInt32BE(0, headAt + 8);
  font.writeUInt32BE((0xb1b0afba - sum(0, font.length)) >>> 0, headAt + 8);
  return font;
}

// The OFL stanza of a Debian copyright file as a plain licence text: its
// copyright line, then the licence body unindented ("." lines are blank).
function oflText(copyright) {
  const lines = copyright.split("\n");
  const holder = (lines.find((l) => l.startsWith("Copyright:")) || "").replace(/^Copyright:\s*/, "");
  const start = lines.findIndex((l) => /^License:\s*OFL-1\.1\s*$/.test(l));
  if (start < 0) fail("no OFL-1.1 licence text in the fonts-courier-prime copyright file");
  const body = [];
  for (const l of lines.slice(start + 1)) {
    if (!l.startsWith(" ")) break;
    body.push(l.trim() === "." ? "" : l.slice(1));
  }
  return `Copyright (c) ${holder}\n\nThis Font Software is licensed under the SIL Open Font License, Version 1.1.\n\n` +
    `SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007\n\n${body.join("\n")}\n`;
}

if (!tasks[task]) fail(`unknown task ${task}`);
await tasks[task]();
