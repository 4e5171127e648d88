// The load of the live-editing benchmark, against skav's page websocket or
// the anchor relay. Prints one JSON object.
//
//   node load.mjs <ws module dir> <skav|anchor> <port> throughput <ops file> <count> <ops/s per client>
//   node load.mjs <ws module dir> <skav|anchor> <port> paced <ops file> <count> <ops/s>
//   node load.mjs <ws module dir> <skav|anchor> <port> fanout <clients> <count> <ops/s>
//
// Trace ops arrive at each client at a fixed rate, the same for both
// servers, and each client speaks its server's protocol:
//   anchor  every op goes out at once as its own message; the echo of the
//           sender's message is its confirmation
//   skav    as the editor does: one op message in flight, at most one
//           every 10 ms (the server takes 100 frames a second), holding
//           every op that has arrived since, based on the version the
//           client has seen; a batch that comes back stale (another's
//           took its version) goes again on the new version, positions
//           clamped to the text; the batch coming back with the client's
//           client_id confirms it
// Latency is from an op's arrival to its confirmation.
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [modules, kind, port, mode, ...rest] = process.argv.slice(2);
const WebSocket = createRequire(path.join(modules, "package.json"))("ws");
const url = kind === "skav" ? `ws://localhost:${port}/ws/edit/bench-${mode}` : `ws://127.0.0.1:${port}/`;
const now = () => Number(process.hrtime.bigint()) / 1e6;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const p = (xs, q) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : 0; };

function readOps(file, count) {
  const b = fs.readFileSync(file), ops = [];
  for (let at = 0; at < b.length && ops.length < count; ) {
    const pos = b.readUInt32LE(at), del = b.readUInt32LE(at + 4), n = b.readUInt32LE(at + 8);
    ops.push({ pos, del, text: b.subarray(at + 12, at + 12 + n).toString("utf8") });
    at += 12 + n;
  }
  return ops;
}

function client(id) {
  const ws = new WebSocket(url);
  const c = { id, ws, version: 0, len: 0, queue: [], flight: null, last: -Infinity, timer: null, onAny: null,
              sent: 0, lat: [], confirmed: 0 };
  const chars = (s) => [...s].length;
  const clamp = (batch) => {
    let len = c.len;
    return batch.map(({ op }) => {
      const pos = Math.min(op.pos, len), del = Math.min(op.del, len - pos);
      len += chars(op.text) - del;
      return { action: "splice", pos, del, text: op.text };
    });
  };
  const send = (batch) => {
    c.sent++;
    c.last = now();
    c.flight = { batch, base: c.version };
    ws.send(JSON.stringify({ type: "op", ops: clamp(batch), version: c.version, client_id: id }));
  };
  const pump = () => {
    if (kind !== "skav") {
      for (const item of c.queue.splice(0)) {
        c.sent++;
        ws.send(JSON.stringify({ type: "op", ops: clamp([item]), client_id: id, n: item.n }));
        c.len += chars(item.op.text) - Math.min(item.op.del, c.len);
        (c.waiting ??= new Map()).set(item.n, item);
      }
      return;
    }
    if (c.flight || !c.queue.length) return;
    const wait = c.last + 10 - now();
    if (wait > 0) { if (!c.timer) c.timer = setTimeout(() => { c.timer = null; pump(); }, wait); return; }
    send(c.queue.splice(0));
  };
  const confirm = (items) => { const t = now(); for (const it of items) { c.lat.push(t - it.t0); c.confirmed++; } };
  ws.on("message", (data) => {
    const m = JSON.parse(String(data));
    if (m.type === "sync") { c.version = m.version; c.ready(); return; }
    if (m.type !== "op") return;
    if (c.onAny) c.onAny(m);
    if (kind !== "skav") {
      if (m.client_id === id) { const it = c.waiting.get(m.n); c.waiting.delete(m.n); confirm([it]); }
      else for (const o of m.ops) c.len += chars(o.text) - o.del;
      return;
    }
    c.version = m.version;
    for (const o of m.ops) c.len += chars(o.text) - o.del;
    const f = c.flight;
    if (f && m.client_id === id) { c.flight = null; confirm(f.batch); }
    else if (f && m.version === f.base + 1) { c.flight = null; c.queue.unshift(...f.batch); }  // ours was stale
    pump();
  });
  c.opened = new Promise((r) => { c.ready = r; if (kind !== "skav") ws.on("open", r); });
  let n = 0;
  c.arrive = (op) => { c.queue.push({ op, t0: now(), n: n++ }); pump(); };
  c.idle = () => c.confirmed === n;
  return c;
}

// Feeds `ops` to the client at `rate` per second, then waits until all are confirmed.
async function feed(c, ops, rate) {
  const t0 = now();
  for (let i = 0; i < ops.length; ) {
    const due = Math.min(ops.length, Math.floor(((now() - t0) * rate) / 1000) + 1);
    while (i < due) c.arrive(ops[i++]);
    await sleep(2);
  }
  while (!c.idle()) await sleep(1);
}

async function throughput(file, count, rate) {
  const ops = readOps(file, count);
  const cs = [client("bench-a"), client("bench-b")];
  await Promise.all(cs.map((c) => c.opened));
  const t0 = now();
  await Promise.all(cs.map((c, k) => feed(c, ops.filter((_, i) => i % cs.length === k), rate)));
  const secs = (now() - t0) / 1000;
  cs.forEach((c) => c.ws.close());
  const lat = cs.flatMap((c) => c.lat);
  return { ops: ops.length, secs, ops_per_s: ops.length / secs, p99_ms: p(lat, 0.99),
           messages: cs.reduce((n, c) => n + c.sent, 0) };
}

async function paced(file, count, rate) {
  const c = client("bench-p");
  await c.opened;
  await feed(c, readOps(file, count), rate);
  c.ws.close();
  return { ops: count, rate, p50_ms: p(c.lat, 0.5), p99_ms: p(c.lat, 0.99) };
}

// One client types; the time from an op's arrival until every other
// client has it. Each op's text names it.
async function fanout(n, count, rate) {
  const cs = [];
  for (let i = 0; i < n; i++) cs.push(client("bench-f" + i));
  await Promise.all(cs.map((c) => c.opened));
  const lat = [], arrived = new Map(), left = new Map();
  for (const c of cs.slice(1)) c.onAny = (m) => {
    if (m.client_id !== cs[0].id) return;
    for (const o of m.ops) {
      const k = (left.get(o.text) ?? n - 1) - 1;
      left.set(o.text, k);
      if (k === 0) lat.push(now() - arrived.get(o.text));
    }
  };
  const typer = cs[0], arrive = typer.arrive;
  typer.arrive = (op) => { arrived.set(op.text, now()); arrive(op); };
  const ops = Array.from({ length: count }, (_, i) => ({ pos: 0, del: 0, text: `[${i}]` }));
  await feed(typer, ops, rate);
  await sleep(200);
  cs.forEach((c) => c.ws.close());
  return { clients: n, ops: count, measured: lat.length, p50_ms: p(lat, 0.5), p99_ms: p(lat, 0.99) };
}

const out = mode === "throughput" ? await throughput(rest[0], Number(rest[1]), Number(rest[2]))
          : mode === "paced" ? await paced(rest[0], Number(rest[1]), Number(rest[2]))
          : await fanout(Number(rest[0]), Number(rest[1]), Number(rest[2]));
console.log(JSON.stringify(out));
process.exit(0);
