#!/usr/bin/env bash
# `skav mcp` beside a reference server written with the official MCP SDK
# (bench/mcp_reference_server.mjs: McpServer + StdioServerTransport, the
# same `get` logic), in one run on the same generated vault: the start-up
# to the initialize answer (median of RUNS starts, warm caches) and the
# messages per second of CALLS pipelined `tools/call get` lines on stdio.
# Targets: skav's messages/s at least 3x the reference's, its start-up at
# most 0.5x.
#
#   bench/mcp_bench.sh [path/to/skav] [pages] [calls] [runs]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-10000}"
calls="${3:-10000}"
runs="${4:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

[ -x "$skav" ] || { echo "build skav first: ninja -C build skav" >&2; exit 1; }
[ -d "$here/../tests/mcp/node_modules/@modelcontextprotocol/sdk" ] ||
  { echo "the MCP SDK is not installed (scripts/install-deps.sh)" >&2; exit 1; }

python3 "$here/gen_vault.py" "$work/vault" --pages "$pages" >/dev/null
# Warm caches for skav: the index and the search index, as a vault in use has.
"$skav" -d "$work/vault" index >/dev/null 2>&1
"$skav" -d "$work/vault" --json list | python3 -c '
import json, sys
for p in json.load(sys.stdin)["pages"]: print(p["page"])' > "$work/pages.txt"

run_side() {  # name command...
  local name=$1; shift
  for _ in $(seq "$runs"); do
    node "$here/mcp_bench_client.mjs" "$calls" "$work/pages.txt" "$@"
  done > "$work/$name.jsonl"
}
run_side skav "$skav" mcp --dir "$work/vault"
run_side reference node "$here/mcp_reference_server.mjs" "$work/vault"

python3 - "$work" <<'PY'
import json, statistics, sys
work = sys.argv[1]
def load(name):
    rows = [json.loads(l) for l in open(f"{work}/{name}.jsonl")]
    assert all(r["errors"] == 0 for r in rows), f"{name}: failed calls"
    return statistics.median(r["startup_ms"] for r in rows), statistics.median(r["messages_per_second"] for r in rows)
s_start, s_rate = load("skav")
r_start, r_rate = load("reference")
print(f"skav mcp:        start-up {s_start:8.1f} ms   {s_rate:10.0f} messages/s")
print(f"SDK reference:   start-up {r_start:8.1f} ms   {r_rate:10.0f} messages/s")
print(f"ratios: messages/s {s_rate / r_rate:.2f}x (target >= 3)   start-up {s_start / r_start:.2f}x (target <= 0.5)")
PY
