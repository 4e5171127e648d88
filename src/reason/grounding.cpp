/*
 * Works as a chain of lookups: the source's path picks a parsed file, its line picks a block
 * there, and the block's key picks the cached record. A miss on the way returns the status as
 * filled so far, so an unset freshness means that nothing could be compared. The record supplies
 * the grounding details, and the file's current section hash is then held against the recorded
 * one.
 */
#include "reason/grounding.hpp"

#include <algorithm>
#include <filesystem>

namespace skav::reason {

GroundingStatus proof_source_grounding(const ProofSource& source, const std::vector<types::ParsedFile>& files,
                                       const std::optional<types::TheoryCache>& cache) {
  GroundingStatus status;
  const std::filesystem::path wanted(source.path.str());
  const auto file = std::find_if(files.begin(), files.end(),
                                 [&](const types::ParsedFile& f) { return std::filesystem::path(f.path) == wanted; });
  if (file == files.end()) return status;
  const auto block = std::find_if(file->tvl_blocks.begin(), file->tvl_blocks.end(), [&](const types::TvlBlock& b) {
    return b.start_line <= source.line && b.end_line >= source.line;
  });
  if (block == file->tvl_blocks.end()) return status;
  if (!cache || cache->tvl_blocks.empty()) return status;
  const auto record = cache->tvl_blocks.find(types::block_key(block->source_file, block->start_line));
  if (record == cache->tvl_blocks.end()) return status;
  const types::TvlBlockCache& rec = record->second;

  const bool explicit_grounding = !rec.explicit_groundings.empty();
  if (explicit_grounding) {
    status.type = "explicit";
    std::vector<std::string> refs;
    for (const auto& g : rec.explicit_groundings) refs.insert(refs.end(), g.source_refs.begin(), g.source_refs.end());
    // References from all groundings are joined in order with repeats kept; when none are listed
    // the field stays unset rather than becoming an empty list.
    if (!refs.empty()) status.source_refs = std::move(refs);
  } else {
    status.section_heading = rec.section_heading;
  }

  // Only the prose hash of the block's section decides freshness, for
  // explicit groundings as well.
  if (rec.section_grounding_hash.is_zero() || !file->file_merkle) return status;
  const types::FileMerkle& merkle = *file->file_merkle;
  const auto leaf = std::find_if(merkle.tvl_leaves.begin(), merkle.tvl_leaves.end(),
                                 [&](const types::TvlLeafCached& l) { return l.start_line == block->start_line; });
  // The index is checked before it is used on the sections below, since leaf and section lists are
  // separate vectors.
  if (leaf == merkle.tvl_leaves.end() || leaf->section_index >= merkle.sections.size()) return status;
  if (merkle.sections[leaf->section_index].grounding_hash == rec.section_grounding_hash) {
    status.fresh = true;
  } else {
    status.fresh = false;
    status.warning = explicit_grounding ? "Source content changed since theory was built"
                                        : "Section prose changed since theory was built";
  }
  return status;
}

}  // namespace skav::reason
