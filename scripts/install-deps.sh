#!/usr/bin/env bash
# Installs every Debian package skav needs to build and test. Idempotent:
# packages already present are skipped, and apt is only touched when
# something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain; clang-format keeps the sources' layout (scripts/format.sh)
  build-essential cmake ninja-build pkg-config ccache git clang-format
  # links the program and the test binaries several times faster than ld
  mold
  # base layers
  libexpected-dev libfmt-dev libicu-dev libre2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libtomlplusplus-dev  # the TOML reader's test oracle; never linked into src/
  # shells and man, to check generated completion scripts and the man page
  zsh fish elvish man-db groff-base
  # scanning: Markdown, BLAKE3 sources, frontmatter YAML; b3sum and rg as oracles
  libcmark-gfm-dev libcmark-gfm-extensions-dev librust-blake3-dev libyaml-cpp-dev
  b3sum ripgrep
  # social-card images: PNG and glyph rasterising
  libpng-dev libfreetype-dev
  # snapshot history and git provenance
  libgit2-dev zlib1g-dev
  # the archives of libgit2's own libraries, which the skav program links
  # statically (cmake/static_link.sh)
  libssh2-1-dev libmbedtls-dev libhttp-parser-dev libpcre2-dev libssl-dev
  # compressed historical indexes; the site's precompressed copies
  libzstd-dev libbrotli-dev
  # full-text search index
  libxapian-dev
  # the skav program's heap (src/main/CMakeLists.txt, SKAV_ALLOCATOR)
  libmimalloc-dev
  # whole-command benchmarks; the static build's rival
  hyperfine hugo
  # renders the DOT output of `reason explain` in its tests
  graphviz
  # the template engine's test oracle and benchmark rival; never linked
  python3-jinja2
  # what a person sees: pages in headless chromium (driven by playwright-core
  # from tests/browser), HTML through tidy, terminal programs under tmux
  chromium tidy tmux
  # reads the pixels of those pages' screenshots in the tests
  python3-pil
  # the built-in themes' fonts: Inter's woff2 to TrueType, Courier Prime's
  # OpenType files (from Debian) to woff2
  woff2 fonts-courier-prime
  # page rendering: raw HTML sanitised over gumbo; cmark-gfm's CLI is the
  # renderer's benchmark floor and test oracle
  libgumbo-dev cmark-gfm
  # hook ecosystems: real pandoc for the Pandoc filter hooks and `ecosystem
  # check` (tests/hooks/remark holds the remark plugin those tests list)
  pandoc
  # keys, tokens and signatures: libsodium (Ed25519, X25519, SPAKE2's group
  # operations); the BIP-39 word list and the seed oracle; the JWT and
  # signature oracles; CBOR for passkeys
  libsodium-dev python3-mnemonic python3-jwt python3-cryptography libcbor-dev
  openssh-client
  # the web server (Beast and Asio, header-only); its benchmark rival and
  # load generator; the zstd CLI decodes its compressed answers in tests
  libboost1.81-dev nginx-light wrk zstd
  # requests as a user types them: the guide's, and the web tests' raw ones
  curl
)

# npm packages pinned by their lockfiles; installed once, offline after that.
npm_install() {
  local dir=$1 stamp want
  [ -f "$dir/package-lock.json" ] || return 0
  # Reinstalled whenever the lockfile changes, so a new pin takes effect.
  stamp="$dir/node_modules/.skav-lock-sha256"
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "[install] npm ci in $dir" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
}
npm_packages() {
  local root
  root="$(cd "$(dirname "$0")/.." && pwd)"
  npm_install "$root/tests/browser"
  npm_install "$root/themes"
  npm_install "$root/tests/hooks/remark"
  npm_install "$root/tests/mcp"
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  npm_packages
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

echo "[install] installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Some optional packages (shells used only to check completion scripts) may
# be missing from a mirror; install what exists rather than fail the build.
available=()
for p in "${missing[@]}"; do
  if apt-cache show "$p" >/dev/null 2>&1; then
    available+=("$p")
  else
    echo "[install] package not available, skipped: $p" >&2
  fi
done
if [ ${#available[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${available[@]}" >/dev/null
fi
npm_packages
