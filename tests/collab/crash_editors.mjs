// Two editors typing into one page across server restarts, speaking the
// editor's protocol through live-collab.mjs (ops named by version and
// client id, the op in flight sent again on a sync that does not confirm
// it). Each types unique markers at random places, also while the server
// is away; a marker is one character (editor a's k-th is U+4E00 + 2k,
// b's U+4E01 + 2k), so that it is counted exactly wherever a rebase puts
// it. Lines on standard input:
//   PORT <n>   (re)connect both editors to the server at port n
//   PAUSE, GO  stop typing for a while, and start again
//   STOP       stop typing, wait until both editors have everything
//              confirmed and agree, print DONE and end
// Lines on standard output, as they happen:
//   SENT <m>        typed, not yet confirmed (m: "a17", "b3", …)
//   ACK <m>         in the server's text as an editor has it
//   SYNCED <n> <k>  editor k took the sync of connection n
//   DONE <json>     {"a": text, "b": text, "errors": […]}
//
//   node crash_editors.mjs <source dir> <page> <seed>
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";

const [source, page, seedText] = process.argv.slice(2);
const require = createRequire(path.join(source, "tests/browser/package.json"));
const WebSocket = require("ws");
const live = await import(path.join(source, "themes/pipeline/live-collab.mjs"));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let seed = Number(seedText);
const rnd = () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x80000000; };
const out = (line) => process.stdout.write(line + "\n");

const markerOf = (name, k) => String.fromCodePoint(0x4e00 + 2 * k + (name === "b" ? 1 : 0));
const nameOf = (c) => { const n = c.codePointAt(0) - 0x4e00; return `${n % 2 ? "b" : "a"}${n >> 1}`; };
const acked = new Set();
function noteAcks(serverDoc) {
  if (!serverDoc) return;
  for (const c of serverDoc.toString()) {
    if (c < "\u4e00" || c > "\u9fff" || acked.has(c)) continue;
    acked.add(c);
    out("ACK " + nameOf(c));
  }
}

function editor(name) {
  const host = { state: null, dispatch(tr) { this.state = tr.state; }, reset(s) { this.state = s; } };
  const client = new live.CollabClient({ host, clientID: "crash-" + name });
  const e = { name, host, client, errors: [], typed: 0, connection: 0 };
  const after = () => noteAcks(client.serverDoc);
  e.connect = (port, n) => {
    if (e.ws) { try { e.ws.terminate(); } catch {} }
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws/edit/${page}?client_id=${client.clientID}`);
    e.ws = ws;
    ws.on("open", () => client.attach(ws));
    ws.on("message", (m) => {
      const msg = JSON.parse(String(m));
      if (msg.type === "sync") {
        client.onSync(msg);
        out(`SYNCED ${n} ${name}`);
      } else if (msg.type === "op") {
        // Out of order means a batch was missed: the next sync repairs it.
        if (!client.onOp(msg)) e.errors.push("out of order " + msg.version);
      } else if (msg.type === "error") {
        if (msg.message.startsWith("rate limit")) client.refused();
        else e.errors.push(msg.message);
      }
      after();
    });
    ws.on("close", () => client.detach(ws));
    ws.on("error", () => {});
  };
  // One marker at a random place.
  e.type = () => {
    if (!host.state) return;
    const at = Math.floor(rnd() * (host.state.doc.length + 1));
    const k = e.typed++;
    out(`SENT ${name}${k}`);
    host.dispatch(host.state.update({ changes: { from: at, insert: markerOf(name, k) } }));
    client.push();
  };
  return e;
}

const a = editor("a"), b = editor("b");
let typing = true, paused = false, connection = 0;

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", async (line) => {
  const [cmd, arg] = line.trim().split(" ");
  if (cmd === "PORT") {
    connection++;
    a.connect(Number(arg), connection);
    b.connect(Number(arg), connection);
  } else if (cmd === "PAUSE" || cmd === "GO") {
    paused = cmd === "PAUSE";
  } else if (cmd === "STOP") {
    typing = false;
    const agreed = () => a.client.pending() === 0 && b.client.pending() === 0 && a.client.serverDoc &&
      b.client.serverDoc && a.client.version === b.client.version &&
      a.host.state.doc.toString() === b.host.state.doc.toString();
    for (let t = 0; t < 120000 && !agreed(); t += 20) await sleep(20);
    // A pipe takes a long line in pieces: the end waits for the last one.
    const done = JSON.stringify({ a: a.host.state.doc.toString(), b: b.host.state.doc.toString(),
                                  agreed: !!agreed(), errors: [...a.errors, ...b.errors] });
    process.stdout.write("DONE " + done + "\n", () => process.exit(0));
  }
});
lines.on("close", () => process.exit(0));

// Typing goes on whether or not the server is there; what is typed while
// it is away goes out after the next sync.
while (typing) {
  const e = rnd() < 0.5 ? a : b;
  // A bounded backlog: an editor cut off for long types no further.
  if (!paused && e.host.state && e.client.pending() < 40) e.type();
  await sleep(3 + Math.floor(rnd() * 20));
}
