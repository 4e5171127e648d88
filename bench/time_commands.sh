# Sourced by the whole-command benchmarks.

# run_once COMMAND: "wall_ms cpu_ms" of one run, scratch file in $work (the
# wall time from the clock in nanoseconds: time's own is in hundredths of a
# second).
run_once() {
  local s e
  s=$(date +%s%N)
  /usr/bin/time -f '%e %U %S' -o "$work/t" bash -c "$1" >/dev/null 2>&1 || true
  e=$(date +%s%N)
  python3 -c 'import sys; e,u,s=map(float,open(sys.argv[1]).read().split()[-3:]); print(f"{int(sys.argv[2])//1000000} {(u+s)*1000:.0f}")' "$work/t" "$((e - s))"
}

# time_commands: times each command of the
# arrays `names` and `cmds` ($runs runs each, scratch files in $work) and
# fills the associative arrays `mean` (seconds) and `cpu` (user + system
# seconds, nan without hyperfine). Uses hyperfine when installed, else a
# plain timing loop.
time_commands() {
  if command -v hyperfine >/dev/null 2>&1; then
    for i in "${!names[@]}"; do
      hyperfine -N -i --warmup 2 --runs "$runs" --export-json "$work/r.json" "${cmds[$i]}" >/dev/null 2>&1
      mean["${names[$i]}"]="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$work/r.json")"
      cpu["${names[$i]}"]="$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print(r["user"]+r["system"])' "$work/r.json")"
    done
  else
    for i in "${!names[@]}"; do
      bash -c "${cmds[$i]}" >/dev/null 2>&1 || true
      start=$(date +%s.%N)
      for _ in $(seq "$runs"); do bash -c "${cmds[$i]}" >/dev/null 2>&1 || true; done
      end=$(date +%s.%N)
      mean["${names[$i]}"]="$(python3 -c "print(($end-$start)/$runs)")"
      cpu["${names[$i]}"]=nan
    done
  fi
}
