// The search index of a vault built from nothing in `shards` shards, as a
// vault large enough for them would get it: a few pages get one otherwise.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "scanner/page.hpp"
#include "search_index/index.hpp"
#include "types/page.hpp"

namespace skav::testing {

inline Status build_search_shards(const std::string& root, const std::vector<types::ParsedFile>& files,
                                  std::size_t shards) {
  std::filesystem::remove_all(search_index::index_dir(root));
  const auto prose = [](std::string_view text) {
    auto ranges = scanner::prose_ranges(text);
    return std::vector<search_index::ByteRange>(ranges.begin(), ranges.end());
  };
  auto built = search_index::update(root, files, prose, {.parallel_from = 1, .parts = shards});
  if (!built) return fail(std::move(built.error()));
  auto dirs = search_index::database_dirs(root);
  if (!dirs) return fail(std::move(dirs.error()));
  if (dirs->size() != shards) return fail("the index has " + std::to_string(dirs->size()) + " shards");
  return {};
}

}  // namespace skav::testing
