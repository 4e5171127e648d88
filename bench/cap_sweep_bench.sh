#!/usr/bin/env bash
# `skav cap sweep` on a grants.toml of 10,000 grants, half of them past
# expiry: load both files, revoke the expired half, validate, rewrite.
# Anchor: Python's tomllib.load of the same file, as a whole process and
# as the load call alone (in-process, best of several). The file is put
# back before every sweep so each run revokes and writes the same 5,000.
#
#   bench/cap_sweep_bench.sh [path/to/skav] [grants]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
grants="${2:-10000}"
runs="${RUNS:-10}"
py=/usr/bin/python3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"
mkdir -p "$vault"

"$py" - "$vault" "$grants" <<'PY'
import base64, os, sys
vault, n = sys.argv[1], int(sys.argv[2])
def key():
    return base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
with open(os.path.join(vault, "recipients.toml"), "w") as f:
    f.write('version = 1\n\n[vault]\nsigning_pubkey = "ed25519:%s"\n' % key())
    for c in ("eng", "ops"):
        f.write('\n[[cohort]]\nid = "%s"\nmode = "delegated-url"\npubkeys = []\n' % c)
with open(os.path.join(vault, "grants.toml"), "w") as f:
    f.write("version = 1\n")
    for i in range(n):
        expires = "2020-06-01T00:00:00Z" if i % 2 == 0 else "2099-06-01T00:00:00Z"
        f.write('\n[[grant]]\nid = "g_%026d"\ncohort = "%s"\nrecipient = "age-recipient-v1:%s"\n'
                'mode = "delegated-url"\nbound = false\nname = "reader %d"\ncreated = "2020-01-01T00:00:00Z"\n'
                'expires = "%s"\nrevoked = false\npages = "*"\n' % (i, ("eng", "ops")[i % 2], key(), i, expires))
PY
cp "$vault/grants.toml" "$work/grants.orig"
printf '%s grants (%s bytes), %s runs each\n' "$grants" "$(stat -c %s "$work/grants.orig")" "$runs"

q() { printf '%q' "$1"; }
sweep="$(q "$skav") -d $(q "$vault") cap sweep"
load="$py -c 'import tomllib; tomllib.load(open(\"$work/grants.orig\", \"rb\"))'"
restore="cp $(q "$work/grants.orig") $(q "$vault/grants.toml")"

mean() { "$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"; }
hyperfine -N --warmup 2 --runs "$runs" --prepare "$restore" --export-json "$work/sweep.json" "$sweep" >/dev/null 2>&1
hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/load.json" "$load" >/dev/null 2>&1
t_sweep="$(mean "$work/sweep.json")"
t_proc="$(mean "$work/load.json")"
t_call="$("$py" -c '
import sys, time, tomllib
best = 1e9
for _ in range(5):
    t = time.perf_counter()
    tomllib.load(open(sys.argv[1], "rb"))
    best = min(best, time.perf_counter() - t)
print(best)' "$work/grants.orig")"
# The sweep really revoked the expired half.
eval "$restore"; eval "$sweep" 2>"$work/err" >/dev/null
grep -q "revoked $((grants / 2)) past-expires" "$work/err" || { cat "$work/err"; exit 1; }

"$py" - "$t_sweep" "$t_proc" "$t_call" <<'PY'
import sys
sweep, proc, call = map(float, sys.argv[1:])
print(f"skav cap sweep (load, revoke, validate, rewrite) {sweep*1000:8.1f} ms")
print(f"python3 tomllib.load, whole process             {proc*1000:8.1f} ms   ratio {sweep/proc:.3f}")
print(f"python3 tomllib.load, the call alone            {call*1000:8.1f} ms   ratio {sweep/call:.3f}")
PY
