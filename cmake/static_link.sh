#!/usr/bin/env bash
# Link launcher for the skav executable: the shared libraries that Debian
# also ships as static archives are linked from those archives, so that
# start-up maps and relocates a handful of objects instead of thirty. A
# library without its archive (or one whose archive is missing) stays
# shared; xapian and the C++ runtime always do, since one copy of the
# runtime must serve every library that uses it. (fmt, which Debian ships
# shared only, is compiled into the program: src/main/fmt_in_program.cpp.)
#
#   static_link.sh [--gssapi-stub=ARCHIVE] <compiler> <arguments...>
#                                                  (RULE_LAUNCH_LINK)
#
# With --gssapi-stub, the static libgit2 takes its GSSAPI calls from that
# archive (src/main/no_gssapi.c) instead of the Kerberos libraries.
set -euo pipefail

lib=/usr/lib/x86_64-linux-gnu
gssapi="$lib/libgssapi_krb5.so.2"
if [[ "${1:-}" == --gssapi-stub=* ]]; then
  stub="${1#--gssapi-stub=}"
  shift
  [[ -f "$stub" ]] && gssapi="$stub"
fi

# Shared library -> the archives that replace it, its own dependencies
# after it. Every archive listed must exist, or the library stays shared.
declare -A archives=(
  [libgumbo.so]="libgumbo.a"
  [libcmark-gfm-extensions.so]="libcmark-gfm-extensions.a"
  [libcmark-gfm.so]="libcmark-gfm.a"
  [libbrotlienc.so]="libbrotlienc.a libbrotlicommon.a"
  [libbrotlidec.so]="libbrotlidec.a libbrotlicommon.a"
  [libre2.so]="libre2.a"
  [libpng16.so]="libpng16.a"
  [libzstd.so]="libzstd.a"
  [libyaml-cpp.so]="libyaml-cpp.a"
  [libicui18n.so]="libicui18n.a"
  [libicuuc.so]="libicuuc.a"
  [libicudata.so]="libicudata.a"
  [libfreetype.so]="libfreetype.a libpng16.a libbrotlidec.a libbrotlicommon.a"
  [libcrypto.so]="libcrypto.a"
  [libsodium.so]="libsodium.a"
  [libgit2.so]="libgit2.a libssh2.a libmbedtls.a libmbedx509.a libmbedcrypto.a libhttp_parser.a libpcre2-8.a libssl.a libcrypto.a"
)
# What an archive above still needs: shared libraries or further archives.
declare -A shared_needs=(
  [libgit2.so]="$gssapi"
)

out=()
for arg in "$@"; do
  name="${arg##*/}"
  base="${name%%.so*}.so"
  if [[ "$arg" == "$lib/"* && "$name" == *.so* && -n "${archives[$base]:-}" ]]; then
    replaced=()
    for a in ${archives[$base]}; do
      if [[ ! -f "$lib/$a" ]]; then replaced=(); break; fi
      replaced+=("$lib/$a")
    done
    if [[ ${#replaced[@]} -gt 0 ]]; then
      needs=()
      for s in ${shared_needs[$base]:-}; do
        if [[ -e "$s" ]]; then needs+=("$s"); else replaced=(); fi
      done
    fi
    if [[ ${#replaced[@]} -gt 0 ]]; then
      out+=("${replaced[@]}" "${needs[@]}")
      continue
    fi
  fi
  out+=("$arg")
done
exec "${out[@]}"
