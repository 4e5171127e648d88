// What a client of the page websocket receives: the refusal's status,
// headers and body, or the frames of the first moment after the upgrade
// (a sync's document as its text). Prints one JSON object.
//
//   node socket_transcript.mjs <source dir> <url> <headers as JSON>
import { createRequire } from "node:module";
import path from "node:path";

const [source, url, headers] = process.argv.slice(2);
const require = createRequire(path.join(source, "tests/browser/package.json"));
const WebSocket = require("ws");
const live = await import(path.join(source, "themes/pipeline/live-collab.mjs"));

const out = { status: null, headers: {}, body: "", frames: [] };
const ws = new WebSocket(url, { headers: JSON.parse(headers) });
const done = new Promise((resolve) => {
  ws.on("unexpected-response", (_req, res) => {
    out.status = res.statusCode;
    for (const [k, v] of Object.entries(res.headers)) if (k !== "x-request-id" && k !== "date") out.headers[k] = v;
    res.on("data", (d) => (out.body += d));
    res.on("end", resolve);
  });
  ws.on("upgrade", (res) => (out.status = res.statusCode));
  ws.on("message", (m) => {
    const msg = JSON.parse(String(m));
    if (msg.type === "sync" && typeof msg.doc === "string") msg.doc = live.syncText(msg.doc);
    out.frames.push(msg);
  });
  ws.on("open", () => setTimeout(resolve, 300));
  ws.on("error", () => resolve());
});
await done;
console.log(JSON.stringify(out));
process.exit(0);
