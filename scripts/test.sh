#!/usr/bin/env bash
# Installs what is missing, builds skav and its tests, and runs the whole suite;
# then the sanitizer pass over the unit tests of the layers that read outside
# input (scripts/sanitize.sh --unit, in build-san; SKAV_NO_SANITIZE=1 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
# Under CI the build is for checking, not for use, and starts cold: -O1 with
# line tables only compiles in about half the time of the user build's
# -O2 -g (reports still name files and lines), and ccache would only add
# its misses. The one-definition check links the program once more (see
# SKAV_ODR_CHECK in CMakeLists.txt). The benchmarks are built too, so that
# none stops compiling unseen; running them stays a person's choice.
ci_flags=()
if [[ -n ${CI:-} ]]; then
  ci_flags=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
    -DSKAV_ODR_CHECK=ON -DSKAV_WERROR=ON -DSKAV_BUILD_BENCH=ON)
  export CCACHE_DISABLE=1
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKAV_BUILD_TESTS=ON "${ci_flags[@]}"
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
sanitize=1
if [[ "${SKAV_NO_SANITIZE:-}" == 1 ]]; then sanitize=0; fi
# Under CI the sanitizer build runs beside the suite, at the lowest
# priority: much of the suite's time goes to waiting on the servers,
# browsers and programs its tests start, and the build takes the cycles they
# leave. In a process group of its own (job control, set -m), so that a
# failing suite stops it. The two build trees then stand on the disk
# together (about 4 GB each): with less than 12 GB free the sanitizer
# build waits for the suite, and the checked build goes first.
san_build=
free_kb=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [[ -n ${CI:-} ]] && (( sanitize )) && (( ${free_kb:-0} >= 12 * 1024 * 1024 )); then
  san_log="$BUILD_DIR/sanitize-build.log"
  set -m
  nice -n 19 bash scripts/sanitize.sh --unit-build >"$san_log" 2>&1 &
  san_build=$!
  set +m
  trap 'if [[ -n $san_build ]]; then kill -- -"$san_build" 2>/dev/null || true; fi' EXIT
fi
ctest --test-dir "$BUILD_DIR" --no-tests=error --output-on-failure --parallel "$(nproc)" --timeout 300
if (( sanitize )); then
  if [[ -n $san_build ]]; then
    if ! wait "$san_build"; then
      cat "$san_log"
      echo "[test] the sanitizer build failed" >&2
      exit 1
    fi
    san_build=
  fi
  # CI's clone is thrown away after the run, and its disk may be small: the
  # checked build goes before the sanitizer tests write their vaults.
  if [[ -n ${CI:-} ]]; then rm -rf "$BUILD_DIR"; fi
  bash scripts/sanitize.sh --unit
fi
