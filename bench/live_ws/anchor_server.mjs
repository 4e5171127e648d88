// The anchor: a websocket relay in Node that appends every message to a
// log and fsyncs it before echoing it to every client (its sender too).
//   node anchor_server.mjs <ws module dir> <log file>   (prints its port)
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [modules, logFile] = process.argv.slice(2);
const { WebSocketServer } = createRequire(path.join(modules, "package.json"))("ws");
const fd = fs.openSync(logFile, "a");
const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
wss.on("connection", (ws) => {
  ws.on("message", (data) => {
    fs.writeSync(fd, String(data) + "\n");
    fs.fsyncSync(fd);
    for (const c of wss.clients) if (c.readyState === 1) c.send(data);
  });
});
wss.on("listening", () => console.log(wss.address().port));
