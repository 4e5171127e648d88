#!/usr/bin/env bash
# The live document against yjs (and automerge for reference) on a real
# editing trace, side by side in one run, as ratios to yjs:
#   replay of every op as one splice (one transaction each), the encoded
#   size, the browser twin's decode + checkout against Y.applyUpdate, and
#   peak memory (max RSS of each side's process).
# The trace (automerge-perf edit-history, by Martin Kleppmann and Alastair
# R. Beresford, CC-BY 4.0) is read from ../shared/data/editing-trace at run
# time and converted to splices; without it a generated trace stands in.
# The replay must end with the text the converter's element order gives
# and with the text of an independent replay of the same ops by element id
# (bench/crdt/replay.mjs), else the script fails before any figure, naming
# the first byte that differs. The trace's published text
# (paper.reconstructed) is one character shorter than any replay of its
# ops, so it is never compared.
# Usage: bench/crdt_bench.sh [build dir] (needs -DSKAV_BUILD_BENCH=ON);
#   SKAV_CRDT_TRACE=<dir> names another trace folder, SKAV_CRDT_AUTOMERGE=0
#   skips automerge (about a minute).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
trace_dir="${SKAV_CRDT_TRACE:-$root/../shared/data/editing-trace}"
[ -d "$trace_dir" ] || trace_dir="$root/../../shared/data/editing-trace"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ ! -d "$root/bench/crdt/node_modules" ] || ! cmp -s "$root/bench/crdt/package-lock.json" "$root/bench/crdt/node_modules/.package-lock.json" 2>/dev/null; then
  (cd "$root/bench/crdt" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
ninja -C "$build" crdt_bench >/dev/null

node "$root/bench/crdt/trace.mjs" "$trace_dir" "$work/ops.bin" "$work/final.txt"
node "$root/bench/crdt/replay.mjs" "$trace_dir" "$work/replayed.txt"
ours=$("$build/bench/crdt_bench" "$work/ops.bin" "$work/doc.bin" "$work/text.txt")
# Where the replay first leaves a reference text; fails when it does.
same_text() {  # reference, what it is
  [ -f "$1" ] || return 0
  node - "$1" "$work/text.txt" "$2" <<'JS'
const fs = require("fs");
const [ref, got, what] = process.argv.slice(2);
const a = fs.readFileSync(ref), b = fs.readFileSync(got);
let i = 0;
while (i < a.length && i < b.length && a[i] === b[i]) i++;
if (i === a.length && i === b.length) process.exit(0);
let line = 1;
for (let k = 0; k < i; k++) if (a[k] === 10) line++;
const near = (t) => JSON.stringify(t.subarray(Math.max(0, i - 30), i + 30).toString("latin1"));
console.error(`crdt_bench: the replayed text differs from ${what} at byte ${i + 1} (line ${line}); ` +
  `${a.length} bytes against the replay's ${b.length}\n  expected ${near(a)}\n  replayed ${near(b)}`);
process.exit(1);
JS
}
same_text "$work/final.txt" "the converter's element order"
same_text "$work/replayed.txt" "the replay by element id"
yjs=$(node "$root/bench/crdt/rivals.mjs" yjs "$work/ops.bin" "$work/text.txt")
twin=$(node "$root/bench/crdt/twin.mjs" "$work/ops.bin" "$work/doc.bin" "$work/text.txt")
am=""
if [ "${SKAV_CRDT_AUTOMERGE:-1}" != 0 ]; then
  am=$(node "$root/bench/crdt/rivals.mjs" automerge "$work/ops.bin" "$work/text.txt")
fi

node - "$ours" "$yjs" "$twin" "$am" <<'JS'
const [ours, yjs, twin, am] = process.argv.slice(2).map((s) => (s ? JSON.parse(s) : null));
const f = (x, d = 3) => x.toFixed(d);
console.log(`ops replayed: ${ours.ops}`);
console.log(`                      skav          yjs           ratio (target)`);
console.log(`replay (s)            ${f(ours.replay_s, 4).padEnd(13)} ${f(yjs.replay_s).padEnd(13)} ${f(ours.replay_s / yjs.replay_s, 4)} (<= 0.1)`);
console.log(`encoded size (bytes)  ${String(ours.bytes).padEnd(13)} ${String(yjs.bytes).padEnd(13)} ${f(ours.bytes / yjs.bytes)} (<= 1.0)`);
console.log(`twin decode+checkout  ${f(twin.decode_checkout_s, 4).padEnd(13)} ${f(yjs.apply_s, 4).padEnd(13)} ${f(twin.decode_checkout_s / yjs.apply_s)} (<= 1.5, against Y.applyUpdate)`);
console.log(`peak memory (KiB)     ${String(ours.max_rss_kb).padEnd(13)} ${String(yjs.max_rss_kb).padEnd(13)} ${f(ours.max_rss_kb / yjs.max_rss_kb)} (<= 1.0)`);
console.log(`also: C++ encode ${f(ours.encode_s * 1000, 2)} ms, decode ${f(ours.decode_s * 1000, 2)} ms; twin replay ${f(twin.replay_s)} s (` +
  `${f(twin.replay_s / yjs.replay_s)} of yjs), twin peak ${twin.max_rss_kb} KiB; yjs encode ${f(yjs.encode_s * 1000, 1)} ms`);
if (am) console.log(`automerge: replay ${f(am.replay_s)} s, ${am.bytes} bytes, load ${f(am.apply_s)} s, peak ${am.max_rss_kb} KiB`);
JS
