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
ctest --test-dir "$BUILD_DIR" --no-tests=error --output-on-failure --parallel "$(nproc)" --timeout 300
if [[ "${SKAV_NO_SANITIZE:-}" != 1 ]]; then
  # CI's clone is thrown away after the run, and its disk may be small: the
  # checked build (about 3 GB) goes before the sanitizer build is made, so
  # the two are never on disk together.
  if [[ -n ${CI:-} ]]; then rm -rf "$BUILD_DIR"; fi
  bash scripts/sanitize.sh --unit
fi
