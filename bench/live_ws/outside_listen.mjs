// One editor's socket on a page, for timing outside edits: prints "READY"
// after its sync, then "OP <user_id>" for every op it receives.
//
//   node outside_listen.mjs <dir holding node_modules/ws> <port> <page slug>
import { createRequire } from "node:module";
import path from "node:path";

const [modules, port, page] = process.argv.slice(2);
const WebSocket = createRequire(path.join(modules, "package.json"))("ws");
const ws = new WebSocket(`ws://localhost:${port}/ws/edit/${page}?client_id=bench-listen`);
ws.on("message", (m) => {
  const msg = JSON.parse(String(m));
  if (msg.type === "sync") process.stdout.write("READY\n");
  else if (msg.type === "op") process.stdout.write(`OP ${msg.user_id}\n`);
});
ws.on("close", () => process.exit(0));
ws.on("error", (e) => { process.stderr.write(String(e) + "\n"); process.exit(1); });
