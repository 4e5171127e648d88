#!/usr/bin/env bash
# Builds skav and its tests with AddressSanitizer and UndefinedBehaviorSanitizer
# in a build directory of their own (Debug, so that the reports name lines),
# and runs them. Any sanitizer report fails the run.
#
#   bash scripts/sanitize.sh            the whole suite
#   bash scripts/sanitize.sh --unit     only the unit tests of the layers that
#                                       read outside input (what CI runs)
#   bash scripts/sanitize.sh --unit-build   only build what --unit runs
#
# BUILD_DIR (default build-san), JOBS (default: the cores) and COLLAB_SHARDS
# (default 2; see --unit below) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-san}
JOBS=${JOBS:-$(nproc)}
unit=0
run=1
case ${1:-} in
  --unit) unit=1 ;;
  --unit-build) unit=1 run=0 ;;
esac

# The unit tests of the layers that parse what comes from outside: JSON,
# TOML, Markdown, the vault scanner, page rendering, HTTP requests and
# WebSocket frames, the live-editing messages and CRDT updates, and the
# write-ahead logs. Building them is most of the pass, and more than the
# layers: collab_tests drive a sanitized `skav serve`, so the whole program
# is built too, in unity units like every build (-O0 here: under the
# sanitizers -O1 doubles the compile time of a unit). They start in list
# order, the longest first (collab_tests, about 100 s, then the fuzzing),
# so that no long one starts last and runs alone.
UNIT_TESTS=(collab_tests crdt_fuzz_tests http_tests crdt_tests render_tests scanner_tests
  markdown_tests base_tests json_tests toml_tests wal_tests)

# Line tables only (-g1): reports still name files and lines, and the test
# binaries link in a fraction of the time full debug information takes.
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSKAV_BUILD_TESTS=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DSKAV_TEST_TIMEOUT=600 \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"

# A report ends the process with a failing status, in the tests and in the
# skav processes they start.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=0:abort_on_error=0:exitcode=86}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:exitcode=86}
export LSAN_OPTIONS=${LSAN_OPTIONS:-exitcode=86}

if (( unit )); then
  cmake --build "$BUILD_DIR" --parallel "$JOBS" --target "${UNIT_TESTS[@]}"
  if (( ! run )); then exit 0; fi
  # JOBS binaries at a time, each into its own log, shown in list order.
  # collab_tests spends most of its time waiting on the servers it starts:
  # it runs as COLLAB_SHARDS pieces (GoogleTest's sharding) beside those
  # JOBS, each piece its own log.
  shards=${COLLAB_SHARDS:-2}
  logs="$BUILD_DIR/sanitize-logs"
  rm -rf "$logs"
  mkdir -p "$logs"
  run_one() { # name, log name, then the environment for the binary
    local t=$1 log=$2
    shift 2
    local bin start=$SECONDS
    bin=$(find "$BUILD_DIR/tests" -type f -name "$t" -perm -u+x | head -n 1)
    if env "$@" "$bin" --gtest_brief=1 >"$logs/$log.log" 2>&1; then echo ok >"$logs/$log.status"; else echo failed >"$logs/$log.status"; fi
    echo "$(( SECONDS - start ))" >"$logs/$log.seconds"
  }
  runs=()
  pieces=()
  for t in "${UNIT_TESTS[@]}"; do
    if [[ $t == collab_tests ]] && (( shards > 1 )); then
      for (( i = 0; i < shards; i++ )); do
        runs+=("$t.$i")
        run_one "$t" "$t.$i" GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" &
        pieces+=($!)
      done
    else
      runs+=("$t")
    fi
  done
  pieces_running() {
    local n=0 p
    for p in "${pieces[@]}"; do if kill -0 "$p" 2>/dev/null; then n=$((n + 1)); fi; done
    echo "$n"
  }
  for t in "${runs[@]}"; do
    if [[ $t == *.* ]]; then continue; fi
    while (( $(jobs -rp | wc -l) >= JOBS + $(pieces_running) )); do wait -n || true; done
    run_one "$t" "$t" &
  done
  wait
  failed=()
  for t in "${runs[@]}"; do
    echo "[sanitize] $t: $(cat "$logs/$t.status") in $(cat "$logs/$t.seconds") s"
    if [[ $(cat "$logs/$t.status") != ok ]]; then
      cat "$logs/$t.log"
      failed+=("$t")
    fi
  done
  if (( ${#failed[@]} )); then
    echo "[sanitize] failed: ${failed[*]}" >&2
    exit 1
  fi
else
  cmake --build "$BUILD_DIR" --parallel "$JOBS"
  ctest --test-dir "$BUILD_DIR" --no-tests=error --output-on-failure --parallel "$JOBS" --timeout 900
fi
