// Node `ws` clients against a running server's page websocket. Prints one
// JSON object with what the scenario saw.
//
//   node ws_scenarios.mjs <source dir> <port> <scenario> [args...]
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

const [source, port, scenario, ...args] = process.argv.slice(2);
const require = createRequire(path.join(source, "tests/browser/package.json"));
const WebSocket = require("ws");
const live = await import(path.join(source, "themes/pipeline/live-collab.mjs"));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const base = `ws://localhost:${port}/ws/edit/`;

// A raw client: every message it got, parsed.
function open(page, { query = "", headers = {} } = {}) {
  const ws = new WebSocket(base + page + query, { headers });
  const c = { ws, got: [], closed: false, status: null };
  c.ready = new Promise((resolve) => {
    ws.on("open", () => resolve(true));
    ws.on("unexpected-response", (_req, res) => { c.status = res.statusCode; resolve(false); });
    ws.on("error", () => resolve(false));
  });
  ws.on("message", (m) => c.got.push(JSON.parse(String(m))));
  ws.on("close", (code, reason) => { c.closed = true; c.code = code; c.reason = String(reason); });
  c.send = (m) => ws.send(typeof m === "string" ? m : JSON.stringify(m));
  c.next = async (n = 1, ms = 5000) => {
    for (let t = 0; c.got.length < n && t < ms; t += 5) await sleep(5);
    return c.got[n - 1];
  };
  return c;
}

async function until(f, ms = 20000) {
  for (let t = 0; t < ms; t += 10) { if (f()) return true; await sleep(10); }
  return false;
}

// A client that edits like the editor: a state with collab(), rebasing
// over what the server relays.
function editor(page, { clientID, query = "", via = port } = {}) {
  const host = { state: null, dispatch(tr) { this.state = tr.state; }, reset(s) { this.state = s; } };
  const client = new live.CollabClient({ host, clientID });
  const c = { host, client, synced: false, closed: false, errors: [] };
  const connect = async () => {
    // In collaborative mode each socket takes a fresh ticket.
    const ticket = process.env.TICKET_URL ? "&ticket=" + (await (await fetch(process.env.TICKET_URL)).text()) : "";
    const ws = new WebSocket(`ws://localhost:${via}/ws/edit/` + page + `?client_id=${client.clientID}` + (client.query?.() ?? "") +
                             ticket + query);
    c.ws = ws;
    c.closed = false;
    client.attach(ws);
    ws.on("message", (m) => {
      const msg = JSON.parse(String(m));
      if (msg.type === "sync") { client.onSync(msg); c.synced = true; }
      else if (msg.type === "op") { if (!client.onOp(msg)) c.errors.push("out of order " + msg.version); }
      else if (msg.type === "error") {
        c.errors.push(msg.message);
        if (msg.message.startsWith("rate limit")) client.refused();
      }
    });
    ws.on("close", () => { c.closed = true; client.detach(ws); });
    ws.on("error", () => {});
    return await new Promise((r) => { ws.on("open", () => r(true)); ws.on("close", () => r(false)); });
  };
  c.connect = connect;
  c.text = () => host.state.doc.toString();
  c.edit = (spec) => { host.dispatch(host.state.update({ changes: spec })); client.push(); };
  c.pending = () => client.pending();
  // Typing at the caret, one key every `gap` ms; "\b" deletes the
  // character before it.
  c.type = async (text, gap) => {
    for (const ch of text) {
      const head = host.state.selection.main.head;
      if (ch === "\b") {
        if (head > 0) host.dispatch(host.state.update({ changes: { from: head - 1, to: head }, selection: { anchor: head - 1 } }));
      } else {
        host.dispatch(host.state.update({ changes: { from: head, insert: ch }, selection: { anchor: head + ch.length } }));
      }
      client.push();
      await sleep(gap);
    }
  };
  c.caret = (at) => host.dispatch(host.state.update({ selection: { anchor: at } }));
  return c;
}

