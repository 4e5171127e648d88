#!/usr/bin/env bash
# Kills `skav index` with SIGKILL at random moments and checks that the next
# run answers exactly as a clean run does.
#
# On a generated vault: KILLS times (default 30), change a few pages (edit,
# add, delete; every fifth round a --no-cache run, whose search index build
# is long), start `skav index`, kill it after a random delay within the
# length of a normal run. Then one `skav index`, and a clean copy of the
# pages indexed from nothing. Every report (index, list, stats, check) and
# every search answer (each word of the generator, and the words the rounds
# wrote) is compared between the two. Prints the number of wrong answers
# (expected 0) and the temporary files left in .skav.
#
#   bench/index_kill_check.sh [path/to/skav] [pages]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
skav="$(realpath "${1:-$here/../build/src/main/skav}")"
pages="${2:-10000}"
kills="${KILLS:-30}"
seed="${SEED:-1}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
vault="$work/vault"
clean="$work/clean"

python3 "$here/gen_vault.py" "$vault" --pages "$pages" >/dev/null 2>&1
"$skav" -d "$vault" --json index >/dev/null 2>&1

# How long a run with work to do takes, to spread the kills over it.
echo "extra line" >>"$vault/$(cd "$vault" && find . -name '*.md' -not -path './.skav/*' | sort | head -n 1)"
start=$(date +%s%N)
"$skav" -d "$vault" --json --no-cache index >/dev/null 2>&1
run_ms=$(( ($(date +%s%N) - start) / 1000000 ))

RANDOM=$seed
mapfile -t all < <(cd "$vault" && find . -name '*.md' -not -path './.skav/*' | sort)
killed=0
finished=0
for round in $(seq 1 "$kills"); do
  # A few changes, each with a word of its own to search for later.
  for _ in 1 2 3; do
    f="$vault/${all[$((RANDOM % ${#all[@]}))]}"
    [ -f "$f" ] && printf 'Round word kilround%d here.\n' "$round" >>"$f"
  done
  printf '# Added %d\n\nAdded page kiladded%d.\n' "$round" "$round" >"$vault/added-$round.md"
  victim="$vault/${all[$((RANDOM % ${#all[@]}))]}"
  rm -f "$victim"
  args=(-d "$vault" --json)
  [ $((round % 5)) -eq 0 ] && args+=(--no-cache)
  "$skav" "${args[@]}" index >/dev/null 2>&1 &
  pid=$!
  delay_ms=$((RANDOM % (run_ms + 1)))
  sleep "$(awk -v ms="$delay_ms" 'BEGIN { printf "%.3f", ms / 1000 }')"
  if kill -9 "$pid" 2>/dev/null; then killed=$((killed + 1)); fi
  wait "$pid" 2>/dev/null && finished=$((finished + 1)) || true
done

"$skav" -d "$vault" --json index >/dev/null 2>"$work/final.err" || { cat "$work/final.err"; exit 1; }

# The clean run: the same pages, no state.
mkdir -p "$clean"
(cd "$vault" && tar --exclude ./.skav --format=posix -cf - .) | (cd "$clean" && tar -xf -)
"$skav" -d "$clean" --json index >/dev/null 2>&1

words="alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega river stone cloud field signal vector
ledger archive orbit harbor method theory system network garden lantern meadow quarry summit record policy review
draft outline memory budget market season north south east west quiet rapid bright hollow silver copper"
for r in $(seq 1 "$kills"); do words="$words kilround$r kiladded$r"; done

wrong=0
answers=0
# What may differ between the two runs: times, the index's size on disk,
# and the history (the killed vault has more snapshots).
normalise() {
  python3 -c '
import json, sys
text = sys.stdin.read()
try:
    doc = json.loads(text)
except ValueError:
    print(text); sys.exit(0)
if isinstance(doc, dict):
    for key in ("elapsed_ms", "search_index_size_kb", "history"):
        doc.pop(key, None)
print(json.dumps(doc, sort_keys=True))
'
}
compare() {
  local name="$1"; shift
  local a b
  a="$("$skav" -d "$vault" --json "$@" 2>&1 | normalise)" || true
  b="$("$skav" -d "$clean" --json "$@" 2>&1 | normalise)" || true
  answers=$((answers + 1))
  if [ "$a" != "$b" ]; then
    wrong=$((wrong + 1))
    echo "differs: $name" >&2
  fi
}
compare index index
compare list list
compare stats stats
compare check check
for w in $words; do compare "search $w" search "$w" --limit 100000; done
compare phrase search '"river stone"' --limit 100000

leftovers="$(find "$vault/.skav" -type f \( -name '*.tmp*' -o -name '.tmp*' -o -name '*~' \) | wc -l)"
echo "$pages pages; $kills rounds: $killed killed, $finished finished before their kill (a normal run: ${run_ms} ms)"
echo "answers compared with a clean run: $answers, wrong: $wrong"
echo "temporary files left in .skav: $leftovers"
[ "$wrong" -eq 0 ]
