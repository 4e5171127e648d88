#!/usr/bin/env bash
# The page websocket of `skav serve` against a 30-line Node `ws` relay that
# appends and fsyncs every message before echoing it (anchor_server.mjs),
# both on this machine and on the same file system, side by side in one
# run:
#   throughput   2 clients push the first 20,000 trace ops, arriving at
#                2,000 ops/s each (SKAV_LIVE_RATE); confirmed ops/s (ratio
#                to the anchor, target >= 1.0) and p99 acknowledgement
#                latency; each client speaks its server's protocol (see
#                live_ws/load.mjs: one message per op to the anchor, the
#                editor's versioned batches to skav)
#   paced        one client at 100 ops/s; p99 acknowledgement (target <= 20 ms)
#   fanout       50 clients on one page, one types 20 ops/s; p99 until all
#                49 others have the op (target <= 50 ms)
# The trace (automerge-perf edit-history, by Martin Kleppmann and Alastair
# R. Beresford, CC-BY 4.0: "A Conflict-Free Replicated JSON Datatype", IEEE
# TPDS 28(10), 2017) is read from ../shared/data/editing-trace at run time,
# never copied here; without it a generated trace stands in.
# Usage: bench/live_ws_bench.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
trace_dir="${SKAV_CRDT_TRACE:-$root/../shared/data/editing-trace}"
[ -d "$trace_dir" ] || trace_dir="$root/../../shared/data/editing-trace"
modules="$root/tests/browser"
# On the build's file system (not a tmpfs), so that fsync costs what it costs.
work="$(mktemp -d "$build/live-ws-bench.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

node "$root/bench/crdt/trace.mjs" "$trace_dir" "$work/ops.bin"
mkdir -p "$work/vault"
"$build/src/main/skav" -d "$work/vault" serve --port 0 2> "$work/skav.err" > /dev/null &
pids+=($!)
node "$root/bench/live_ws/anchor_server.mjs" "$modules" "$work/anchor.log" > "$work/anchor.port" &
pids+=($!)
for _ in $(seq 100); do
  grep -q "http://localhost:" "$work/skav.err" 2>/dev/null && [ -s "$work/anchor.port" ] && break
  sleep 0.1
done
skav_port=$(grep -o 'localhost:[0-9]*' "$work/skav.err" | head -1 | cut -d: -f2)
anchor_port=$(cat "$work/anchor.port")

# Trace ops arriving at each of the 2 clients per second: more than a relay
# that fsyncs every message can confirm on a fast disk.
rate="${SKAV_LIVE_RATE:-2000}"
run() { node "$root/bench/live_ws/load.mjs" "$modules" "$@"; }
st=$(run skav "$skav_port" throughput "$work/ops.bin" 20000 "$rate")
at=$(run anchor "$anchor_port" throughput "$work/ops.bin" 20000 "$rate")
sp=$(run skav "$skav_port" paced "$work/ops.bin" 1000 100)
ap=$(run anchor "$anchor_port" paced "$work/ops.bin" 1000 100)
sf=$(run skav "$skav_port" fanout 50 200 20)
af=$(run anchor "$anchor_port" fanout 50 200 20)

node - "$st" "$at" "$sp" "$ap" "$sf" "$af" <<'JS'
const [st, at, sp, ap, sf, af] = process.argv.slice(2).map((s) => JSON.parse(s));
const f = (x, d = 1) => x.toFixed(d);
console.log(`                               skav        anchor      ratio / target`);
console.log(`confirmed ops/s (2 clients)    ${f(st.ops_per_s).padEnd(11)} ${f(at.ops_per_s).padEnd(11)} ${f(st.ops_per_s / at.ops_per_s, 2)} (>= 1.0)`);
console.log(`  p99 ack (ms)                 ${f(st.p99_ms, 2).padEnd(11)} ${f(at.p99_ms, 2).padEnd(11)} messages sent: ${st.messages} / ${at.messages}`);
console.log(`p99 ack at 100 ops/s (ms)      ${f(sp.p99_ms, 2).padEnd(11)} ${f(ap.p99_ms, 2).padEnd(11)} (<= 20)`);
console.log(`50 clients, edit-to-all p99    ${f(sf.p99_ms, 2).padEnd(11)} ${f(af.p99_ms, 2).padEnd(11)} (<= 50)`);
JS
echo "Editing trace: automerge-perf edit-history by Martin Kleppmann and Alastair R. Beresford, CC-BY 4.0"
