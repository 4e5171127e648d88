#!/usr/bin/env bash
# Installs what is missing, builds skav, and runs it on the example vault.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKAV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target skav
SKAV="$BUILD_DIR/src/main/skav"
if [ $# -gt 0 ]; then
  exec "$SKAV" --dir examples/vault "$@"
fi
# With no arguments: a tour of what skav answers about the example vault.
for cmd in "list" "links Gardening" "backlinks Gardening" "check" "stats"; do
  echo "\$ skav --dir examples/vault $cmd"
  # shellcheck disable=SC2086
  "$SKAV" --dir examples/vault --format table $cmd || true
  echo
done
