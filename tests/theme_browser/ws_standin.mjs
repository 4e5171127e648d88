// A loopback stand-in for the server side of the live editor: serves the
// files of a directory, hands out websocket tickets, answers saves, and
// speaks the live-editing messages over a minimal websocket (text frames,
// close and ping; no extensions). Like the real server it sequences ops by
// version: the first message is a sync of its text (a framed document) and
// version, an op based on an older version is dropped, and an accepted op
// goes to the other sockets and back to its sender when it carries a
// client_id; each connection is its own user.
//
//   node ws_standin.mjs <dir> <port-file> [<text>] [--proxy <port>]
//
// With --proxy, websocket upgrades are handed, as they came, to a real
// server on that loopback port (`skav serve`), and the stand-in only serves
// the files and tickets.
//
// Control routes for a test running in the page:
//   POST /_test/send     body: a JSON message sent to every socket
//   POST /_test/drop     closes every socket
//   GET  /_test/log      what the sockets received, the tickets used, saves
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { LiveDoc } from "../../themes/pipeline/crdt.mjs";

const argv = process.argv.slice(2);
const proxyAt = argv.indexOf("--proxy");
const proxyPort = proxyAt >= 0 ? Number(argv.splice(proxyAt, 2)[1]) : 0;
const [dir, portFile, initialText = ""] = argv;
if (!dir || !portFile) {
  console.error("usage: node ws_standin.mjs <dir> <port-file>");
  process.exit(2);
}
const root = path.resolve(dir);
const sockets = new Set();
const log = {received: [], tickets: [], saves: [], issued: 0};
// The page as the stand-in holds it: its text and version.
const page = {text: initialText, version: 0};
const chars = (s) => Array.from(s);
function applySplices(ops) {
  for (const o of ops) {
    if (o.action !== "splice") continue;
    const c = chars(page.text);
    c.splice(o.pos, o.del, ...chars(o.text));
    page.text = c.join("");
  }
}
function syncMessage() {
  const doc = Buffer.from(LiveDoc.fromMarkdown(page.text).encode()).toString("base64");
  return JSON.stringify({type: "sync", doc, version: page.version, confirmed: 0});
}
// Applies an op that follows the page's version; returns the relayed
// message, or null for a stale one.
function sequence(ops, version, user, clientId) {
  if (version !== undefined && version !== page.version) return null;
  applySplices(ops);
  page.version++;
  return JSON.stringify({type: "op", ops, user_id: user, version: page.version, client_id: clientId ?? ""});
}
const types = {".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".json": "application/json"};

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
  });
}

function frame(opcode, payload) {
  const body = Buffer.from(payload);
  let head;
  if (body.length < 126) head = Buffer.from([0x80 | opcode, body.length]);
  else if (body.length < 65536) { head = Buffer.alloc(4); head[0] = 0x80 | opcode; head[1] = 126; head.writeUInt16BE(body.length, 2); }
  else { head = Buffer.alloc(10); head[0] = 0x80 | opcode; head[1] = 127; head.writeBigUInt64BE(BigInt(body.length), 2); }
  return Buffer.concat([head, body]);
}

function sendAll(text, except) {
  for (const s of sockets) if (s !== except && !s.destroyed) s.write(frame(1, text));
}

function relay(conn, text) {
  let msg;
  try { msg = JSON.parse(text); } catch (e) { conn.socket.write(frame(1, JSON.stringify({type: "error", message: "invalid message"}))); return; }
  log.received.push({user: conn.user, msg});
  if (msg.type === "op") {
    const out = sequence(msg.ops, msg.version, conn.user, msg.client_id);
    if (out) sendAll(out, msg.client_id ? null : conn.socket);
  }
  else if (msg.type === "presence")
    sendAll(JSON.stringify({type: "presence", user_id: conn.user, cursor: msg.cursor, name: msg.name ?? null}), conn.socket);
}

