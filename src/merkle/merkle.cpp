/*
 * Builds hashes from the bottom up: a leaf's hash covers its kind and input, the page root covers
 * the leaf hashes, and the vault root covers page paths and roots. Beside that chain, section_span
 * finds the leaves around a rule leaf, section_of hashes the non-rule ones as its grounding, and
 * build_sections joins neighbours that share a heading.
 */
#include "merkle/merkle.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/output.hpp"
#include "merkle/blake3.hpp"

namespace skav::merkle {

using types::Hash32;
using types::MerkleLeaf;

namespace {

bool is_tvl(const MerkleLeaf& l) { return std::holds_alternative<types::leaf::TvlBlock>(l.node_type.variant()); }

const types::leaf::Heading* heading_of(const MerkleLeaf& l) {
  return std::get_if<types::leaf::Heading>(&l.node_type.variant());
}

}  // namespace

Hash32 hash_leaf(const types::LeafType& kind, std::string_view input) {
  return Hasher().update_byte(kind.kind_byte()).update(input).finalize();
}

Hash32 hash_leaf(const types::LeafType& kind, std::string_view prefix, std::string_view input) {
  return Hasher().update_byte(kind.kind_byte()).update(prefix).update(input).finalize();
}

Hash32 hash_pair(const types::TvlLeafHash& pair) {
  return Hasher().update(pair.content_hash).update(pair.ast_hash).finalize();
}

Hash32 hash_leaf_list(const std::vector<MerkleLeaf>& leaves) {
  if (leaves.empty()) return Hash32::zero();
  Hasher h;
  for (const MerkleLeaf& l : leaves) h.update(l.hash);
  return h.finalize();
}

// The scan starts just above idx, so a heading at idx does not open its own section. With the
// leaves heading 2, rule, heading 3, text, heading 2, the rule at index 1 gives {0, 4}: the deeper
// heading stays inside and the equal one ends the range.
std::pair<std::size_t, std::size_t> section_span(const std::vector<MerkleLeaf>& leaves, std::size_t idx) {
  std::size_t n = leaves.size();
  for (std::size_t i = std::min(idx, n); i-- > 0;) {
    if (const auto* h = heading_of(leaves[i])) {
      std::size_t end = i + 1;
      while (end < n) {
        const auto* next = heading_of(leaves[end]);
        if (next && next->level <= h->level) break;
        ++end;
      }
      return {i, end};
    }
  }
  // With no heading above, the range is the run of leaves before the page's first heading.
  std::size_t end = 0;
  while (end < n && !heading_of(leaves[end])) ++end;
  return {0, end};
}

types::Section section_of(const std::vector<MerkleLeaf>& leaves, std::size_t tvl_leaf_idx) {
  // This test must come first: section_span clamps a large index, and without leaves its range is
  // empty, so leaves[first] would not exist.
  if (tvl_leaf_idx >= leaves.size()) {
    internal_fault(fmt::format("tvl_leaf_idx {} out of bounds (len {})", tvl_leaf_idx, leaves.size()));
  }
  types::Section s;
  auto [first, last] = section_span(leaves, tvl_leaf_idx);
  if (const auto* h = heading_of(leaves[first]); h && first < tvl_leaf_idx) {
    s.heading_line = leaves[first].start_line;
    s.heading_level = h->level;
  }
  Hasher hasher;
  bool fed = false;
  for (std::size_t i = first; i < last; ++i) {
    // Rule leaves stay out of the grounding hash, so editing a rule does not change it, while
    // editing the text around the rule does.
    if (is_tvl(leaves[i])) continue;
    hasher.update(leaves[i].hash);
    fed = true;
  }
  s.grounding_hash = fed ? hasher.finalize() : Hash32::zero();
  return s;
}

std::vector<types::Section> build_sections(const std::vector<MerkleLeaf>& leaves) {
  std::vector<types::Section> out;
  std::uint64_t r = 0;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (!is_tvl(leaves[i])) continue;
    types::Section s = section_of(leaves, i);
    // r counts rule leaves and the range is half-open: two rules under one heading and a third
    // under the next give {0, 2} and {2, 3}. Rules above the first heading merge too, as both keep
    // the unset heading.
    if (!out.empty() && out.back().heading_line == s.heading_line && out.back().heading_level == s.heading_level) {
      out.back().leaf_range.second = r + 1;
    } else {
      s.leaf_range = {r, r + 1};
      out.push_back(std::move(s));
    }
    ++r;
  }
  return out;
}

Hash32 vault_root_hash(const std::vector<PageRoot>& pages) {
  if (pages.empty()) return Hash32::zero();
  std::vector<const PageRoot*> sorted;
  sorted.reserve(pages.size());
  for (const PageRoot& p : pages) sorted.push_back(&p);
  auto norm = [](unsigned char c) { return c == '\\' ? static_cast<unsigned char>('/') : c; };
  // Paths order as their "/" forms. Without a backslash in any path that
  // is the plain byte order, and the records come sorted already as a rule.
  const bool plain = std::none_of(pages.begin(), pages.end(),
                                  [](const PageRoot& p) { return p.path.find('\\') != std::string::npos; });
  if (plain) {
    const auto before = [](const PageRoot* a, const PageRoot* b) { return a->path < b->path; };
    if (!std::is_sorted(sorted.begin(), sorted.end(), before)) std::stable_sort(sorted.begin(), sorted.end(), before);
  } else {
    // Bytes compare as unsigned, as std::string does, so both branches order non-ASCII paths
    // alike.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const PageRoot* a, const PageRoot* b) {
      return std::lexicographical_compare(
          a->path.begin(), a->path.end(), b->path.begin(), b->path.end(),
          [&](char x, char y) { return norm(static_cast<unsigned char>(x)) < norm(static_cast<unsigned char>(y)); });
    });
  }
  Hasher h;
  std::string slashed;
  for (const PageRoot* p : sorted) {
    // The path in its "/" form, after its length as 8 little-endian bytes,
    // so that no two different (path, root) lists feed the same bytes.
    std::uint64_t len = p->path.size();
    unsigned char prefix[8];
    // Shifting makes the byte order independent of the processor: a length of 300 gives 44, 1 and
    // six zeros.
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<unsigned char>(len >> (8 * i));
    h.update(prefix, sizeof prefix);
    if (plain) {
      h.update(p->path);
    } else {
      // The swap is one byte for one, so the length already fed still holds.
      slashed = p->path;
      std::replace(slashed.begin(), slashed.end(), '\\', '/');
      h.update(slashed);
    }
    h.update(p->root);
  }
  return h.finalize();
}

}  // namespace skav::merkle
