#!/usr/bin/env bash
# Builds skav and its tests with AddressSanitizer and UndefinedBehaviorSanitizer
# in a build directory of their own (Debug, so that the reports name lines),
# and runs them. Any sanitizer report fails the run.
#
#   bash scripts/sanitize.sh            the whole suite
#   bash scripts/sanitize.sh --unit     only the unit tests of the layers that
#                                       read outside input (what CI runs)
#
# BUILD_DIR (default build-san) and JOBS (default: the cores) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-san}
JOBS=${JOBS:-$(nproc)}
unit=0
if [[ ${1:-} == --unit ]]; then unit=1; fi

# The unit tests of the layers that parse what comes from outside; the tests
# of each new parser (http, crdt, wal) join this list as they land.
UNIT_TESTS=(base_tests json_tests toml_tests markdown_tests scanner_tests render_tests template_tests)

flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSKAV_BUILD_TESTS=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"

# A report ends the process with a failing status, in the tests and in the
# skav processes they start.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=0:abort_on_error=0:exitcode=86}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:exitcode=86}
export LSAN_OPTIONS=${LSAN_OPTIONS:-exitcode=86}

if (( unit )); then
  cmake --build "$BUILD_DIR" --parallel "$JOBS" --target "${UNIT_TESTS[@]}"
  failed=()
  for t in "${UNIT_TESTS[@]}"; do
    bin=$(find "$BUILD_DIR/tests" -type f -name "$t" -perm -u+x | head -n 1)
    echo "[sanitize] $t"
    if ! "$bin" --gtest_brief=1; then failed+=("$t"); fi
  done
  if (( ${#failed[@]} )); then
    echo "[sanitize] failed: ${failed[*]}" >&2
    exit 1
  fi
else
  cmake --build "$BUILD_DIR" --parallel "$JOBS"
  ctest --test-dir "$BUILD_DIR" --no-tests=error --output-on-failure --parallel "$JOBS" --timeout 900
fi
