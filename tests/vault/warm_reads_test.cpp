// The read commands answer the same whether they load a vault cold (no
// `.skav` yet), warm (every record and the link graph kept from the last
// load) or under --no-cache, over the example vault and a generated one.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/vault_fixture.hpp"

namespace skav::testing {
namespace {

// Pages that link each other in every form, with dead links, orphans,
// embeds, headings, block ids, tags, rule blocks and broken wikilinks, in
// a few folders.
void generated_vault(const Vault& v, int pages) {
  for (int i = 0; i < pages; ++i) {
    const int a = (i * 7 + 3) % pages, b = (i * 13 + 5) % pages;
    std::string text = fmt::format("---\ntags: [t{}, shared]\n---\n# Page {}\n\n", i % 4, i);
    text += fmt::format("See [[Page {}]] and [[page {}|the other]], ![[Page {}#Part]].\n\n", a, b, a);
    if (i % 5 == 0) text += fmt::format("A dead one: [[Nowhere {}]]. Broken: [[]]\n\n", i);
    if (i % 6 == 0) text += fmt::format("## Part\n\nBlock [[Page {}^b{}]]. ^b{}\n\n", b, b, i);
    if (i % 9 == 0) text += fmt::format("```tvl\n(given (bird p{}))\n(normally r{} (bird ?x) (flies ?x))\n```\n", i, i);
    if (i % 11 == 0) text += "| a | b |\n|---|---|\n| [[Page 1]] | x |\n";
    v.write(fmt::format("{}/Page {}.md", i % 3 == 0 ? "notes" : i % 3 == 1 ? "notes/deep" : "top", i), text);
  }
  v.write("Lonely.md", "# Lonely\n\nNobody links here.\n");
  v.write("rules/base.tvl", "(normally fly (bird ?x) (flies ?x))\n");
  v.write("pic.png", "png");
}

void example_vault(const Vault& v) {
  namespace stdfs = std::filesystem;
  stdfs::copy(stdfs::path(SKAV_SOURCE_DIR) / "examples" / "vault", v.root(), stdfs::copy_options::recursive);
}

void expect_same(const Run& a, const Run& b, const std::string& what) {
  EXPECT_EQ(a.out, b.out) << what;
  EXPECT_EQ(a.err, b.err) << what;
  EXPECT_EQ(a.status, b.status) << what;
}

TEST(WarmReads, ColdWarmAndNoCacheGiveTheSameAnswers) {
  struct Case {
    const char* name;
    void (*make)(const Vault&);
    std::string page;
  };
  const Case cases[] = {
      {"example vault", example_vault, "Gardening"},
      {"generated vault", [](const Vault& v) { generated_vault(v, 60); }, "Page 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::vector<std::string>> reports = {
        {"links", c.page, "--depth", "2"}, {"backlinks", c.page},     {"backlinks", c.page, "--context", "4"},
        {"check"},                         {"stats"},                 {"list"},
        {"path", c.page, "Lonely"},        {"links", "No Such Page"},
    };
    for (bool json : {true, false}) {
      const auto run = [&](const Vault& v, std::vector<std::string> a) {
        return json ? v.json(std::move(a)) : v.table(std::move(a));
      };
      for (const auto& args : reports) {
        const std::string what = fmt::format("{} ({})", fmt::join(args, " "), json ? "json" : "table");
        Vault v;
        c.make(v);
        const skav::testing::Run cold = run(v, args);
        std::vector<std::string> no_cache = args;
        no_cache.insert(no_cache.begin(), "--no-cache");
        expect_same(run(v, no_cache), cold, what + " --no-cache");
        run(v, args);  // settles the times the cache rounds
        if (args[0] != "list") ASSERT_TRUE(v.exists(".skav/links.graph")) << what;  // list parses pages itself
        expect_same(run(v, args), cold, what + " warm");
        // A change since is seen as a cold load sees it.
        v.write("top/Page 2.md", "# Page 2\n\nNow [[Lonely]] and [[Gone]].\n");
        Vault fresh;
        c.make(fresh);
        fresh.write("top/Page 2.md", "# Page 2\n\nNow [[Lonely]] and [[Gone]].\n");
        const skav::testing::Run changed = run(v, args);
        const skav::testing::Run expected = run(fresh, args);
        // The two vaults sit at different paths, which only `check` and
        // `stats` do not print.
        if (args[0] == "check" || args[0] == "stats") expect_same(changed, expected, what + " after a change");
        expect_same(run(v, args), changed, what + " warm after a change");
      }
    }
  }
}

}  // namespace
}  // namespace skav::testing