function proxy(req, socket, head) {
  const up = net.connect(proxyPort, "127.0.0.1", () => {
    let lines = `${req.method} ${req.url} HTTP/1.1\r\n`;
    for (let i = 0; i < req.rawHeaders.length; i += 2) lines += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`;
    up.write(lines + "\r\n");
    if (head && head.length) up.write(head);
    up.pipe(socket);
    socket.pipe(up);
  });
  const end = () => { up.destroy(); socket.destroy(); };
  up.on("error", end);
  socket.on("error", end);
  up.on("close", end);
  socket.on("close", end);
}

function upgrade(req, socket, head) {
  if (proxyPort) return proxy(req, socket, head);
  const url = new URL(req.url, "http://127.0.0.1");
  const key = req.headers["sec-websocket-key"];
  if (!url.pathname.startsWith("/ws/edit/") || !key) { socket.destroy(); return; }
  log.tickets.push(url.searchParams.get("ticket"));
  const accept = crypto.createHash("sha1").update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
  socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
               `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  const conn = {socket, user: "user-" + (sockets.size + log.tickets.length)};
  sockets.add(socket);
  socket.write(frame(1, syncMessage()));
  let buf = Buffer.alloc(0);
  socket.on("data", (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (buf.length < 2) return;
      const opcode = buf[0] & 0x0f, masked = (buf[1] & 0x80) !== 0;
      let len = buf[1] & 0x7f, at = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
      const mask = masked ? buf.subarray(at, at + 4) : null;
      if (masked) at += 4;
      if (buf.length < at + len) return;
      const payload = Buffer.from(buf.subarray(at, at + len));
      if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
      buf = buf.subarray(at + len);
      if (opcode === 1) relay(conn, payload.toString("utf8"));
      else if (opcode === 8) { socket.end(frame(8, "")); sockets.delete(socket); return; }
      else if (opcode === 9) socket.write(frame(10, payload));
    }
  });
  const gone = () => sockets.delete(socket);
  socket.on("close", gone);
  socket.on("error", gone);
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  const reply = (status, type, body) => { res.writeHead(status, {"Content-Type": type}); res.end(body); };
  if (req.method === "POST" && url.pathname === "/_test/send") {
    // Ops of a peer are sequenced like a client's (at the latest version).
    const body = await readBody(req);
    let msg = null;
    try { msg = JSON.parse(body); } catch (e) { msg = null; }
    if (msg && msg.type === "op") sendAll(sequence(msg.ops, undefined, msg.user_id, msg.client_id ?? "peer-1"));
    else sendAll(body);
    return reply(200, "application/json", "{}");
  }
  if (url.pathname === "/_test/text") return reply(200, "application/json", JSON.stringify(page));
  if (req.method === "POST" && url.pathname === "/_test/drop") {
    for (const s of sockets) s.destroy();
    sockets.clear();
    return reply(200, "application/json", "{}");
  }
  if (url.pathname === "/_test/log") return reply(200, "application/json", JSON.stringify(log));
  if (req.method === "POST" && url.pathname === "/api/ws/ticket") {
    log.issued++;
    return reply(200, "application/json", JSON.stringify({success: true, data: {ticket: "fresh-" + log.issued}}));
  }
  if (req.method === "PUT") {
    log.saves.push({path: url.pathname, type: req.headers["content-type"] || "", csrf: req.headers["x-csrf-token"] || "",
                    version: req.headers["x-skav-version"] ?? null, client: req.headers["x-skav-client"] ?? null,
                    pageVersion: String(page.version), body: await readBody(req)});
    return reply(200, "text/plain", "ok");
  }
  const file = path.join(root, decodeURIComponent(url.pathname));
  if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) return reply(404, "text/plain", "not found");
  reply(200, types[path.extname(file)] || "application/octet-stream", fs.readFileSync(file));
});
server.on("upgrade", upgrade);
server.listen(0, "127.0.0.1", () => fs.writeFileSync(portFile, String(server.address().port)));
