// Small page records shared by the tests.
#pragma once

#include <string>

#include "types/page.hpp"

namespace skav::types::testing {

inline Hash32 hash_of(std::uint8_t seed) {
  Hash32 h;
  for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return h;
}

// A page with one of everything: a link with and without its optional
// parts, a rule block, a diagnostic, leaves of several kinds and a summary.
inline ParsedFile sample_page(const std::string& path = "notes/plan.md") {
  ParsedFile f;
  f.path = path;
  f.page_name = "plan";
  f.links.push_back({"Goals", "Goals", std::nullopt, std::nullopt, std::nullopt, false, 3, 5});
  f.links.push_back(
      {"Design", "Design#Intro", std::string("Intro"), std::string("b1"), std::string("the design"), true, 7, 1});
  f.tvl_blocks.push_back({path, "plan", 10, 14, "fact a.\n"});
  f.diagnostics.push_back({DiagnosticLevel::Warning, "empty wikilink", path, 9, 2});
  f.mtime = file_time_from_unix(1700000000, 123456700);
  MerkleLeaf h{leaf::Heading{2}, 1, 1, hash_of(1), std::nullopt, std::nullopt};
  MerkleLeaf p{leaf::Paragraph{}, 3, 5, hash_of(2), std::nullopt, std::string("intro")};
  MerkleLeaf t{leaf::TvlBlock{}, 10, 14, hash_of(3), TvlLeafHash{hash_of(4), hash_of(5)}, std::nullopt};
  MerkleLeaf c{leaf::CodeBlock{std::string("rust")}, 16, 18, hash_of(6), std::nullopt, std::nullopt};
  MerkleLeaf l{leaf::List{true}, 20, 22, hash_of(7), std::nullopt, std::nullopt};
  f.merkle_leaves = {h, p, t, c, l};
  FileMerkle m;
  m.root_hash = hash_of(8);
  m.sections.push_back({1, "Plan", 2, {0, 1}, hash_of(9)});
  TvlLeafCached leafc{10, hash_of(4), hash_of(5), 0, {}};
  leafc.explicit_groundings.push_back(
      {"rule r1", {"[[Goals^g1]]", "[[Missing^x]]"}, {{"[[Goals^g1]]", "Goals.md", hash_of(10)}}});
  m.tvl_leaves.push_back(leafc);
  f.file_merkle = m;
  return f;
}

}  // namespace skav::types::testing
