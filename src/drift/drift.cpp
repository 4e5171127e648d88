/*
 * Compares the current files with the hashes stored in a theory cache and reports where the text
 * behind a rule block has changed while the rule itself has not. check_vault drives the work: for
 * each file with Merkle data it runs the section check, then the explicit grounding check, and
 * joins their results in that order. Both checks pair a current block with its cached one by path
 * and start line, and go on only if the two AST hashes agree. Nothing here changes the cache or
 * the files, and an empty cache gives an empty result.
 */
#include "drift/drift.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "merkle/merkle.hpp"
#include "scanner/block_refs.hpp"

namespace skav::drift {

namespace {

bool is_rule(const types::MerkleLeaf& l) {
  return std::holds_alternative<types::leaf::TvlBlock>(l.node_type.variant());
}

// Finds the rule leaf at this line, then looks at the first and last leaves of its section. A
// section running rule, prose, rule gives Info; prose, rule gives Warning. A section holding just
// the rule gives Info, as one leaf is both ends.
types::DriftSeverity severity_of(const std::vector<types::MerkleLeaf>& leaves, std::uint32_t start_line) {
  auto it = std::find_if(leaves.begin(), leaves.end(),
                         [&](const types::MerkleLeaf& l) { return is_rule(l) && l.start_line == start_line; });
  if (it == leaves.end()) return types::DriftSeverity::Info;
  // The span is half-open, so the last leaf is at last - 1; the empty case must return before that
  // index is used.
  auto [first, last] = merkle::section_span(leaves, static_cast<std::size_t>(it - leaves.begin()));
  if (first >= last) return types::DriftSeverity::Info;
  bool rules_at_both_ends = is_rule(leaves[first]) && is_rule(leaves[last - 1]);
  return rules_at_both_ends ? types::DriftSeverity::Info : types::DriftSeverity::Warning;
}

}  // namespace

std::vector<types::DriftDiagnostic> check_sections(std::string_view path, const types::FileMerkle& merkle,
                                                   const std::vector<types::MerkleLeaf>& leaves,
                                                   const types::TheoryCache& cache) {
  std::vector<types::DriftDiagnostic> out;
  if (cache.tvl_blocks.empty()) return out;
  for (const types::TvlLeafCached& leaf : merkle.tvl_leaves) {
    // The start line is part of the key, so a block that has moved is looked up under its new line
    // and skipped if the cache has nothing there.
    auto cached = cache.tvl_blocks.find(types::block_key(path, leaf.start_line));
    if (cached == cache.tvl_blocks.end()) continue;
    // Indexing the vector is unchecked, so an index past the end has to be dropped first.
    if (leaf.section_index >= merkle.sections.size()) continue;
    const types::Section& s = merkle.sections[leaf.section_index];
    if (s.grounding_hash == cached->second.section_grounding_hash) continue;
    if (leaf.ast_hash != cached->second.ast_hash) continue;  // the rules changed too
    // A section with no heading text now takes the cached heading, and the name stays empty if
    // that is absent too.
    std::string heading = !s.heading_text.empty() ? s.heading_text : cached->second.section_heading.value_or("");
    types::DriftDiagnostic d;
    d.file = std::string(path);
    d.tvl_line = leaf.start_line;
    d.drift_type = types::drift::SectionDrift{heading};
    d.severity = severity_of(leaves, leaf.start_line);
    d.message = fmt::format(
        "section '{}' changed since last theory build (grounding hash mismatch; TVL logic unchanged)", heading);
    out.push_back(std::move(d));
  }
  return out;
}

// Works per target, not per block: one block can yield several diagnostics, all carrying its start
// line. Each target's present hash is found from its source_ref and compared with the hash stored
// in the cache.
std::vector<types::DriftDiagnostic> check_explicit_groundings(std::string_view path, const types::FileMerkle& merkle,
                                                              const types::TheoryCache& cache,
                                                              const std::vector<types::ParsedFile>& files,
                                                              const std::vector<scanner::PageEntry>& entries) {
  std::vector<types::DriftDiagnostic> out;
  if (cache.tvl_blocks.empty()) return out;
  for (const types::TvlLeafCached& leaf : merkle.tvl_leaves) {
    auto cached = cache.tvl_blocks.find(types::block_key(path, leaf.start_line));
    if (cached == cache.tvl_blocks.end() || cached->second.ast_hash != leaf.ast_hash) continue;
    for (const types::ExplicitGrounding& g : cached->second.explicit_groundings) {
      for (const types::ResolvedTarget& t : g.targets) {
        std::string_view ref = t.source_ref;
        std::optional<types::Hash32> current;
        // The length test keeps the opening and closing brackets from overlapping and the
        // subtraction from wrapping. For "[[Page^id]]", 11 characters, the inner text is the 7
        // characters "Page^id"; the caret at 4 splits it into "Page" and "id".
        if (ref.size() >= 4 && ref.starts_with("[[") && ref.ends_with("]]") &&
            ref.substr(2, ref.size() - 4).find('^') != std::string_view::npos) {
          std::string_view inner = ref.substr(2, ref.size() - 4);
          std::size_t caret = inner.find('^');
          auto res = scanner::resolve_block_ref(files, entries, inner.substr(0, caret), inner.substr(caret + 1));
          if (const auto* f = std::get_if<scanner::block_ref::Found>(&res)) current = f->hash;
        } else if (ref.starts_with("^")) {
          std::string_view id = ref.substr(1);
          // A bare "^id" names no page, so the search is confined to the target_file stored with
          // the target, and the first leaf with that id wins.
          auto file = std::find_if(files.begin(), files.end(),
                                   [&](const types::ParsedFile& f) { return f.path == t.target_file; });
          if (file != files.end()) {
            for (const types::MerkleLeaf& l : file->merkle_leaves) {
              if (l.block_id && *l.block_id == id) {
                current = l.hash;
                break;
              }
            }
          }
        }
        // A reference that has neither form or does not resolve leaves current empty and yields no
        // diagnostic.
        if (!current || *current == t.target_leaf_hash) continue;
        types::DriftDiagnostic d;
        d.file = std::string(path);
        d.tvl_line = leaf.start_line;
        d.drift_type = types::drift::ExplicitDrift{g.construct, t.source_ref};
        d.severity = types::DriftSeverity::Warning;
        d.message = fmt::format(
            "explicit grounding '{}' for construct '{}' has changed since last theory build (target leaf hash "
            "mismatch)",
            t.source_ref, g.construct);
        out.push_back(std::move(d));
      }
    }
  }
  return out;
}

std::vector<types::DriftDiagnostic> check_vault(const std::vector<types::ParsedFile>& files,
                                                const types::TheoryCache& cache) {
  std::vector<types::DriftDiagnostic> out;
  if (cache.tvl_blocks.empty()) return out;
  // Built once from all files, including those without Merkle data, so page lookups cover the
  // whole set and not just the files being checked.
  std::vector<scanner::PageEntry> entries;
  entries.reserve(files.size());
  for (const auto& f : files) entries.push_back({f.page_name, f.path});
  const auto append = [&out](std::vector<types::DriftDiagnostic> found) {
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  };
  // Rule files carry no Merkle data and so never drift.
  for (const auto& f : files) {
    if (!f.file_merkle) continue;
    append(check_sections(f.path, *f.file_merkle, f.merkle_leaves, cache));
    append(check_explicit_groundings(f.path, *f.file_merkle, cache, files, entries));
  }
  return out;
}

}  // namespace skav::drift