// A TCP relay to the server that delays every chunk by `delay` ms each
// way, and can hold its sockets closed for a while.
async function proxy(delay) {
  const conns = new Set();
  let closedUntil = 0;
  const server = net.createServer((down) => {
    if (Date.now() < closedUntil) { down.destroy(); return; }
    const up = net.connect(Number(port), "127.0.0.1");
    const pair = { up, down };
    conns.add(pair);
    const relay = (from, to) => {
      let last = 0;
      from.on("data", (chunk) => {
        const at = Math.max(Date.now() + delay, last);
        last = at;
        setTimeout(() => { if (!to.destroyed) to.write(chunk); }, at - Date.now());
      });
      from.on("close", () => setTimeout(() => to.destroy(), Math.max(0, last - Date.now())));
      from.on("error", () => {});
    };
    relay(down, up);
    relay(up, down);
    up.on("close", () => conns.delete(pair));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    port: server.address().port,
    // Drops every socket at once and refuses new ones for `ms`.
    cut(ms) {
      closedUntil = Date.now() + ms;
      for (const { up, down } of conns) { up.destroy(); down.destroy(); }
      conns.clear();
    },
    close() { server.close(); for (const { up, down } of conns) { up.destroy(); down.destroy(); } },
  };
}

// A random edit of a text of `len` UTF-16 units, sometimes astral.
const pieces = ["a", "b", "é", "😀", "\n", "xyz", "𝄞"];
function randomEdit(text, rnd) {
  // Positions on scalar boundaries, so that no edit splits a pair.
  const bounds = [0];
  for (let i = 0; i < text.length; ) {
    const c = text.charCodeAt(i);
    i += c >= 0xd800 && c <= 0xdbff ? 2 : 1;
    bounds.push(i);
  }
  const at = bounds[Math.floor(rnd() * bounds.length)];
  if (rnd() < 0.35 && bounds.length > 1) {
    const end = bounds[Math.min(bounds.length - 1, bounds.indexOf(at) + 1 + Math.floor(rnd() * 3))];
    return { from: at, to: end };
  }
  return { from: at, insert: pieces[Math.floor(rnd() * pieces.length)] };
}
function rng(seed) {
  return () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x80000000; };
}

// Editors behind relays of different delays typing at one place at once.
// Each person's part: the caret at `at` (a character offset) or at the end
// of the first `after`; after `wait` ms, `paste` inserted at once, `erase`
// characters before the caret deleted at once, and `keys` typed one every
// `gap` ms ("\b" a backspace), then `also.keys` at the end of the first
// `also.after`. `cut` holds that person's socket closed for
// so many ms from the first key; `catchUp` false leaves the missed batches
// unasked for on reconnecting. The result: the editors' texts and the
// server's, for the caller's checks.
async function typeAtOnce(page, parts, delays) {
  const eds = [];
  const relays = [];
  for (let i = 0; i < parts.length; i++) {
    const relay = await proxy(delays[i]);
    relays.push(relay);
    const e = editor(page, { via: relay.port });
    // As against a server that no longer holds the batches it missed.
    if (parts[i].catchUp === false) e.client.query = () => "";
    await e.connect();
    eds.push(e);
  }
  if (!(await until(() => eds.every((e) => e.synced)))) {
    const unsynced = eds.flatMap((e, i) => (e.synced ? [] : [{ editor: i, closed: e.closed, errors: e.errors }]));
    return { error: "no sync", unsynced };
  }
  const base = eds[0].text();
  const spot = (p) => (typeof p.at === "number" ? p.at : base.indexOf(p.after) + p.after.length);
  eds.forEach((e, i) => e.caret(spot(parts[i])));
  const keepConnected = async (e) => {
    while (e.closed) {
      e.synced = false;
      if (await e.connect()) await until(() => e.synced || e.closed, 5000);
      else await sleep(100);
    }
  };
  await Promise.all(parts.map(async (p, i) => {
    const e = eds[i];
    await sleep(p.wait ?? 0);
    if (p.cut) {
      relays[i].cut(p.cut);
      await until(() => e.closed);
    }
    if (p.paste) {
      const head = e.host.state.selection.main.head;
      e.host.dispatch(e.host.state.update({ changes: { from: head, insert: p.paste }, selection: { anchor: head + p.paste.length } }));
      e.client.push();
    }
    if (p.erase) {
      const head = e.host.state.selection.main.head;
      e.host.dispatch(e.host.state.update({ changes: { from: head - p.erase, to: head }, selection: { anchor: head - p.erase } }));
      e.client.push();
    }
    if (p.keys) await e.type(p.keys, p.gap ?? 15);
    if (p.also) {
      e.caret(e.text().indexOf(p.also.after) + p.also.after.length);
      await e.type(p.also.keys, p.gap ?? 15);
    }
    if (p.cut) {
      await sleep(Math.max(0, p.cut - [...(p.keys ?? "")].length * (p.gap ?? 15)));
      await keepConnected(e);
    }
  }));
  for (const e of eds) await keepConnected(e);
  await until(() => eds.every((e) => e.pending() === 0), 30000);
  await sleep(500);
  const ticket = process.env.TICKET_URL ? "?ticket=" + (await (await fetch(process.env.TICKET_URL)).text()) : "";
  const fresh = open(page, { query: ticket });
  await fresh.ready;
  const server = live.syncText((await fresh.next(1)).doc);
  fresh.ws.close();
  for (const e of eds) e.ws.terminate();
  for (const r of relays) r.close();
  return { base, server, texts: eds.map((e) => e.text()), errors: eds.flatMap((e) => e.errors) };
}

