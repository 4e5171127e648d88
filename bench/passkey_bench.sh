#!/usr/bin/env bash
# Passkey sign-in beside its anchors:
#  - whole ES256 assertion checks per second against `openssl speed -seconds 3
#    ecdsap256` verify/s (aim: ratio >= 0.5);
#  - POST /api/passkey/auth/start over 100 users with a passkey each, under
#    wrk (aim: p50 <= 5 ms). The route reads every profile and passkey file
#    on each call.
#
#   bench/passkey_bench.sh [path/to/passkey_bench]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
bench="${1:-$here/../build/bench/passkey_bench}"
work="$(mktemp -d)"
trap 'exec 3>&- 2>/dev/null || true; rm -rf "$work"' EXIT

anchor="$(openssl speed -seconds 3 ecdsap256 2>/dev/null | awk '/256 bits ecdsa \(nistp256\)/ {print $NF}')"
ours="$("$bench" verify 3)"
printf '%-40s %10.0f /s\n' "openssl speed ecdsap256 verify" "$anchor"
printf '%-40s %10.0f /s   ratio %.3f (aim >= 0.5)\n' "ES256 assertion check" "$ours" \
  "$(echo "$ours / $anchor" | bc -l)"

mkdir -p "$work/vault"
fifo="$work/in"
mkfifo "$fifo"
"$bench" serve "$work/vault" < "$fifo" > "$work/port" &
exec 3> "$fifo"
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(cat "$work/port")"
cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
LUA
wrk -t2 -c4 -d5s --latency -s "$work/post.lua" "http://127.0.0.1:$port/api/passkey/auth/start" > "$work/wrk"
p50="$(awk '$1 == "50%" {print $2}' "$work/wrk")"
non2xx="$(awk '/Non-2xx/ {print $NF}' "$work/wrk")"
printf '%-40s %10s   (aim <= 5ms)%s\n' "auth/start, 100 users, p50" "$p50" "${non2xx:+  non-2xx: $non2xx}"
exec 3>&-
wait
