// The live document's JavaScript twin (themes/pipeline/crdt.mjs) on the
// blob the C++ side wrote: decode and check out (best of ten, as yjs's
// apply), then the trace replayed one splice at a time, whose encoding must
// be the C++ side's bytes. Prints one JSON line.
// Usage: node twin.mjs <ops file> <blob file> <text file>
import fs from "node:fs";
import { LiveDoc } from "../../themes/pipeline/crdt.mjs";
import { readOps } from "./rivals.mjs";

const [opsFile, blobFile, textFile] = process.argv.slice(2);
const blob = fs.readFileSync(blobFile);
const expected = fs.readFileSync(textFile, "utf8");
const now = () => Number(process.hrtime.bigint()) / 1e9;

let decode = Infinity;
for (let i = 0; i < 10; i++) {
  const t = now();
  const doc = LiveDoc.fromFramed(blob);
  const text = doc.text();
  decode = Math.min(decode, now() - t);
  if (text !== expected) {
    process.stderr.write("twin: the decoded text differs from the C++ side's\n");
    process.exit(1);
  }
}
const decodeRss = process.resourceUsage().maxRSS;
const ops = readOps(opsFile);
const t = now();
const doc = new LiveDoc();
for (const op of ops) doc.spliceText(op.pos, op.del, op.text);
const replay = now() - t;
if (!Buffer.from(doc.encode()).equals(blob)) {
  process.stderr.write("twin: replaying the trace gives other bytes than the C++ side\n");
  process.exit(1);
}
process.stdout.write(JSON.stringify({ lib: "twin", decode_checkout_s: decode, replay_s: replay, decode_max_rss_kb: decodeRss, max_rss_kb: process.resourceUsage().maxRSS }) + "\n");
