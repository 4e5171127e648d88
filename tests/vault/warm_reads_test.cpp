// The read commands answer the same whether they load a vault cold (no
// `.skav` yet), warm (every record and the link graph kept from the last
// load) or under --no-cache, over the example vault and a generated one.
#include <algorithm>
#include <filesystem>
#include <functional>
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
        {"links", c.page, "--depth", "2"},
        {"backlinks", c.page},
        {"backlinks", c.page, "--context", "4"},
        {"check"},
        {"stats"},
        {"list"},
        {"path", c.page, "Lonely"},
        {"links", "No Such Page"},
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
        if (args[0] != "list") {
          ASSERT_TRUE(v.exists(".skav/links.graph")) << what;
        }  // list parses pages itself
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

// Every file of the vault outside .skav at one fixed time, so that two
// vaults made alike store alike.
void fix_times(const Vault& v) {
  namespace stdfs = std::filesystem;
  for (const auto& e : stdfs::recursive_directory_iterator(v.root())) {
    const std::string rel = stdfs::relative(e.path(), v.root()).string();
    if (e.is_regular_file() && !rel.starts_with(".skav")) v.set_mtime(rel, 1700000000);
  }
}

std::vector<std::string> history_states(const Vault& v) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(v.path(".skav/history")))
    if (e.path().extension() == ".json") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The summary beside index.json but for the identity of that file, which
// it carries (magic, then seven words of identity, four more words, then
// the checksum that covers the identity, then the rest).
std::string summary_without_identity(const Vault& v) {
  const std::string bytes = v.read(".skav/index.summary");
  if (bytes.size() < 112) return bytes;
  return bytes.substr(0, 8) + bytes.substr(64, 32) + bytes.substr(104);
}

TEST(WarmReads, IndexAfterChangesStoresWhatAFirstIndexStores) {
  // The warm index keeps unchanged records' leaves in the summary; what it
  // writes must still be what a first index of the same pages writes.
  Vault v;
  generated_vault(v, 60);
  fix_times(v);
  ASSERT_EQ(v.json({"index"}).status, 0);
  ASSERT_EQ(v.json({"index"}).status, 0);  // nothing changed
  v.write("top/Page 2.md", "# Page 2\n\nNow [[Lonely]] and [[Gone]].\n");
  v.set_mtime("top/Page 2.md", 1700000100);
  v.set_mtime("notes/Page 3.md", 1700000200);  // the same bytes, a new time
  v.remove("notes/deep/Page 4.md");
  v.write("new/Fresh.md", "# Fresh\n\n[[Page 3]] and [[Page 5#Part]].\n");
  v.set_mtime("new/Fresh.md", 1700000300);
  const skav::testing::Run changed = v.json({"index"});
  ASSERT_EQ(changed.status, 0) << changed.err;

  Vault fresh;
  generated_vault(fresh, 60);
  fix_times(fresh);
  fresh.write("top/Page 2.md", v.read("top/Page 2.md"));
  fresh.set_mtime("top/Page 2.md", 1700000100);
  fresh.set_mtime("notes/Page 3.md", 1700000200);
  fresh.remove("notes/deep/Page 4.md");
  fresh.write("new/Fresh.md", v.read("new/Fresh.md"));
  fresh.set_mtime("new/Fresh.md", 1700000300);
  const skav::testing::Run first = fresh.json({"index"});
  ASSERT_EQ(first.status, 0) << first.err;

  EXPECT_EQ(v.read(".skav/index.json"), fresh.read(".skav/index.json"));
  EXPECT_EQ(summary_without_identity(v), summary_without_identity(fresh));
  // The answers at the newest state, but for the snapshots' own ids and
  // times (their last members).
  const auto before_snapshots = [](std::string text) {
    for (const char* member : {"\n  \"history\"", "\n  \"snapshot\""})
      if (const auto at = text.find(member); at != std::string::npos) text.resize(at);
    return text;
  };
  for (const char* report : {"stats", "check"}) {
    const skav::testing::Run a = v.json({"--at", "HEAD", report}), b = fresh.json({"--at", "HEAD", report});
    EXPECT_EQ(a.status, b.status) << report;
    EXPECT_EQ(before_snapshots(a.out), before_snapshots(b.out)) << report;
  }

  // With the history gone, nothing changed in the pages: the state is
  // written whole again from records that kept their leaves in the
  // summary, and comes out as the first index wrote it.
  v.remove(".skav/history");
  ASSERT_EQ(v.json({"index"}).status, 0);
  const std::vector<std::string> states = history_states(v);
  ASSERT_EQ(states.size(), 1u);
  ASSERT_EQ(history_states(fresh), states);
  EXPECT_EQ(v.read(".skav/history/" + states[0]), fresh.read(".skav/history/" + states[0]));
  EXPECT_EQ(v.read(".skav/index.json"), fresh.read(".skav/index.json"));
}

