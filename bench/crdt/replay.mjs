// An independent replay of the editing trace, to check the benchmark's
// replay against: every op applied by element id, in the order the trace
// names them, on a linked list of elements. No splice index, no tree: an
// insert goes right after the element it names, then past the following
// elements with a greater id (counter, then actor), as automerge's list
// orders concurrent inserts; a delete marks its element gone.
//
//   node replay.mjs <trace dir> <text out>
// Writes nothing when the folder holds no trace (the generated stand-in has
// no ids to replay).
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

function greater(a, b) {
  const [ca, aa] = a.split("@"), [cb, ab] = b.split("@");
  if (Number(ca) !== Number(cb)) return Number(ca) > Number(cb);
  return aa > ab;
}

export function replay(file) {
  const raw = zlib.gunzipSync(fs.readFileSync(file)).toString("utf8").trim();
  const list = raw.startsWith("[") ? JSON.parse(raw) : raw.split("\n").filter((l) => l.trim()).map((l) => JSON.parse(l));
  const next = new Map([["_head", null]]);
  const value = new Map();
  const gone = new Set();
  for (const change of list) {
    let counter = change.startOp;
    for (const op of change.ops) {
      const id = `${counter++}@${change.actor}`;
      if (typeof op.obj === "string" && op.obj.startsWith("2@")) continue;  // cursor moves
      if (op.insert) {
        if (!next.has(op.elemId)) throw new Error(`insert ${id} after unknown element ${op.elemId}`);
        let at = op.elemId;
        while (next.get(at) !== null && greater(next.get(at), id)) at = next.get(at);
        next.set(id, next.get(at));
        next.set(at, id);
        value.set(id, op.value);
      } else if (op.action === "del") {
        if (!next.has(op.elemId)) throw new Error(`delete of unknown element ${op.elemId}`);
        gone.add(op.elemId);
      }
    }
  }
  let text = "";
  for (let e = next.get("_head"); e !== null; e = next.get(e)) if (!gone.has(e)) text += value.get(e);
  return text;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [dir, out] = process.argv.slice(2);
  const file = path.join(dir, "paper.json.gz");
  if (fs.existsSync(file)) fs.writeFileSync(out, replay(file));
}
