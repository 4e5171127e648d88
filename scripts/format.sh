#!/usr/bin/env bash
# Formats the C++ sources of src/, tests/ and bench/ with the repository's
# .clang-format; with --check it changes nothing and lists the files that
# differ from it (the test suite runs the check: Format.SourcesAreFormatted).
# Fixture trees whose line numbers are what a test expects are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [[ ${1:-} == --check ]]; then check=1; fi
mapfile -d '' files < <(find src tests bench \( -name node_modules -o -path tests/layering/fixture \
  -o -path tests/layering/unused_fixture -o -path tests/layering/size_fixture \) -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -type f -print0 | sort -z)
if (( check )); then
  printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P "$(nproc)" clang-format --dry-run --Werror
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P "$(nproc)" clang-format -i
fi
