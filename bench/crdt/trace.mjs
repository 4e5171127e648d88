// The editing trace as splices by index, for the CRDT benchmarks.
//
// The trace is the keystroke-by-keystroke history of the LaTeX source of a
// paper, from the automerge-perf repository (edit-history/), by Martin
// Kleppmann and Alastair R. Beresford, CC-BY 4.0: M. Kleppmann and
// A. R. Beresford, "A Conflict-Free Replicated JSON Datatype", IEEE TPDS
// 28(10):2733-2746, 2017. It is read from ../shared/data/editing-trace/ at
// run time and never copied into the repository; without it a generated
// trace of the same size stands in.
//
// Its changes name the element an insert follows; replaying them by index
// needs the index of that element, found here with a Fenwick tree over the
// elements' final order.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

export const ATTRIBUTION =
  "Editing trace: automerge-perf edit-history by Martin Kleppmann and Alastair R. Beresford, CC-BY 4.0 " +
  "(\"A Conflict-Free Replicated JSON Datatype\", IEEE TPDS 28(10), 2017)";

function changes(text) {
  const t = text.trimStart();
  if (t.startsWith("[")) return JSON.parse(t);
  return t.split("\n").filter((l) => l.trim() !== "").map((l) => JSON.parse(l));
}

// {ops: [{pos, del, text}], text} from the automerge change log: the
// splices and the text they must end with.
export function spliceOps(file) {
  const list = changes(zlib.gunzipSync(fs.readFileSync(file)).toString("utf8"));
  const ops = [];
  for (const ch of list) {
    let n = ch.startOp;
    for (const op of ch.ops) {
      const id = `${n++}@${ch.actor}`;
      if (typeof op.obj === "string" && op.obj.startsWith("2@")) continue;  // cursor moves
      if (op.insert) ops.push({ ins: id, after: op.elemId, value: op.value });
      else if (op.action === "del") ops.push({ del: op.elemId });
    }
  }
  // The final order of all elements, as automerge's list orders them: each
  // insert goes right after the element it names, then past every following
  // element with a greater id (ids compare by counter, then actor). Elements
  // never move once placed, so the final order gives every insert's index at
  // its own time. The trace's counters and deps are not causal everywhere
  // (one actor's counters start at 1 though its first change depends on
  // 126,720 changes of another; from the 225,420th change on, two actors
  // name each other's elements that their deps say they have not seen), so
  // this is automerge's reading of the trace, the one closest to
  // paper.reconstructed; docs/performance.md says where the two differ.
  const next = new Map([["_head", null]]);
  for (const op of ops) {
    if (!op.ins) continue;
    let at = op.after;
    for (let n = next.get(at); n !== null && n !== undefined && compareIds(n, op.ins) > 0; n = next.get(at)) at = n;
    next.set(op.ins, next.get(at) ?? null);
    next.set(at, op.ins);
  }
  const order = [];
  for (let e = next.get("_head"); e !== null && e !== undefined; e = next.get(e)) order.push(e);
  const index = new Map();
  let k = 0;
  for (const e of order) index.set(e, ++k);
  const tree = new Int32Array(k + 1);
  const add = (i, d) => { for (; i <= k; i += i & -i) tree[i] += d; };
  const sum = (i) => { let s = 0; for (; i > 0; i -= i & -i) s += tree[i]; return s; };
  const out = [];
  const gone = new Set();
  const value = new Map();
  for (const op of ops) {
    if (op.del && gone.has(op.del)) continue;  // deleted twice, concurrently
    if (op.del) gone.add(op.del);
    if (op.ins) {
      value.set(op.ins, op.value);
      // Live elements ahead of it in the final order, which may sit
      // between it and the element it names.
      const pos = sum(index.get(op.ins) - 1);
      add(index.get(op.ins), 1);
      out.push({ pos, del: 0, text: op.value });
    } else {
      const i = index.get(op.del);
      out.push({ pos: sum(i) - 1, del: 1, text: "" });
      add(i, -1);
    }
  }
  // The text the trace ends with, read from the element order itself, so a
  // replay of the splices can be checked against it.
  const text = order.filter((e) => !gone.has(e)).map((e) => value.get(e)).join("");
  return { ops: out, text };
}

// "12@actor" ids by counter, then actor.
function compareIds(a, b) {
  const i = a.indexOf("@"), j = b.indexOf("@");
  const d = Number(a.slice(0, i)) - Number(b.slice(0, j));
  if (d !== 0) return d;
  const x = a.slice(i + 1), y = b.slice(j + 1);
  return x < y ? -1 : x > y ? 1 : 0;
}

// A stand-in of the same shape: runs of typing with backspaces, the cursor
// jumping now and then.
export function generatedOps(count = 259778, seed = 1) {
  let s = seed >>> 0;
  const rnd = (n) => { s = (s * 1103515245 + 12345) >>> 0; return (s >>> 8) % n; };
  const words = "the of and a to in is that for it as was with be by on not this are".split(" ");
  const ops = [];
  let len = 0, cur = 0;
  while (ops.length < count) {
    if (rnd(40) === 0) cur = rnd(len + 1);
    if (len > 0 && cur > 0 && rnd(4) === 0) {
      ops.push({ pos: cur - 1, del: 1, text: "" });
      cur--, len--;
    } else {
      const w = words[rnd(words.length)] + " ";
      for (const ch of w) {
        if (ops.length >= count) break;
        ops.push({ pos: cur, del: 0, text: ch });
        cur++, len++;
      }
    }
  }
  return ops;
}

export function loadOps(dir) {
  const file = path.join(dir, "paper.json.gz");
  if (fs.existsSync(file)) return { ...spliceOps(file), source: "trace" };
  return { ops: generatedOps(), text: null, source: "generated" };
}

// pos, del and the text's byte length as u32 LE, then the text's bytes.
export function writeOps(ops, file) {
  const parts = [];
  for (const op of ops) {
    const t = Buffer.from(op.text, "utf8");
    const h = Buffer.alloc(12);
    h.writeUInt32LE(op.pos, 0);
    h.writeUInt32LE(op.del, 4);
    h.writeUInt32LE(t.length, 8);
    parts.push(h, t);
  }
  fs.writeFileSync(file, Buffer.concat(parts));
}

// node trace.mjs <trace dir> <out file> [final text out]
// The final text file is written only for the real trace: the generated one
// has no text of its own to check a replay against.
if (import.meta.url === `file://${process.argv[1]}`) {
  const [dir, out, textOut] = process.argv.slice(2);
  const { ops, text, source } = loadOps(dir);
  writeOps(ops, out);
  if (textOut && text !== null) fs.writeFileSync(textOut, text);
  process.stderr.write(`trace: ${ops.length} ops (${source})\n`);
}
