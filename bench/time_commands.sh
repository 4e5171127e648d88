# Sourced by the whole-command benchmarks: times each command of the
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
