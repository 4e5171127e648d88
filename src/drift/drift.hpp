// Drift: a rule block whose surrounding prose, or whose explicitly grounded
// target blocks, changed since the last theory build while its rules did
// not. Pure functions of the scan and the loaded theory cache, which keys
// its rule blocks by types::block_key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scanner/names.hpp"
#include "types/cache.hpp"
#include "types/page.hpp"
#include "types/results.hpp"

namespace skav::drift {

std::vector<types::DriftDiagnostic> check_sections(std::string_view path, const types::FileMerkle& merkle,
                                                   const std::vector<types::MerkleLeaf>& leaves,
                                                   const types::TheoryCache& cache);

std::vector<types::DriftDiagnostic> check_explicit_groundings(std::string_view path, const types::FileMerkle& merkle,
                                                              const types::TheoryCache& cache,
                                                              const std::vector<types::ParsedFile>& files,
                                                              const std::vector<scanner::PageEntry>& entries);

// Drift of every page with Merkle data, in load order: each page's section
// drift, then its explicit-grounding drift.
std::vector<types::DriftDiagnostic> check_vault(const std::vector<types::ParsedFile>& files,
                                                const types::TheoryCache& cache);

}  // namespace skav::drift
