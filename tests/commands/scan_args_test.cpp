// The shared scan options (--exclude, --include-hidden) reach the vault scan
// of each command that carries them, and only theirs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

// Three pages that match "apple": one plain, one in drafts/, one in a
// dot-directory that the walk leaves out by default.
void scan_vault(const Vault& v) {
  v.write("plain.md", "# Plain\nan apple [[Draft]]\n");
  v.write("drafts/draft.md", "# Draft\nan apple\n");
  v.write(".notes/hidden.md", "# Hidden\nan apple\n");
}

std::int64_t number(const std::string& json_text, std::string_view key) {
  json::Reader r(json_text);
  json::Value v;
  EXPECT_TRUE(json::read_value(r, v) && r.finish()) << json_text;
  const json::Value* x = v.find(key);
  EXPECT_TRUE(x && x->is_number()) << key << " in " << json_text;
  return x && x->is_number() ? static_cast<std::int64_t>(x->to_double()) : -1;
}

TEST(ScanArgs, ReachTheScanOfEveryCommandThatCarriesThem) {
  struct Case {
    std::vector<std::string> args;
    std::string key;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {{"index"}, "files_scanned", 2},
      {{"index", "--exclude", "drafts/"}, "files_scanned", 1},
      {{"index", "--include-hidden"}, "files_scanned", 3},
      {{"index", "--include-hidden", "--exclude", "drafts/"}, "files_scanned", 2},
      {{"search", "apple"}, "total_matches", 2},
      {{"search", "apple", "--exclude", "drafts/"}, "total_matches", 1},
      {{"search", "apple", "--include-hidden"}, "total_matches", 3},
  };
  for (const Case& c : cases) {
    Vault v;
    scan_vault(v);
    std::vector<std::string> args = {"--no-cache"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = v.json(args);
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_EQ(number(r.out, c.key), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(ScanArgs, CommandsWithoutThemScanWithTheDefaults) {
  Vault v;
  scan_vault(v);
  // An index that left drafts/ out does not narrow what a later command
  // without scan options loads.
  ASSERT_EQ(v.json({"index", "--exclude", "drafts/"}).status, 0);
  const auto stats = v.json({"stats"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_EQ(number(stats.out, "pages"), 2) << stats.out;
}

}  // namespace
}  // namespace skav::testing
