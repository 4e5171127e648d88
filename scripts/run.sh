#!/usr/bin/env bash
# Installs what is missing, builds skav, and runs it on the example vault.
#
# skav runs on a scratch copy of examples/vault (SKAV_EXAMPLE_VAULT, by
# default in the temporary folder), never on the checkout: the index, the
# history and every save of `serve` are written there. The copy is a git
# repository whose first commit holds the earlier pages of
# examples/history, so that saves are committed and pages have a history.
# Remove the folder for a fresh copy.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKAV_BUILD_TESTS=OFF >/dev/null
# The man page and the completions too: `cmake --install` puts them beside
# the program.
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target skav skav_share
SKAV="$BUILD_DIR/src/main/skav"

VAULT=${SKAV_EXAMPLE_VAULT:-${TMPDIR:-/tmp}/skav-example-vault-$(id -u)}
# The copy keeps what was saved in it; it is remade only once removed.
examples_digest=$(tar cf - --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --exclude=.skav --exclude=dist \
  examples | sha256sum | cut -c1-16)
if [ -d "$VAULT" ] && [ "$(cat "$VAULT/.git/skav-examples" 2>/dev/null)" != "$examples_digest" ]; then
  echo "[run.sh] examples/ changed since $VAULT was copied; remove it for a fresh copy" >&2
fi
if [ ! -d "$VAULT" ]; then
  mkdir -p "$VAULT"
  git_in() {
    GIT_AUTHOR_NAME="skav example" GIT_AUTHOR_EMAIL="example@skav.invalid" \
      GIT_COMMITTER_NAME="skav example" GIT_COMMITTER_EMAIL="example@skav.invalid" \
      git -C "$VAULT" "$@"
  }
  git_in init -q -b main
  printf '.skav/\ndist/\n' >"$VAULT/.gitignore"
  find examples/history -name '*.md' ! -name README.md -exec cp {} "$VAULT"/ \;
  git_in add -A
  GIT_AUTHOR_DATE="2026-03-01T09:00:00Z" GIT_COMMITTER_DATE="2026-03-01T09:00:00Z" \
    git_in commit -q -m "Start the garden notes"
  (cd examples/vault && tar cf - --exclude=./.skav --exclude=./dist .) | tar xf - -C "$VAULT"
  git_in add -A
  GIT_AUTHOR_DATE="2026-04-02T18:00:00Z" GIT_COMMITTER_DATE="2026-04-02T18:00:00Z" \
    git_in commit -q -m "The garden grows: folders, a picture, the budget and the journal"
  echo "$examples_digest" >"$VAULT/.git/skav-examples"
  echo "[run.sh] the example vault is copied to $VAULT (a git repository)" >&2
fi

if [ $# -gt 0 ]; then
  exec "$SKAV" --dir "$VAULT" "$@"
fi
# With no arguments: a tour of what skav answers about the example vault.
for cmd in "list" "links Gardening" "backlinks Gardening" "check" "stats"; do
  echo "\$ skav --dir $VAULT $cmd"
  # shellcheck disable=SC2086
  "$SKAV" --dir "$VAULT" --format table $cmd || true
  echo
done
