// Two Chromium pages of the live editor on one page of a real `skav serve`,
// typing through real key presses at once: first both press Enter at the
// end of the same line and type a line each (both lines must end whole, not
// with their letters interleaved), then random edits at 1-20 ms gaps
// (the same place, overlapping deletes, emoji and astral characters,
// several cursors), then one page offline while both type 15 words. Prints
// one JSON object: the two typed lines' wholeness, whether both editors
// ended with the server's text and whether every character typed offline is
// in it. Every wait is bounded, so
// a slow machine shortens the random phase (its count is printed) instead of
// running past the test's time limit.
//
//   node live_two_editors.mjs <editor url> <skav port> <slug> <edits per page>
import { chromium } from "playwright-core";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const [url, skavPort, slug, editsArg] = process.argv.slice(2);
const edits = Number(editsArg);
const offlineWords = 15;
const here = path.dirname(fileURLToPath(import.meta.url));
const WebSocket = createRequire(import.meta.url)("ws");
const { syncText } = await import(path.join(here, "../../themes/pipeline/live-collab.mjs"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let seed = 11;
const rnd = () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x80000000; };
const pick = (xs) => xs[Math.floor(rnd() * xs.length)];

// The server's text, or null when no sync arrives within 10 s.
function serverText() {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://localhost:${skavPort}/ws/edit/${slug}`);
    const timer = setTimeout(() => { ws.terminate(); resolve(null); }, 10000);
    const done = (text) => { clearTimeout(timer); ws.close(); resolve(text); };
    ws.on("message", (m) => { const msg = JSON.parse(String(m)); if (msg.type === "sync") done(syncText(msg.doc)); });
    ws.on("close", () => done(null));
    ws.on("error", () => done(null));
  });
}

const started = Date.now();
const phases = {};
const phase = (name) => { phases[name] = Date.now() - started; };

// A promise's value, or `fallback` once `ms` have passed.
const within = (ms, promise, fallback) =>
  Promise.race([promise, new Promise((r) => setTimeout(() => r(fallback), ms))]);

const textOf = (page) => within(10000, page.evaluate(async () => {
  const { EditorView } = await import("/_static/vendor/codemirror/codemirror.min.js");
  return EditorView.findFromDOM(document.querySelector(".cm-editor")).state.doc.toString();
}), null);

async function act(page) {
  const r = rnd();
  const kb = page.keyboard;
  if (r < 0.12) await kb.press(pick(["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"]));
  else if (r < 0.18) await kb.press("Control+Home");  // everyone at the same place
  else if (r < 0.30) await kb.press("Backspace");
  else if (r < 0.36) await kb.press("Delete");
  else if (r < 0.44) {  // a selection typed over: an overlapping delete
    await kb.press("Shift+ArrowRight"); await kb.press("Shift+ArrowRight");
    await kb.type(pick(["X", "yz"]));
  } else if (r < 0.50) await kb.type(pick(["😀", "𝄞", "é"]));
  else if (r < 0.53) await kb.press("Enter");
  else if (r < 0.56) {  // several cursors: the next occurrence of the word, then type
    await kb.press("Control+d"); await kb.press("Control+d");
    await kb.type("M");
    await kb.press("Escape");
  } else await kb.type(pick(["a", "b", "c", " ", "word "]));
}

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
                                        args: ["--no-sandbox", "--disable-gpu"] });
const out = { errors: [] };
try {
  const contexts = [await browser.newContext(), await browser.newContext()];
  const pages = [];
  for (const c of contexts) {
    const p = await c.newPage();
    p.on("pageerror", (e) => out.errors.push(String(e)));
    await p.goto(url);
    await p.waitForFunction(() => {
      const el = document.querySelector(".cm-content");
      return el && el.getAttribute("contenteditable") === "true" && document.querySelector("#ws-status.connected");
    }, null, { timeout: 20000 });
    await p.click(".cm-content");
    pages.push(p);
  }

  phase("loaded");

  // Both at the end of the third line press Enter and type a line at once.
  const lines = ["A3 enter line", "B3 enter line"];
  await Promise.all(pages.map(async (p) => {
    await p.keyboard.press("Control+Home");
    await p.keyboard.press("ArrowDown");
    await p.keyboard.press("ArrowDown");
    await p.keyboard.press("End");
  }));
  await Promise.all(pages.map(async (p, k) => {
    await p.keyboard.press("Enter");
    await p.keyboard.type(lines[k], { delay: 25 });
  }));
  let agreed = null;
  for (const until = Date.now() + 20000; Date.now() < until;) {
    await sleep(100);
    const texts = await Promise.all(pages.map(textOf));
    const server = await serverText();
    if (server !== null && texts.every((x) => x === server)) { agreed = server; break; }
  }
  out.linesWhole = lines.map((l) => agreed !== null && agreed.includes("\n" + l + "\n"));
  if (!out.linesWhole.every(Boolean)) out.linesText = agreed;
  phase("lines");

  // Random edits at once, for at most 45 s.
  const editsUntil = Date.now() + 45000;
  out.edits = [0, 0];
  await Promise.all(pages.map(async (p, k) => {
    for (let i = 0; i < edits && Date.now() < editsUntil; i++) {
      await act(p);
      out.edits[k]++;
      await sleep(1 + Math.floor(rnd() * 19));
    }
  }));
  phase("edited");

  // One page offline while both type a fixed number of words (however
  // long that takes); only insertions, each character of them named.
  const typed = [[], []];
  await contexts[0].setOffline(true);
  await Promise.all(pages.map(async (p, k) => {
    await p.keyboard.press("Control+End");
    for (let i = 0; i < offlineWords; i++) {
      const word = `<${"ab"[k]}${i}>`;
      typed[k].push(word);
      await p.keyboard.type(word);
      await sleep(20 + Math.floor(rnd() * 30));
    }
  }));
  await contexts[0].setOffline(false);
  phase("offline");

  // Quiet: every editor and the server agree (a generous deadline).
  let texts = [], server = "";
  for (const quietUntil = Date.now() + 90000; Date.now() < quietUntil;) {
    await sleep(200);
    texts = await Promise.all(pages.map(textOf));
    server = await serverText();
    if (texts.every((x) => x === server)) break;
  }
  out.equal = texts.map((x) => x === server);
  out.lost = typed.flat().filter((w) => server === null || !server.includes(w));
  out.typedOffline = typed.map((t) => t.length);
  out.length = server === null ? -1 : server.length;
  phase("converged");
  if (!out.equal.every(Boolean)) out.texts = { server, editors: texts };
} catch (e) {
  out.errors.push(String(e && e.stack ? e.stack : e));
} finally {
  await browser.close();
}
out.phases = phases;
console.log(JSON.stringify(out));