const scenarios = {
  // Frames that do not read, each answered on its own socket only.
  async protocol() {
    const b = open("proto");
    await b.ready;
    await b.next(1);
    const frames = JSON.parse(args[0]);
    const replies = [];
    let a = open("proto");
    for (const f of frames) {
      // An invalid op closes its socket; the next frame takes a new one.
      if (a.closed || a.got.length === 0) {
        a = open("proto");
        await a.ready;
        await a.next(1);
      }
      const n = a.got.length;
      a.send(f);
      replies.push((await a.next(n + 1))?.message ?? null);
      await sleep(20);
    }
    a = open("proto");
    await a.ready;
    await a.next(1);
    // A valid op without a version or client_id: relayed to b, never back to a.
    a.send({ type: "op", ops: [{ action: "splice", pos: 0, del: 0, text: "A" }] });
    await b.next(2);
    // With a client_id: its confirmation comes back.
    a.send({ type: "op", ops: [{ action: "splice", pos: 0, del: 0, text: "B" }], version: 1, client_id: "cli-a" });
    await a.next(a.got.length + 1);
    const confirmed = a.got.at(-1);
    // b has the relayed op too before anything is counted.
    await b.next(3);
    // Stale: dropped without a word.
    const before = [a.got.length, b.got.length];
    a.send({ type: "op", ops: [{ action: "splice", pos: 0, del: 0, text: "S" }], version: 1, client_id: "cli-a" });
    await sleep(300);
    const stale = [a.got.length - before[0], b.got.length - before[1]];
    // Ahead: an error and the close.
    a.send({ type: "op", ops: [{ action: "splice", pos: 0, del: 0, text: "H" }], version: 9, client_id: "cli-a" });
    const ahead = (await a.next(a.got.length + 1))?.message;
    await until(() => a.closed, 5000);
    const late = open("proto");
    await late.ready;
    const sync = await late.next(1);
    return { replies, relayed: b.got[1], ownBack: a.got.filter((m) => m.type === "op").length, confirmed, stale, ahead,
             aheadClosed: a.closed, syncVersion: sync.version, syncText: live.syncText(sync.doc) };
  },

  // 150 text frames at once: 100 handled, 50 refused.
  async rate() {
    const a = open("rate"), b = open("rate");
    await a.ready; await b.ready;
    await a.next(1); await b.next(1);
    for (let i = 0; i < 150; i++) a.send({ type: "presence", cursor: { index: i, head: i }, name: "n" });
    await until(() => a.got.length >= 51 && b.got.length >= 101, 5000);
    await sleep(200);
    const refused = a.got.filter((m) => m.type === "error").map((m) => m.message);
    const relayed = b.got.filter((m) => m.type === "presence").length;
    await sleep(1000);
    a.send({ type: "presence", cursor: { index: 0, head: 0 }, name: "again" });
    await until(() => b.got.length >= 102, 3000);
    return { refused: refused.length, text: refused[0], relayed, afterWindow: b.got.at(-1)?.name ?? null };
  },

  // One upgrade: whether it opened, else its status.
  async admit() {
    const [page, query, origin] = args;
    const c = open(page, { query, headers: origin ? { Origin: origin } : {} });
    const ok = await c.ready;
    const first = ok ? await c.next(1) : null;
    return { open: ok, status: c.status, first: first?.type ?? null };
  },

  // Cross-site pages are refused; the page's own origin is not.
  async origin() {
    const foreign = open("o", { headers: { Origin: "http://evil.example.org" } });
    const own = open("o", { headers: { Origin: `http://localhost:${port}` } });
    return { foreign: [await foreign.ready, foreign.status], own: await own.ready };
  },

  // Editors typing at random at once, with and without ops of their own in
  // flight, then quiet: every editor's text equals a fresh client's.
  async converge() {
    const [page, count, edits] = [args[0], Number(args[1]), Number(args[2])];
    const eds = [];
    for (let i = 0; i < count; i++) { const e = editor(page); await e.connect(); eds.push(e); }
    await until(() => eds.every((e) => e.synced));
    const rnd = rng(Number(args[3] ?? 7));
    let drops = 0;
    const offlineKept = [];
    for (let k = 0; k < edits; k++) {
      for (const e of eds) {
        e.edit(randomEdit(e.text(), rnd));
        // Now and then a socket drops and comes back: what it typed in
        // between must survive.
        if (k % 97 === 13 && e === eds[0]) {
          e.ws.terminate(); drops++;
          e.edit({ from: 0, insert: "offline" + k });
          await until(() => e.closed);
          e.synced = false;
          await e.connect();
          await until(() => e.synced);
          await until(() => e.pending() === 0);
          const t = process.env.TICKET_URL ? "?ticket=" + (await (await fetch(process.env.TICKET_URL)).text()) : "";
          const check = open(page, { query: t });
          await check.ready;
          offlineKept.push(live.syncText((await check.next(1)).doc).includes("offline" + k));
          check.ws.close();
        }
      }
      await sleep(1 + Math.floor(rnd() * 19));
    }
    await until(() => eds.every((e) => e.pending() === 0), 60000);
    await sleep(300);
    const ticket = process.env.TICKET_URL ? "?ticket=" + (await (await fetch(process.env.TICKET_URL)).text()) : "";
    const fresh = open(page, { query: ticket });
    await fresh.ready;
    const server = live.syncText((await fresh.next(1)).doc);
    return { equal: eds.map((e) => e.text() === server), errors: eds.flatMap((e) => e.errors), length: server.length,
             drops, offlineKept };
  },

  // One editor types words, through a relay that delays each way by 20
  // ms, while its socket also sends presence frames at twice the rate
  // limit. At each new window of the limit the refusals of the last
  // window's frames come back while an op sent in the new one is in
  // flight: a refusal names no frame, so it must not be taken for the
  // op's. Every word ends in the server's text once.
  async refusedBeside() {
    const page = args[0];
    const relay = await proxy(20);
    const e = editor(page, { via: relay.port });
    await e.connect();
    await until(() => e.synced);
    e.caret(e.text().length);
    const flood = setInterval(() => {
      if (!e.closed) e.ws.send(JSON.stringify({ type: "presence", cursor: { index: 0, head: 0 } }));
    }, 5);
    const words = [];
    for (let i = 0; i < 150; i++) {
      words.push(`<${i}>`);
      await e.type(words.at(-1), 4);
    }
    clearInterval(flood);
    await until(() => e.pending() === 0, 30000);
    await sleep(200);
    const fresh = open(page);
    await fresh.ready;
    const server = live.syncText((await fresh.next(1)).doc);
    relay.close();
    const times = (w) => server.split(w).length - 1;
    return { refused: e.errors.filter((m) => m.startsWith("rate limit")).length,
             others: e.errors.filter((m) => !m.startsWith("rate limit")), lost: words.filter((w) => times(w) === 0),
             repeated: words.filter((w) => times(w) > 1), equal: e.text() === server, closed: e.closed };
  },

  // Two editors on a page: a saves (the editor's Save: its confirmed text
  // and version) while b types at 3 ms gaps and while a's own edits are
  // unconfirmed, one typed before the save and one while it waits. Every
  // marker must end in the page exactly once.
  async saveWhileTyping() {
    const page = args[0];
    const a = editor(page, { clientID: "ed-a" }), b = editor(page, { clientID: "ed-b" });
    await a.connect(); await b.connect();
    await until(() => a.synced && b.synced);
    const put = (body, headers = {}) => fetch(`http://localhost:${port}/${page}/`, {
      method: "PUT", headers: { "Content-Type": "text/plain; charset=utf-8", ...headers }, body });
    let typing = true, typed = 0;
    const bTypes = (async () => {
      while (typing) { b.edit({ from: b.text().length, insert: ` b${typed++}.` }); await sleep(3); }
    })();
    await sleep(60);
    a.edit({ from: 0, insert: "A1. " });
    const saving = a.client.saveBase(5000);
    a.edit({ from: 0, insert: "A2. " });
    const base = await saving;
    const saved = await put(base.text, { "X-Skav-Version": String(base.version), "X-Skav-Client": base.clientID });
    await sleep(60);
    typing = false;
    await bTypes;
    await until(() => a.pending() === 0 && b.pending() === 0);
    await sleep(300);
    const refused = await put("x", { "X-Skav-Version": "seven" });
    const fresh = open(page);
    await fresh.ready;
    const server = live.syncText((await fresh.next(1)).doc);
    const markers = ["A1. ", "A2. "];
    for (let i = 0; i < typed; i++) markers.push(` b${i}.`);
    const count = (m) => server.split(m).length - 1;
    return { saved: saved.status, refused: refused.status, typed, missing: markers.filter((m) => count(m) === 0),
             doubled: markers.filter((m) => count(m) > 1), equal: [a.text() === server, b.text() === server],
             errors: [...a.errors, ...b.errors] };
  },

  // Sockets opened with the given tickets; then the URL that removes a
  // user is fetched twice: its answers, and which sockets closed.
  async closeUser() {
    const [page, closeUrl, ...tickets] = args;
    const socks = [];
    for (const t of tickets) {
      const c = open(page, { query: "?ticket=" + t });
      await c.ready;
      await c.next(1);
      socks.push(c);
    }
    const counts = [await (await fetch(closeUrl)).text(), await (await fetch(closeUrl)).text()];
    await until(() => socks.filter((c) => c.closed).length >= 2, 5000);
    await sleep(300);
    return { counts, closed: socks.map((c) => c.closed) };
  },

  // One op, to be followed in the server's system calls.
  async durable() {
    const a = open("u"), b = open("u");
    await a.ready; await b.ready;
    await a.next(1); await b.next(1);
    a.send({ type: "op", ops: [{ action: "splice", pos: 0, del: 0, text: "durable-marker" }], version: 0, client_id: "cli-d" });
    const m = await b.next(2);
    await sleep(100);
    return { relayed: m?.ops?.[0]?.text ?? null };
  },

  // An op after the log failed: an error and the close, nothing relayed.
  async unsaved() {
    const a = open("u"), b = open("u");
    await a.ready; await b.ready;
    await a.next(1); await b.next(1);
    a.send({ type: "op", ops: [{ action: "splice", pos: 0, del: 0, text: "lost" }], version: 0, client_id: "cli-u" });
    const reply = (await a.next(2))?.message;
    await until(() => a.closed, 5000);
    await sleep(200);
    const fresh = open("u");
    await fresh.ready;
    const sync = await fresh.next(1);
    return { reply, closed: a.closed, relayed: b.got.length - 1, version: sync.version, text: live.syncText(sync.doc) };
  },
  // An op on page "trace" sent once the vault's folder was renamed to
  // args[1] (and, with args[2], another folder made at its old path).
  async movedVault() {
    const [root, moved, replace] = args;
    const a = open("trace"), b = open("trace");
    await a.ready; await b.ready;
    await a.next(1); await b.next(1);
    fs.renameSync(root, moved);
    if (replace) fs.mkdirSync(root);
    a.send({ type: "op", ops: [{ action: "splice", pos: 0, del: 0, text: "stray " }], version: 0, client_id: "cli-m" });
    const reply = (await a.next(2))?.message;
    await until(() => a.closed, 5000);
    // A socket asked for while the folder is away is not opened.
    const c = open("trace");
    const opened = await c.ready;
    await sleep(300);
    return { reply, later: opened ? "opened" : c.status, closed: a.closed, relayed: b.got.length - 1 };
  },
  // A batch with marks of kinds no editor here knows, beside a splice:
  // what came back, and whether the socket is still open.
  async unknownMark() {
    const [page] = args;
    const a = open(page);
    await a.ready;
    await a.next(1);
    a.send({ type: "op", version: 0, client_id: "cli-k", ops: [
      { action: "splice", pos: 0, del: 0, text: "under " },
      { action: "mark", name: "underline", value: true, start: 0, end: 5 },
      { action: "unmark", name: "sparkle", start: 0, end: 2 },
      { action: "mark", name: "bold", value: true, start: 0, end: 5 }] });
    const back = await a.next(2);
    await sleep(200);
    return { type: back?.type ?? null, version: back?.version ?? null, open: !a.closed,
             errors: a.got.filter((m) => m.type === "error").map((m) => m.message) };
  },

  // A socket to a page: the errors it got, and how it closed.
  async closing() {
    const [page] = args;
    const a = open(page);
    const opened = await a.ready;
    if (!opened) return { status: a.status };
    await until(() => a.closed, 20000);
    return { errors: a.got.filter((m) => m.type === "error").map((m) => m.message),
             synced: a.got.some((m) => m.type === "sync"), code: a.code ?? null, reason: a.reason ?? null };
  },

  // A socket that waits, once synced, for the server to stop: args[1] is
  // the file it makes once synced, args[2] where it writes how it closed.
  async closeOnStop() {
    const [page, ready, result] = args;
    const a = open(page);
    await a.ready;
    await a.next(1);
    fs.writeFileSync(ready, "synced");
    await until(() => a.closed, 30000);
    fs.writeFileSync(result, JSON.stringify({ code: a.code ?? null, reason: a.reason ?? null }));
    return {};
  },

  // One op of client cZ, confirmed; then the socket stays until the
  // server goes away.
  async confirmOne() {
    const a = open("u", { query: "?client_id=cZ" });
    await a.ready;
    await a.next(1);
    a.send({ type: "op", ops: [{ action: "splice", pos: 0, del: 0, text: "once " }], version: 0, client_id: "cZ" });
    const back = await a.next(2, 20000);
    return { version: back?.version ?? null, client_id: back?.client_id ?? null };
  },

  // The first sync that client cZ gets.
  async syncOf() {
    const a = open("u", { query: "?client_id=cZ" });
    await a.ready;
    const sync = await a.next(1, 20000);
    return { version: sync.version, confirmed: sync.confirmed, text: live.syncText(sync.doc) };
  },

  // Sockets opening one after another while raw clients type: each one's
  // first message must be its sync, and the batches after it must follow
  // the sync's version one by one. What broke that, per socket.
  async joinWhileTyping() {
    const [page, typistCount, joins] = [args[0], Number(args[1]), Number(args[2])];
    const typists = [];
    for (let i = 0; i < typistCount; i++) {
      const t = open(page);
      await t.ready;
      await t.next(1);
      typists.push(t);
    }
    let typing = true, typed = 0;
    // Under the rate limit of each socket.
    const loops = typists.map(async (t) => {
      while (typing) {
        t.send({ type: "op", ops: [{ action: "splice", pos: 0, del: 0, text: "x" }] });
        typed++;
        t.got.length = 0;
        await sleep(12);
      }
    });
    const gaps = [];
    for (let j = 0; j < joins; j++) {
      const a = open(page);
      await a.ready;
      await a.next(4, 5000);
      const got = a.got.slice();
      a.ws.terminate();
      const [first, ...rest] = got;
      if (first?.type !== "sync") {
        gaps.push(`socket ${j}: first ${first?.type} ${first?.version}`);
        continue;
      }
      let v = first.version;
      for (const m of rest) {
        if (m.type !== "op") continue;
        if (m.version !== v + 1) {
          gaps.push(`socket ${j}: sync ${first.version}, then ${got.filter((g) => g.type === "op").map((g) => g.version)}`);
          break;
        }
        v = m.version;
      }
    }
    typing = false;
    await Promise.all(loops);
    return { gaps, typed };
  },

  // One case of typeAtOnce: page, parts and delays as JSON.
  async typeAtOnce() {
    const [page, parts, delays] = [args[0], JSON.parse(args[1]), JSON.parse(args[2])];
    return await typeAtOnce(page, parts, delays);
  },

  // Each hostile case on a socket of its own: a text frame (a string), a
  // binary one ({binary}) or an upgrade query ({query}). What came back:
  // the error's message, the close code, or the upgrade's status.
  async hostile() {
    const [page, casesText] = args;
    const results = [];
    for (const c of JSON.parse(casesText)) {
      const a = open(page, { query: c.query ?? "" });
      if (!(await a.ready)) {
        results.push({ status: a.status });
        continue;
      }
      await a.next(1);
      const n = a.got.length;
      if (c.binary !== undefined) a.ws.send(Buffer.from(c.binary), { binary: true });
      else a.send(c.frame);
      await until(() => a.got.length > n || a.closed, 20000);
      const error = a.got.slice(n).find((m) => m.type === "error");
      // A refused op ends its socket too (a frame that does not read leaves
      // it open): wait for that, so the next case starts afresh.
      const stays = error && error.message.startsWith("invalid message");
      if (!stays) await until(() => a.closed, 20000);
      results.push({ error: error?.message ?? null, code: stays ? null : a.closed ? a.code : null,
                     reason: a.closed && !stays ? a.reason : null });
      a.ws.terminate();
    }
    return { results };
  },
};

const out = await scenarios[scenario]();
console.log(JSON.stringify(out));
process.exit(0);
