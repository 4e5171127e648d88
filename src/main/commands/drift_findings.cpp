/*
 * Runs the section and explicit-grounding drift checks over a list of parsed files and returns
 * their findings in file order, sections before groundings within a file. Without tvl_blocks in
 * the theory the result is empty at once.
 */
#include <iterator>

#include "drift/drift.hpp"
#include "main/commands/services.hpp"

namespace skav::main {

std::vector<types::DriftDiagnostic> drift_findings(const std::vector<types::ParsedFile>& files,
                                                   const types::TheoryCache& theory) {
  std::vector<types::DriftDiagnostic> out;
  if (theory.tvl_blocks.empty()) return out;
  // Built once from the whole list, because the grounding check of a single file is given every
  // page.
  std::vector<scanner::PageEntry> entries;
  entries.reserve(files.size());
  for (const auto& f : files) entries.push_back({f.page_name, f.path});
  const auto append = [&out](std::vector<types::DriftDiagnostic> found) {
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  };
  // Rule files carry no Merkle data and so never drift.
  for (const auto& f : files) {
    if (!f.file_merkle) continue;
    append(drift::check_sections(f.path, *f.file_merkle, f.merkle_leaves, theory));
    append(drift::check_explicit_groundings(f.path, *f.file_merkle, theory, files, entries));
  }
  return out;
}

}  // namespace skav::main
