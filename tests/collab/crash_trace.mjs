// Two editors taking turns on one page until the server goes away: each
// inserts a unique marker at a random place and waits for the server to
// confirm it to the sender and relay it to the other. Prints "SENT <m>"
// before a marker leaves and "ACK <m>" once it is confirmed, one line each
// as it happens, so a test that kills the server knows what was promised.
//
//   node crash_trace.mjs <source dir> <port> <page> <seed> [pause after N acks]
import { createRequire } from "node:module";
import path from "node:path";

const [source, port, page, seedText, pauseText] = process.argv.slice(2);
const require = createRequire(path.join(source, "tests/browser/package.json"));
const WebSocket = require("ws");
const live = await import(path.join(source, "themes/pipeline/live-collab.mjs"));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let seed = Number(seedText);
const rnd = () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x80000000; };
const pauseAfter = pauseText ? Number(pauseText) : -1;

function client(name) {
  const ws = new WebSocket(`ws://localhost:${port}/ws/edit/${page}?client_id=${name}`);
  const c = { ws, got: [], closed: false };
  c.ready = new Promise((resolve) => { ws.on("open", () => resolve(true)); ws.on("error", () => resolve(false)); });
  ws.on("message", (m) => c.got.push(JSON.parse(String(m))));
  ws.on("close", () => { c.closed = true; });
  ws.on("error", () => { c.closed = true; });
  return c;
}

async function until(f, ms = 20000) {
  for (let t = 0; t < ms; t += 5) { if (f()) return true; await sleep(5); }
  return false;
}

const a = client("trace-a"), b = client("trace-b");
if (!(await a.ready) || !(await b.ready)) process.exit(0);
await until(() => a.got.length > 0 && b.got.length > 0);
const sync = a.got[0];
let text = live.syncText(sync.doc);
let version = sync.version;
const out = (line) => process.stdout.write(line + "\n");

for (let k = 0; ; k++) {
  const [me, other] = k % 2 === 0 ? [a, b] : [b, a];
  if (me.closed || other.closed) break;
  const marker = `<${k % 2 === 0 ? "a" : "b"}${k}>`;
  // Positions between whole markers, so that no insert splits one.
  const cuts = [0];
  for (let i = 0; i < text.length; i++) if (text[i] === ">" || text[i] === "\n") cuts.push(i + 1);
  const pos = cuts[Math.floor(rnd() * cuts.length)];
  const seenMe = me.got.length, seenOther = other.got.length;
  out("SENT " + marker);
  me.ws.send(JSON.stringify({ type: "op", ops: [{ action: "splice", pos, del: 0, text: marker }], version,
                              client_id: me === a ? "trace-a" : "trace-b" }));
  const confirmed = await until(() => me.closed || me.got.slice(seenMe).some((m) => m.type === "op"));
  if (!confirmed || me.closed) break;
  out("ACK " + marker);
  await until(() => other.closed || other.got.length > seenOther, 5000);
  text = text.slice(0, pos) + marker + text.slice(pos);
  version += 1;
  if (k + 1 === pauseAfter) await sleep(7000);
  else await sleep(Math.floor(rnd() * 8));
}
process.exit(0);
