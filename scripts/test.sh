#!/usr/bin/env bash
# Installs what is missing, builds skav and its tests, and runs the whole suite;
# then the sanitizer pass over the unit tests of the layers that read outside
# input (scripts/sanitize.sh --unit, in build-san; SKAV_NO_SANITIZE=1 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKAV_BUILD_TESTS=ON
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
ctest --test-dir "$BUILD_DIR" --no-tests=error --output-on-failure --parallel "$(nproc)" --timeout 300
if [[ "${SKAV_NO_SANITIZE:-}" != 1 ]]; then
  bash scripts/sanitize.sh --unit
fi
