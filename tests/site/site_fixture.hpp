// A vault in a scratch directory, loaded through the vault service, and
// its index: for the site tests that need one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/vault_index.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault.hpp"

namespace skav::testing {

struct LoadedSite {
  TempDir dir;
  std::shared_ptr<const vault::LoadedVault> vault;
  std::unique_ptr<engine::VaultIndex> index;
  const std::string& root() const { return vault->root; }
};

// Writes each (path, text) into a fresh vault and loads it.
inline std::unique_ptr<LoadedSite> load_site(const std::vector<std::pair<std::string, std::string>>& pages) {
  auto site = std::make_unique<LoadedSite>();
  for (const auto& [path, text] : pages) site->dir.write(path, text);
  auto loaded = vault::load({.dir = site->dir.path(), .no_cache = true});
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().report());
  site->vault = std::make_shared<const vault::LoadedVault>(loaded ? std::move(*loaded) : vault::LoadedVault{});
  site->index = std::make_unique<engine::VaultIndex>(site->vault);
  return site;
}

}  // namespace skav::testing
