// The small vault the service tests open, and calls that fail the test
// with the error's report.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "commands/vault_fixture.hpp"
#include "vault/reindex.hpp"
#include "vault/vault.hpp"

namespace skav::testing {

// Two pages with three links, one of them to a missing page, a broken
// wikilink (a diagnostic), and a rule file.
inline void small_vault(const Vault& v) {
  v.write("Home.md", "# Home\n\nSee [[Plan]] and [[Missing]].\n");
  v.write("Plan.md", "# Plan\n\nBack to [[Home]]. Broken: [[]]\n");
  v.write("rules/base.tvl", "(given bird)\n");
}

inline vault::LoadedVault load_ok(const vault::OpenOptions& o) {
  auto loaded = vault::load(o);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().report());
  return loaded ? std::move(*loaded) : vault::LoadedVault{};
}

inline vault::ReindexReport reindex_ok(const vault::ReindexOptions& o) {
  auto r = vault::reindex(o);
  EXPECT_TRUE(r) << (r ? "" : r.error().report());
  return r ? std::move(*r) : vault::ReindexReport{};
}

}  // namespace skav::testing
