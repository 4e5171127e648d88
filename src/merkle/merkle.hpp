// Merkle hashing of pages: leaf hashes by block kind, the page root, the
// heading-delimited sections that ground rule blocks, and the vault root.
// Everything here is a pure function of its arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/page.hpp"

namespace skav::merkle {

// BLAKE3 over the kind byte of `kind` followed by the hash input.
types::Hash32 hash_leaf(const types::LeafType& kind, std::string_view input);
// The same over `prefix` followed by `input`, without joining them.
types::Hash32 hash_leaf(const types::LeafType& kind, std::string_view prefix, std::string_view input);

// BLAKE3 over content_hash followed by ast_hash (no kind byte).
types::Hash32 hash_pair(const types::TvlLeafHash& pair);

// The page root: BLAKE3 over every leaf hash in order; all zero bytes for a
// page without leaves.
types::Hash32 hash_leaf_list(const std::vector<types::MerkleLeaf>& leaves);

// The section that grounds the rule leaf at `tvl_leaf_idx` (an index into
// `leaves`), with heading_text empty and leaf_range unset. An index past
// the end is a programming fault and stops the program.
types::Section section_of(const std::vector<types::MerkleLeaf>& leaves, std::size_t tvl_leaf_idx);

// The sections of a page's rule leaves, consecutive rule leaves of one
// section merged; leaf_range counts rule leaves only.
std::vector<types::Section> build_sections(const std::vector<types::MerkleLeaf>& leaves);

// The leaf range [first, last) of `leaves` that section_of walks for the
// leaf at `idx`: from the nearest heading above (or leaf 0) to the next
// heading of the same or a higher level (or the end).
std::pair<std::size_t, std::size_t> section_span(const std::vector<types::MerkleLeaf>& leaves, std::size_t idx);

// One page of the vault root: its path and its page root.
struct PageRoot {
  std::string path;
  types::Hash32 root;
};

// The vault root: pages sorted by path (a backslash read as "/"), then for
// each page its path, length-prefixed, and its root fed into one hasher, so
// that renaming a page changes the vault root. All zero bytes without pages.
types::Hash32 vault_root_hash(const std::vector<PageRoot>& pages);

}  // namespace skav::merkle
