#!/usr/bin/env bash
# `skav agent-token` beside python3-mnemonic's `Mnemonic.to_seed` on the same
# phrase: both are bound by the 2048 rounds of PBKDF2-HMAC-SHA512 (and their
# own start-up). Prints both means and the ratio skav / python (aim: <= 1.1).
#
#   bench/agent_token_bench.sh [path/to/skav]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
runs="${RUNS:-30}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"
phrase="legal winner thank year wave sausage worth useful legal winner thank yellow"

# A vault whose one user holds the phrase's recovery key.
. "$here/owner_lib.sh"
write_owner "$vault" "$phrase"
# The phrase goes on both command lines (skav's warning about that goes to
# standard error, which hyperfine drops): neither side pays for a shell.
skav_cmd="$skav -d $vault --format table agent-token --mnemonic '$phrase'"
py_cmd="/usr/bin/python3 -c 'from mnemonic import Mnemonic; Mnemonic.to_seed(\"$phrase\")'"
$skav -d "$vault" --format table agent-token --mnemonic "$phrase" 2>/dev/null | grep -q . ||
  { echo "skav agent-token found no user for the phrase" >&2; exit 1; }

hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/r.json" \
  -n skav "$skav_cmd" -n python "$py_cmd" >/dev/null
/usr/bin/python3 - "$work/r.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
s, p = r["skav"]["mean"], r["python"]["mean"]
print(f"skav agent-token   {s * 1000:8.2f} ms ± {r['skav']['stddev'] * 1000:.2f}")
print(f"python to_seed     {p * 1000:8.2f} ms ± {r['python']['stddev'] * 1000:.2f}")
print(f"ratio skav/python  {s / p:8.3f}  (aim <= 1.1)")
PY