TEST(WarmReads, IndexAfterEachKindOfEditStoresWhatAFirstIndexStores) {
  // The index copies the text of unchanged records from the index.json it
  // replaces, found by the ranges its summary keeps, and falls back to
  // writing every record when that summary cannot be trusted. Either way
  // the files are those a first index of the same pages writes. A second
  // edit follows each case, so that ranges the first one wrote are used.
  using Edit = std::function<void(const Vault&)>;
  const auto body = [](const char* rel, const char* text, long at) {
    return [=](const Vault& v) {
      v.write(rel, text);
      v.set_mtime(rel, at);
    };
  };
  const std::string odd = "top/Odd \"quoted\" \\ name.md";
  struct Case {
    const char* what;
    Edit edit;              // on both vaults
    Edit damage = nullptr;  // on the warm one only, before its index
  };
  const std::vector<Case> cases = {
      {"body edit", body("top/Page 2.md", "# Page 2\n\nNow [[Lonely]] and [[Gone]].\n", 1700000100)},
      {"page added", body("a/First.md", "# First\n\n[[Page 3]]\n", 1700000100)},
      {"page removed", [](const Vault& v) { v.remove("notes/Page 0.md"); }},
      {"page renamed",
       [](const Vault& v) {
         v.write("notes/Renamed 3.md", v.read("notes/Page 3.md"));
         v.set_mtime("notes/Renamed 3.md", 1700000000);
         v.remove("notes/Page 3.md");
       }},
      {"odd name edited", body(odd.c_str(), "# Odd\n\n[[Page 1]] again\n", 1700000100)},
      {"summary missing", body("top/Page 5.md", "# Five\n", 1700000100),
       [](const Vault& v) { v.remove(".skav/index.summary"); }},
      {"summary damaged", body("top/Page 5.md", "# Five\n", 1700000100),
       [](const Vault& v) {
         std::string b = v.read(".skav/index.summary");
         b[b.size() - 5] ^= 0x40;  // among the ranges
         v.write(".skav/index.summary", b);
       }},
      {"summary stale", body("top/Page 5.md", "# Five\n", 1700000100),
       [](const Vault& v) {
         // index.json is no longer the file the summary was written beside.
         v.write(".skav/index.json", v.read(".skav/index.json"));
       }},
  };
  const auto make = [&](const Vault& v) {
    generated_vault(v, 30);
    v.write(odd, "# Odd\n\n[[Page 1]]\n");
    fix_times(v);
  };
  const Edit second = body("notes/deep/Page 7.md", "# Seven\n\n[[Page 8]]\n", 1700000400);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vault warm;
    make(warm);
    ASSERT_EQ(warm.json({"index"}).status, 0);
    c.edit(warm);
    if (c.damage) c.damage(warm);
    const skav::testing::Run changed = warm.json({"index"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    second(warm);
    ASSERT_EQ(warm.json({"index"}).status, 0);

    Vault fresh;
    make(fresh);
    c.edit(fresh);
    second(fresh);
    const skav::testing::Run first = fresh.json({"index"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(warm.read(".skav/index.json"), fresh.read(".skav/index.json"));
    EXPECT_EQ(summary_without_identity(warm), summary_without_identity(fresh));
    const skav::testing::Run a = warm.json({"backlinks", "Page 1"}), b = fresh.json({"backlinks", "Page 1"});
    expect_same(a, b, c.what);
  }
}

// links.graph but for the identity of the index.json it was built beside
// (seven words after the magic line).
std::string graph_without_identity(const Vault& v) {
  const std::string bytes = v.read(".skav/links.graph");
  constexpr std::size_t kMagic = 17, kIdentity = 7 * 8;
  if (bytes.size() < kMagic + kIdentity) return bytes;
  return bytes.substr(0, kMagic) + bytes.substr(kMagic + kIdentity);
}

TEST(WarmReads, IndexAfterAnEditHasTheGraphAFirstIndexBuilds) {
  // An edit that leaves every page's links as they were keeps the graph
  // kept beside the cache; any other edit builds it anew. Either way the
  // graph and the answers are those of a first index of the same pages.
  using Edit = std::function<void(const Vault&)>;
  const auto rewrite = [](const char* rel, std::function<std::string(std::string)> change) {
    return [=](const Vault& v) {
      v.write(rel, change(v.read(rel)));
      v.set_mtime(rel, 1700000100);
    };
  };
  const auto replace = [](std::string from, std::string to) {
    return [=](std::string text) {
      const auto at = text.find(from);
      return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
  };
  struct Case {
    const char* what;
    Edit edit;
  };
  const std::vector<Case> cases = {
      {"prose added after the links", rewrite("top/Page 2.md", [](std::string t) { return t + "More words.\n"; })},
      {"prose added before the links", rewrite("top/Page 2.md", [](std::string t) { return "Intro.\n\n" + t; })},
      {"a link added", rewrite("top/Page 2.md", [](std::string t) { return t + "And [[Page 1]].\n"; })},
      {"a link retargeted", rewrite("top/Page 2.md", replace("[[Page 17]]", "[[Lonely]]"))},
      {"an alias changed", rewrite("top/Page 2.md", replace("|the other]]", "|another]]"))},
      {"a dead link made", rewrite("top/Page 2.md", replace("[[Page 17]]", "[[Page 999]]"))},
      {"a page renamed",
       [](const Vault& v) {
         v.write("top/Renamed 2.md", v.read("top/Page 2.md"));
         v.set_mtime("top/Renamed 2.md", 1700000000);
         v.remove("top/Page 2.md");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vault warm;
    generated_vault(warm, 30);
    fix_times(warm);
    ASSERT_EQ(warm.json({"index"}).status, 0);
    ASSERT_EQ(warm.json({"index"}).status, 0);  // nothing changed: the graph is read
    c.edit(warm);
    const skav::testing::Run changed = warm.json({"index"});
    ASSERT_EQ(changed.status, 0) << changed.err;

    Vault fresh;
    generated_vault(fresh, 30);
    fix_times(fresh);
    c.edit(fresh);
    const skav::testing::Run first = fresh.json({"index"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(changed.out.substr(0, changed.out.find("elapsed_ms")), first.out.substr(0, first.out.find("elapsed_ms")));
    EXPECT_EQ(graph_without_identity(warm), graph_without_identity(fresh));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"backlinks", "Page 1"}, {"backlinks", "Page 17"}, {"backlinks", "Lonely"}, {"stats"}, {"check"}}) {
      // The warm vault's history holds one more snapshot.
      const auto before_history = [](skav::testing::Run r) {
        if (const auto at = r.out.find("\n  \"history\""); at != std::string::npos) r.out.resize(at);
        return r;
      };
      expect_same(before_history(warm.json(args)), before_history(fresh.json(args)),
                  fmt::format("{}", fmt::join(args, " ")));
      std::vector<std::string> no_cache = args;
      no_cache.insert(no_cache.begin(), "--no-cache");
      expect_same(warm.json(args), warm.json(no_cache), fmt::format("{} --no-cache", fmt::join(args, " ")));
    }
  }
}

}  // namespace
}  // namespace skav::testing
