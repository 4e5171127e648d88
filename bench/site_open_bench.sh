#!/usr/bin/env bash
# The built site as a reader meets it on a big vault: in Debian's headless
# chromium with an empty cache, the default and the docs theme's home page
# until usable, and the search palette until its first result for a word
# (bench/site_open_bench.mjs), the site served by a plain static server.
# Targets: home <= 1.5 s, first search results <= 1 s.
#
#   bench/site_open_bench.sh [path/to/skav] [pages]
#
# BASELINE=path/to/older/skav builds the same vault with that program too;
# the two sites alternate, ROUNDS rounds (default 3), the fastest of each
# kept, and each figure is shown with its ratio over the baseline's.
# THEMES names the themes built (default "default docs"); a site of
# 10,000 pages takes about 2 GB in any theme.
# VAULT=help takes bench/gen_help_vault.py's multilingual vault instead of
# bench/gen_vault.py's; WORD sets the word searched for.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="${1:-$here/../build/src/main/skav}"
pages="${2:-10000}"
rounds="${ROUNDS:-3}"
kind="${VAULT:-plain}"
read -r -a themes <<<"${THEMES:-default docs}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$kind" = help ]; then
  python3 "$here/gen_help_vault.py" "$work/vault" --pages "$pages" >/dev/null
  word="${WORD:-plugin}"
else
  python3 "$here/gen_vault.py" "$work/vault" --pages "$pages" >/dev/null
  word="${WORD:-lantern}"
fi
"$skav" -d "$work/vault" --json index >/dev/null 2>&1

programs=(new)
declare -A bin=([new]="$skav")
if [ -n "${BASELINE:-}" ]; then
  programs=(base new)
  bin[base]="$BASELINE"
fi

# serve DIR: a static server on a free port; prints its base URL.
serve() {
  local dir=$1
  python3 - "$dir" >"$work/port.$$" 2>/dev/null <<'PY' &
import functools, http.server, sys
h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
h.func.log_message = lambda *a: None
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), h)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/port.$$" ] && break; sleep 0.1; done
  echo "http://127.0.0.1:$(head -1 "$work/port.$$")/"
  rm -f "$work/port.$$"
}

declare -A url
for p in "${programs[@]}"; do
  for theme in "${themes[@]}"; do
    SKAV_NO_BROTLI=1 "${bin[$p]}" -d "$work/vault" build --theme "$theme" --out-dir "$work/site-$p-$theme" >/dev/null 2>&1
    url[$p-$theme]=$(serve "$work/site-$p-$theme")
    echo "$p $theme: index.html $(stat -c %s "$work/site-$p-$theme/index.html") bytes," \
      "site $(du -sb "$work/site-$p-$theme" | cut -f1) bytes"
  done
done

: >"$work/results"
for ((r = 0; r < rounds; r++)); do
  for theme in "${themes[@]}"; do
    for ((k = 0; k < ${#programs[@]}; k++)); do
      p=${programs[$(( (k + r) % ${#programs[@]} ))]}
      line=$(node "$here/site_open_bench.mjs" "${url[$p-$theme]}" "$word")
      echo "$p $theme $line" >>"$work/results"
    done
  done
done

echo "load: $(uptime | sed 's/.*load average: //')"
python3 - "$work/results" <<'PY'
import json, sys
best = {}
for line in open(sys.argv[1]):
    p, theme, js = line.split(" ", 2)
    v = json.loads(js)
    for key in ("home_ms", "search_ms"):
        x = v[key]
        k = (p, theme, key)
        if x is not None and (k not in best or x < best[k]):
            best[k] = x
        best.setdefault(k, None)
for theme in sorted({k[1] for k in best}):
    for key in ("home_ms", "search_ms"):
        new, base = best.get(("new", theme, key)), best.get(("base", theme, key))
        text = f"{theme:8} {key:10} new {new if new is not None else 'no result'}"
        if ("base", theme, key) in best:
            text += f"  baseline {base if base is not None else 'no result'}"
            if new and base:
                text += f"  new/baseline {new / base:.2f}"
        print(text)
PY
