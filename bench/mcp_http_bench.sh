#!/usr/bin/env bash
# `skav mcp --transport http` beside references, in one run on the same
# generated vault:
#  - POST `tools/call get` with wrk -t16 -c16 (each connection on a session
#    of its own, initialised beforehand; page names rotate over the vault)
#    against skav and against the SDK's StreamableHTTPServerTransport with
#    JSON answers (bench/mcp_reference_server.mjs --http);
#  - the same from one agent asking in turn: wrk -t1 -c1 on one session, a
#    random page each request;
#  - GET /health with wrk -t4 -c64 against skav and against nginx (four
#    workers) serving a file equal to skav's /health body.
# Each side is warmed for 2 s first; then ROUNDS rounds (default 3), each
# running every side once in turn, so a change in the machine's load meets
# both sides of a ratio. Prints each round's requests per second and
# ratios, the servers' CPU time per request (user+sys of the process over
# the run: the SDK's server is one thread, skav's socket threads are up to
# four, so requests/s also tell how many cores each could use on a busy
# machine), then the ratios' min and median.
# Targets: get at least 5x the SDK server's requests/s, with 16 sessions
# and with one; /health at least 0.5x nginx's.
#
#   [ROUNDS=3] bench/mcp_http_bench.sh [path/to/skav] [pages] [seconds]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-2000}"
seconds="${3:-10}"
rounds="${ROUNDS:-3}"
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
skav_pid=$!
pids+=($!)
wait_line "$work/skav.err" 'listening on'
skav_port="$(grep -o 'http://127.0.0.1:[0-9]*' "$work/skav.err" | grep -o '[0-9]*$')"

node "$here/mcp_reference_server.mjs" "$work/vault" --http 0 > "$work/ref.out" &
ref_pid=$!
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
local random = os.getenv("RANDOM_PAGE") == "1"
function init(args)
  for line in io.lines(os.getenv("PAGES")) do pages[#pages + 1] = line end
  math.randomseed(os.time())
end
function request()
  i = i + 1
  local at = random and math.random(#pages) or (i % #pages) + 1
  local page = pages[at]:gsub('\\', '\\\\'):gsub('"', '\\"')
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
checked() {  # wrk output: fails on any failed request
  if grep -q 'Non-2xx' <<<"$1"; then echo "failed requests:" >&2; echo "$1" >&2; exit 1; fi
  echo "$1"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# get_run port sessions-file pid seconds [connections]: "<req/s> <CPU ms per
# 1000 requests>"; with one connection, on the file's first session and a
# random page each request.
get_run() {
  local before after out conns="${5:-16}" random=0
  [ "$conns" = 1 ] && random=1
  before="$(cpu_ticks "$3")"
  out="$(checked "$(SESSIONS="$2" PAGES="$work/pages.txt" RANDOM_PAGE=$random wrk -t"$conns" -c"$conns" -d"$4s" \
    -s "$work/get.lua" "http://127.0.0.1:$1/mcp")")"
  after="$(cpu_ticks "$3")"
  python3 -c "import sys; r, n = float(sys.argv[1]), float(sys.argv[2]); print(f'{r:.0f} {($after - $before) * 1000 / $(getconf CLK_TCK) / (n / 1000):.1f}')" \
    "$(rps "$out")" "$(awk '/requests in/ {print $1}' <<<"$out")"
}
health_run() { rps "$(checked "$(wrk -t4 -c64 -d"$2s" "http://127.0.0.1:$1$3")")"; }

get_run "$skav_port" "$work/skav.sessions" "$skav_pid" 2 >/dev/null
get_run "$ref_port" "$work/ref.sessions" "$ref_pid" 2 >/dev/null
health_run "$skav_port" 2 /health >/dev/null
health_run "$nginx_port" 2 /health.json >/dev/null

get_ratios=() one_ratios=() health_ratios=()
for round in $(seq "$rounds"); do
  s_res="$(get_run "$skav_port" "$work/skav.sessions" "$skav_pid" "$seconds")"
  r_res="$(get_run "$ref_port" "$work/ref.sessions" "$ref_pid" "$seconds")"
  read -r s_get s_cpu <<<"$s_res"
  read -r r_get r_cpu <<<"$r_res"
  s_one_res="$(get_run "$skav_port" "$work/skav.sessions" "$skav_pid" "$seconds" 1)"
  r_one_res="$(get_run "$ref_port" "$work/ref.sessions" "$ref_pid" "$seconds" 1)"
  read -r s_one s_one_cpu <<<"$s_one_res"
  read -r r_one r_one_cpu <<<"$r_one_res"
  one_ratios+=("$(python3 -c "print($s_one / $r_one)")")
  s_health="$(health_run "$skav_port" "$seconds" /health)"
  n_health="$(health_run "$nginx_port" "$seconds" /health.json)"
  get_ratios+=("$(python3 -c "print($s_get / $r_get)")")
  health_ratios+=("$(python3 -c "print($s_health / $n_health)")")
  printf 'round %d  tools/call get: skav %6.0f req/s (%s ms CPU/1000)  SDK %6.0f req/s (%s ms CPU/1000)  %.2fx   /health: skav %6.0f  nginx %6.0f  %.2fx   (load %s)\n' \
    "$round" "$s_get" "$s_cpu" "$r_get" "$r_cpu" "${get_ratios[-1]}" "$s_health" "$n_health" "${health_ratios[-1]}" \
    "$(cut -d' ' -f1 /proc/loadavg)"
  printf 'round %d  one session:    skav %6.0f req/s (%s ms CPU/1000)  SDK %6.0f req/s (%s ms CPU/1000)  %.2fx\n' \
    "$round" "$s_one" "$s_one_cpu" "$r_one" "$r_one_cpu" "${one_ratios[-1]}"
done
summary() { python3 -c 'import statistics, sys; v = [float(x) for x in sys.argv[1:]]; print(f"min {min(v):.2f}x  median {statistics.median(v):.2f}x")' "$@"; }
echo "tools/call get against the SDK server: $(summary "${get_ratios[@]}")  (target >= 5)"
echo "the same, one session:                 $(summary "${one_ratios[@]}")  (target >= 5)"
echo "/health against nginx:                 $(summary "${health_ratios[@]}")  (target >= 0.5)"
