// A vault on disk, loaded through the vault service, and its index; the
// default theme's templates read from the source tree.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>

#include "base/html/html.hpp"
#include "commands/vault_fixture.hpp"
#include "config/humanise.hpp"
#include "engine/render.hpp"
#include "engine/vault_index.hpp"
#include "template/environment.hpp"
#include "vault/vault.hpp"

namespace skav::testing {

// The index is built from the same shared vault that is kept here, so a test can read file paths
// from one and slugs from the other. Members are destroyed in reverse order, so the index goes
// before this handle on the vault.
struct LoadedIndex {
  std::shared_ptr<const vault::LoadedVault> vault;
  std::unique_ptr<engine::VaultIndex> index;
};

inline LoadedIndex load_index(const Vault& v) {
  auto loaded = vault::load({.dir = v.root(), .no_cache = true});
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().report());
  LoadedIndex out;
  // A failed load has already failed the test above, but the helper still returns: an empty vault
  // takes the place of the result, so both pointers are set for the caller.
  out.vault = std::make_shared<const vault::LoadedVault>(loaded ? std::move(*loaded) : vault::LoadedVault{});
  out.index = std::make_unique<engine::VaultIndex>(out.vault);
  return out;
}

// The default theme straight from themes/default, with the globals and
// filters the program's environment registers.
inline std::unique_ptr<templating::Environment> default_theme_env(bool spa = true) {
  auto env = std::make_unique<templating::Environment>(
      templating::directory_loader(std::string(SKAV_SOURCE_DIR) + "/themes/default"));
  env->add_global("graph_placement", templating::Value(std::string("docked")));
  env->add_global("spa_enabled", templating::Value(spa));
  env->add_filter(
      "humanise_days",
      [](const templating::Value& v, std::span<const templating::Value>) -> templating::TResult<templating::Value> {
        return templating::Value(config::humanise_days(v.as_int()));
      });
  env->add_filter(
      "pluralize",
      [](const templating::Value& v, std::span<const templating::Value>) -> templating::TResult<templating::Value> {
        // The number check comes first, so as_double is not asked of other kinds of value. 1 gives
        // an empty suffix; 0, 2 and a value that is no number give "s".
        return templating::Value(std::string(v.is_number() && v.as_double() == 1 ? "" : "s"));
      });
  env->add_filter(
      "urlpath",
      [](const templating::Value& v, std::span<const templating::Value>) -> templating::TResult<templating::Value> {
        // An undefined or none value becomes the empty slug before encoding and does not go
        // through to_str.
        return templating::Value(html::encode_slug(v.is_undefined() || v.is_none() ? std::string() : v.to_str()));
      });
  return env;
}

}  // namespace skav::testing
