#!/usr/bin/env bash
# `skav mcp --transport http` beside references, in one run on the same
# generated vault:
#  - POST `tools/call get` with wrk -t16 -c16 (each connection on a session
#    of its own, initialised beforehand; page names rotate over the vault)
#    against skav and against the SDK's StreamableHTTPServerTransport with
#    JSON answers (bench/mcp_reference_server.mjs --http);
#  - GET /health with wrk -t4 -c64 against skav and against nginx (four
#    workers) serving a file equal to skav's /health body.
# Prints each side's requests per second, then the ratios.
# Targets: get at least 3x the SDK server's requests/s; /health at least
# 0.5x nginx's.
#
#   bench/mcp_http_bench.sh [path/to/skav] [pages] [seconds]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-2000}"
seconds="${3:-10}"
. "$here/serve_lib.sh"

[ -x "$skav" ] || { echo "build skav first: ninja -C build skav" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }
need_nginx
[ -d "$here/../tests/mcp/node_modules/@modelcontextprotocol/sdk" ] ||
  { echo "the MCP SDK is not installed (scripts/install-deps.sh)" >&2; exit 1; }

wait_line() {  # file pattern
  for _ in $(seq 600); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "no '$2' in $1" >&2; cat "$1" >&2; exit 1
}

python3 "$here/gen_vault.py" "$work/vault" --pages "$pages" >/dev/null
"$skav" -d "$work/vault" index >/dev/null 2>&1
"$skav" -d "$work/vault" --json list | python3 -c '
import json, sys
for p in json.load(sys.stdin)["pages"][:1000]: print(p["page"])' > "$work/pages.txt"

"$skav" mcp --transport http --port 0 --dir "$work/vault" 2> "$work/skav.err" &
pids+=($!)
wait_line "$work/skav.err" 'listening on'
skav_port="$(grep -o 'http://127.0.0.1:[0-9]*' "$work/skav.err" | grep -o '[0-9]*$')"

node "$here/mcp_reference_server.mjs" "$work/vault" --http 0 > "$work/ref.out" &
pids+=($!)
wait_line "$work/ref.out" 'listening on'
ref_port="$(awk '/listening on/ {print $3}' "$work/ref.out")"

# nginx serves the same bytes as skav's /health.
mkdir -p "$work/www"
curl -sf "http://127.0.0.1:$skav_port/health" > "$work/www/health.json"
start_nginx "$work/www" /health.json "default_type application/json;"

sessions() {  # port file: 16 initialised sessions, one id a line
  : > "$2"
  for _ in $(seq 16); do
    local id
    id="$(curl -sf -D - -o /dev/null -X POST "http://127.0.0.1:$1/mcp" \
      -H 'content-type: application/json' -H 'accept: application/json, text/event-stream' \
      -d '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"wrk","version":"1"}}}' |
      awk 'tolower($1) == "mcp-session-id:" {print $2}' | tr -d '\r')"
    curl -sf -o /dev/null -X POST "http://127.0.0.1:$1/mcp" -H "mcp-session-id: $id" \
      -H 'content-type: application/json' -H 'accept: application/json, text/event-stream' \
      -H 'mcp-protocol-version: 2025-06-18' -d '{"jsonrpc":"2.0","method":"notifications/initialized"}'
    echo "$id" >> "$2"
  done
}
sessions "$skav_port" "$work/skav.sessions"
sessions "$ref_port" "$work/ref.sessions"

cat > "$work/get.lua" <<'LUA'
-- Each thread (one connection) takes a session of its own; the page names
-- rotate over the vault.
local ids, next_id = {}, 1
for line in io.lines(os.getenv("SESSIONS")) do ids[#ids + 1] = line end
function setup(thread)
  thread:set("sid", ids[next_id])
  next_id = next_id + 1
end
local pages, i = {}, 0
function init(args)
  for line in io.lines(os.getenv("PAGES")) do pages[#pages + 1] = line end
end
function request()
  i = i + 1
  local page = pages[(i % #pages) + 1]:gsub('\\', '\\\\'):gsub('"', '\\"')
  local body = '{"jsonrpc":"2.0","id":' .. i .. ',"method":"tools/call","params":{"name":"get","arguments":{"page":"' .. page .. '"}}}'
  return wrk.format("POST", "/mcp", {
    ["Content-Type"] = "application/json",
    ["Accept"] = "application/json, text/event-stream",
    ["Mcp-Session-Id"] = sid,
    ["MCP-Protocol-Version"] = "2025-06-18",
  }, body)
end
LUA

rps() { awk '/Requests\/sec/ {print $2}' <<<"$1"; }
get_run() {  # port sessions-file
  SESSIONS="$2" PAGES="$work/pages.txt" wrk -t16 -c16 -d"${seconds}s" -s "$work/get.lua" "http://127.0.0.1:$1/mcp"
}
s_get_out="$(get_run "$skav_port" "$work/skav.sessions")"
r_get_out="$(get_run "$ref_port" "$work/ref.sessions")"
s_health_out="$(wrk -t4 -c64 -d"${seconds}s" "http://127.0.0.1:$skav_port/health")"
n_health_out="$(wrk -t4 -c64 -d"${seconds}s" "http://127.0.0.1:$nginx_port/health.json")"
for out in "$s_get_out" "$r_get_out" "$s_health_out" "$n_health_out"; do
  if grep -q 'Non-2xx' <<<"$out"; then echo "failed requests:" >&2; echo "$out" >&2; exit 1; fi
done

s_get="$(rps "$s_get_out")"; r_get="$(rps "$r_get_out")"
s_health="$(rps "$s_health_out")"; n_health="$(rps "$n_health_out")"
printf 'tools/call get:  skav %10.0f req/s   SDK reference %10.0f req/s   ratio %.2fx (target >= 3)\n' \
  "$s_get" "$r_get" "$(python3 -c "print($s_get / $r_get)")"
printf '/health:         skav %10.0f req/s   nginx         %10.0f req/s   ratio %.2fx (target >= 0.5)\n' \
  "$s_health" "$n_health" "$(python3 -c "print($s_health / $n_health)")"
