// One editor on a page while the test changes the vault from outside:
// prints "READY" once the editor has its first sync, optionally sends one
// op, then prints the JSON list of every later message (type, user_id,
// summary, files, page) once `count` have come or `wait` ms (20,000 unless
// given) have passed.
//
//   node outside_edit.mjs <source dir> <port> <page> <count> [text to type] [wait]
import { createRequire } from "node:module";
import path from "node:path";

const [source, port, page, countText, typed, waitText] = process.argv.slice(2);
const require = createRequire(path.join(source, "tests/browser/package.json"));
const WebSocket = require("ws");
const live = await import(path.join(source, "themes/pipeline/live-collab.mjs"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const got = [];
const ws = new WebSocket(`ws://localhost:${port}/ws/edit/${page}?client_id=outside`);
ws.on("message", (m) => got.push(JSON.parse(String(m))));
ws.on("error", () => {});
for (let t = 0; got.length === 0 && t < 20000; t += 5) await sleep(5);
if (typed) {
  ws.send(JSON.stringify({ type: "op", ops: [{ action: "splice", pos: 0, del: 0, text: typed }],
                           version: got[0].version, client_id: "outside" }));
  for (let t = 0; got.length < 2 && t < 20000; t += 5) await sleep(5);
}
const seen = got.length;
process.stdout.write("READY\n");
const count = Number(countText);
const wait = Number(waitText || 20000);
for (let t = 0; got.length - seen < count && t < wait; t += 10) await sleep(10);
const out = got.slice(seen).map((m) => ({
  type: m.type, user_id: m.user_id ?? null, summary: m.summary ?? null, files: m.files ?? null, page: m.page ?? null,
  text: m.doc ? live.syncText(m.doc) : null,
}));
process.stdout.write(JSON.stringify(out) + "\n");
process.exit(0);
