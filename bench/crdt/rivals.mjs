// yjs and automerge on the same splices as the live document: every op
// replayed on its own (one transaction each), then the state encoded and
// applied to a fresh document. Prints one JSON line; with a text file given,
// checks that the final text equals it.
// Usage: node rivals.mjs <yjs|automerge> <ops file> [text file]
import fs from "node:fs";

export function readOps(file) {
  const b = fs.readFileSync(file);
  const ops = [];
  for (let i = 0; i + 12 <= b.length;) {
    const pos = b.readUInt32LE(i), del = b.readUInt32LE(i + 4), n = b.readUInt32LE(i + 8);
    ops.push({ pos, del, text: b.toString("utf8", i + 12, i + 12 + n) });
    i += 12 + n;
  }
  return ops;
}

const now = () => Number(process.hrtime.bigint()) / 1e9;

async function yjs(ops) {
  const Y = await import("yjs");
  const t0 = now();
  const doc = new Y.Doc();
  // A fixed client id, so that the size is the same run to run: yjs writes
  // it as a varint in every item's origin, and nearly all random ids take
  // the five bytes this one does.
  doc.clientID = 0x9654bd41;
  const text = doc.getText("text");
  for (const op of ops) {
    if (op.del) text.delete(op.pos, op.del);
    if (op.text) text.insert(op.pos, op.text);
  }
  const replay = now() - t0;
  const t1 = now();
  const update = Y.encodeStateAsUpdate(doc);
  const encode = now() - t1;
  let apply = Infinity, other;
  for (let i = 0; i < 5; i++) {
    const t2 = now();
    other = new Y.Doc();
    Y.applyUpdate(other, update);
    apply = Math.min(apply, now() - t2);
  }
  return { replay_s: replay, encode_s: encode, apply_s: apply, bytes: update.length, text: other.getText("text").toString() };
}

async function automerge(ops) {
  const A = await import("@automerge/automerge");
  const t0 = now();
  let doc = A.from({ text: "" });
  for (const op of ops) doc = A.change(doc, (d) => A.splice(d, ["text"], op.pos, op.del, op.text));
  const replay = now() - t0;
  const t1 = now();
  const bytes = A.save(doc);
  const encode = now() - t1;
  const t2 = now();
  const other = A.load(bytes);
  const apply = now() - t2;
  return { replay_s: replay, encode_s: encode, apply_s: apply, bytes: bytes.length, text: other.text };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [which, file, textFile] = process.argv.slice(2);
  const ops = readOps(file);
  const r = await (which === "automerge" ? automerge(ops) : yjs(ops));
  if (textFile && r.text !== fs.readFileSync(textFile, "utf8")) {
    process.stderr.write(`rivals: ${which} ends with another text than the live document\n`);
    process.exit(1);
  }
  delete r.text;
  r.max_rss_kb = process.resourceUsage().maxRSS;
  process.stdout.write(JSON.stringify({ lib: which, ops: ops.length, ...r }) + "\n");
}
