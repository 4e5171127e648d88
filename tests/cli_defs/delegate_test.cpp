/*
 * Checks how `delegate` command lines become records, first with nothing given, then with each
 * option in use, and lists the lines the parser must refuse. Values are compared as the text that
 * was typed.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/delegate.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST(DelegateCommand, Records) {
  auto d = record<cmd::Delegate>({"delegate"});
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->tools);
  EXPECT_FALSE(d->scope);
  EXPECT_FALSE(d->expiry);
  EXPECT_FALSE(d->mnemonic);
  EXPECT_FALSE(d->save_key);

  d = record<cmd::Delegate>({"delegate", "--tools", "search,get,links", "--scope", "projects/**", "--expiry", "7d"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tools, "search,get,links");
  EXPECT_EQ(d->scope, "projects/**");
  EXPECT_EQ(d->expiry, "7d");
  EXPECT_FALSE(d->save_key);

  // Twelve words travel as one argument, so the spaces between them must survive; the space before
  // the first closing quote keeps `absurd` and `abuse` apart.
  const std::string phrase =
      "abandon ability able about above absent absorb abstract absurd "
      "abuse access accident";
  d = record<cmd::Delegate>({"delegate", "--mnemonic", phrase, "--save-key"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mnemonic, phrase);
  EXPECT_TRUE(d->save_key);
}

TEST(DelegateCommand, Rejections) {
  // The flag takes no value and may appear once, `--expiry` needs a value, and stray words are
  // refused.
  for (const Args& args : std::vector<Args>{
           {"delegate", "--save-key=yes"},
           {"delegate", "--expiry"},
           {"delegate", "token"},
           {"delegate", "--save-key", "--save-key"},
       })
    expect_rejected(args);
}

}  // namespace
}  // namespace skav::main
