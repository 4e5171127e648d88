// Links that are not dead (to a place on the same page, to the vault's other
// files, in table rows), names several pages share, and tables of names in
// any script, through the report commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/text/text.hpp"
#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

// Two pages named Index, a page in Japanese, three attachments (one behind
// the ignore file) and every kind of link that used to be reported dead.
void write_multilingual(const Vault& v) {
  v.write("de/Index.md",
          "# Übersicht\n"
          "\n"
          "Siehe [[#Übersicht]] und [[#^b1]].\n"
          "\n"
          "![[diagram.png]] [[report.pdf]] [[sub/file.pdf|PDF]]\n"
          "\n"
          "| Seite | Link |\n"
          "|---|---|\n"
          "| a | [[設定\\|Einstellungen]] |\n");
  v.write("fr/Index.md", "[[de/Index]] [[missing.png]] [[secret.pdf]] [[Fehlt]]\n");
  v.write("日本/設定.md", "[[fr/index]]\n");
  v.write("assets/diagram.png", "png");
  v.write("report.pdf", "pdf");
  v.write("sub/file.pdf", "pdf");
  v.write("private/secret.pdf", "pdf");
  v.write(".skavignore", "private/\n");
}

// Two pages are named Index, so the source is named by its path.
const char* kDeadLinks =
    "[\n"
    "  {\n    \"source\": \"fr/Index.md\",\n    \"line\": 1,\n    \"target\": \"missing.png\"\n  },\n"
    "  {\n    \"source\": \"fr/Index.md\",\n    \"line\": 1,\n    \"target\": \"secret.pdf\"\n  },\n"
    "  {\n    \"source\": \"fr/Index.md\",\n    \"line\": 1,\n    \"target\": \"Fehlt\"\n  }\n"
    "]";

// The dead links of a `check --json` report, as it prints them.
std::string dead_links_of(const std::string& report) {
  const auto from = report.find("\"dead_links\": ");
  const auto to = report.find("\n  ],", from);
  if (from == std::string::npos || to == std::string::npos) return "unparsed: " + report;
  std::string list = report.substr(from + 14, to + 4 - from - 14);
  // Back to the indentation of a list of its own.
  std::string out;
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    if (!out.empty()) out += '\n';
    out += line.rfind("  ", 0) == 0 ? line.substr(2) : line;
  }
  return out;
}

TEST(VaultLinks, OwnPageAttachmentAndTableLinksAreNotDead) {
  Vault v;
  write_multilingual(v);
  auto check = v.json({"check", "--dead-links"});
  EXPECT_EQ(check.status, 1) << check.err;  // three real dead links remain
  EXPECT_EQ(dead_links_of(check.out), kDeadLinks);

  auto stats = v.json({"stats"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_NE(stats.out.find("\"dead_links\": 3,"), std::string::npos) << stats.out;

  // The same-page links are links of Index to itself; the table link
  // reaches 設定 under its alias; the attachments are no links between pages.
  auto links = v.json({"links", "de/Index"});
  EXPECT_EQ(links.status, 0) << links.err;
  for (const char* part :
       {"\"target\": \"設定\"", "\"alias\": \"Einstellungen\"", "\"target\": \"Index\",\n      \"line\": 3,"})
    EXPECT_NE(links.out.find(part), std::string::npos) << part << "\n" << links.out;
  for (const char* part : {"diagram.png", "report.pdf", "file.pdf", "設定\\\\"})
    EXPECT_EQ(links.out.find(part), std::string::npos) << part << "\n" << links.out;

  auto exported = v.json({"export"});
  EXPECT_EQ(exported.status, 0) << exported.err;
  for (const char* part : {"diagram.png", "report.pdf", "file.pdf"})
    EXPECT_EQ(exported.out.find(part), std::string::npos) << part;
  EXPECT_NE(exported.out.find("missing.png"), std::string::npos);

  // A warm run (cache in place) answers the same.
  EXPECT_EQ(dead_links_of(v.json({"check", "--dead-links"}).out), kDeadLinks);
  EXPECT_NE(v.read(".skav/index.json").find("\"attachments\": [\".skavignore\",\"assets/diagram.png\""),
            std::string::npos);
}

// A cache written before attachment links and table-aware parsing has no
// attachment list: its records are parsed afresh once, then it carries one.
TEST(VaultLinks, AnOlderCacheIsParsedAfresh) {
  for (const bool old : {true, false}) {
    Vault v;
    write_multilingual(v);
    ASSERT_EQ(v.json({"index"}).status, 0);
    // What the older parser made of the table link, with the file's time
    // unchanged, in a cache with or without the list.
    std::string cache = v.read(".skav/index.json");
    for (const char* key : {"\"target_page\": \"設定\"", "\"raw_target\": \"設定\""}) {
      const auto at = cache.find(key);
      ASSERT_NE(at, std::string::npos) << key;
      cache.insert(at + std::string(key).size() - 1, "\\\\");
    }
    if (old) {
      const auto at = cache.find(",\n  \"attachments\": ");
      ASSERT_NE(at, std::string::npos);
      cache.erase(at, cache.find('\n', at + 2) - at);
    }
    v.write(".skav/index.json", cache);
    v.remove(".skav/index.summary");
    const std::string dead = dead_links_of(v.json({"check", "--dead-links"}).out);
    if (old) {
      EXPECT_EQ(dead, kDeadLinks);
      EXPECT_NE(v.read(".skav/index.json").find("\"attachments\": ["), std::string::npos);
    } else {
      // A current cache is trusted as it stands.
      EXPECT_NE(dead.find("\"target\": \"設定\\\\\""), std::string::npos) << dead;
    }
  }
}

TEST(VaultLinks, ANameSeveralPagesShareListsTheirPaths) {
  Vault v;
  write_multilingual(v);
  const std::string hint =
      "Page not found: 'index'\n\nHint: 'index' names 2 pages: de/Index.md, fr/Index.md \u2014 give the path\n";
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"links", "index"}, {"backlinks", "index"}, {"blocks", "index"}, {"path", "index", "設定"}}) {
    auto t = v.table(cmd);
    EXPECT_EQ(t.status, 1) << cmd[0];
    EXPECT_EQ(t.out, "") << cmd[0];
    EXPECT_EQ(t.err, hint) << cmd[0];
    auto j = v.json(cmd);
    EXPECT_EQ(j.status, 1) << cmd[0];
    // The JSON form carries the table's hint.
    EXPECT_EQ(j.err,
              "{\n  \"error\": \"Page not found: 'index'\",\n  \"hint\": \"'index' names 2 pages: de/Index.md, "
              "fr/Index.md \u2014 give the path\",\n  \"code\": 1\n}\n")
        << cmd[0];
  }
  // The path picks one; fuzzy matching still takes the shared name.
  EXPECT_EQ(v.json({"blocks", "fr/Index"}).status, 0);
  EXPECT_EQ(v.json({"links", "index", "--fuzzy"}).status, 0);
}

// A root page whose name a sub-folder's page shares is named by its path,
// as every page is; the bare name still asks for the path.
TEST(VaultLinks, EveryPageIsNamedByItsPath) {
  Vault v;
  v.write("README.md", "# Root\n\n[[Other]]\n");
  v.write("scripts/README.md", "# Scripts\n\n[[Other]] [[README]]\n");
  v.write("Other.md", "# Other\n\n[[README]]\n");
  struct Case {
    std::vector<std::string> cmd;
    std::vector<std::string> sources;  // of the backlinks, or the targets of the links
  };
  const std::vector<Case> cases = {
      {{"links", "README.md"}, {"Other"}},
      {{"links", "scripts/README.md"}, {"Other", "README"}},
      {{"links", "scripts/README"}, {"Other", "README"}},
      // Other.md, at the root, reaches the root README.
      {{"backlinks", "README.md"}, {"Other"}},
      {{"backlinks", "scripts/README.md"}, {"README"}},
  };
  for (const Case& c : cases) {
    const auto r = v.json(c.cmd);
    ASSERT_EQ(r.status, 0) << c.cmd[0] << " " << c.cmd[1] << "\n" << r.err;
    std::vector<std::string> got;
    const std::string key = c.cmd[0] == "links" ? "\"target\": \"" : "\"source\": \"";
    for (std::size_t at = r.out.find(key); at != std::string::npos; at = r.out.find(key, at + 1)) {
      const std::size_t from = at + key.size();
      got.push_back(r.out.substr(from, r.out.find('"', from) - from));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.sources) << c.cmd[0] << " " << c.cmd[1] << "\n" << r.out;
  }
  const auto bare = v.table({"links", "README"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_NE(bare.err.find("'README' names 2 pages: README.md, scripts/README.md \u2014 give the path"),
            std::string::npos)
      << bare.err;
}

// A backlink from a name two files share names the file that holds it (its
// page address, as the page view and the graph name it), with the context
// of that file's own line; a source of a name of its own stays as it was.
TEST(VaultLinks, BacklinksFromASharedNameNameTheirFile) {
  Vault v;
  v.write("a/Same.md", "# A\n\nfrom a: [[X]]\n");
  v.write("b/Same.md", "from b: [[X]]\n");
  v.write("Other.md", "[[X]]\n");
  v.write("X.md", "x\n");
  const auto j = v.json({"backlinks", "X", "--context", "20"});
  ASSERT_EQ(j.status, 0) << j.err;
  for (const std::string row :
       {"\"source\": \"Same\",\n      \"slug\": \"a/same\",\n      \"target\": \"X\",\n      \"line\": 3,"
        "\n      \"alias\": null,\n      \"is_embed\": false,\n      \"context\": \"from a: [[X]]\",",
        "\"source\": \"Same\",\n      \"slug\": \"b/same\",\n      \"target\": \"X\",\n      \"line\": 1,"
        "\n      \"alias\": null,\n      \"is_embed\": false,\n      \"context\": \"from b: [[X]]\",",
        "\"source\": \"Other\",\n      \"target\": \"X\",\n      \"line\": 1,"})
    EXPECT_NE(j.out.find(row), std::string::npos) << row << "\n" << j.out;
  const auto t = v.table({"backlinks", "X"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("| Same (a/Same.md) | 3    |"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("| Same (b/Same.md) | 1    |"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("| Other            | 1    |"), std::string::npos) << t.out;
}

// A path goes from file to file where two files share a name: a link into
// one file of the name and a link out of the other make no chain.
TEST(VaultLinks, APathThroughASharedNameFollowsItsFiles) {
  Vault v;
  v.write("a/Same.md", "[[Y]]\n");
  v.write("b/Same.md", "[[X]]\n");
  v.write("X.md", "[[a/Same]]\n");
  v.write("Y.md", "y\n");
  v.write("a/z.md", "[[Same]]\n");  // reaches a/Same, the nearest
  struct Case {
    std::string from, to;
    std::string path;  // the JSON's path, or empty for none
  };
  const std::vector<Case> cases = {
      {"a/z", "Y", R"(["z", "Same", "Y"])"},
      {"a/z", "X", ""},
      {"a/Same", "X", ""},
      {"b/Same", "Y", R"(["Same", "X", "Same", "Y"])"},
      {"b/Same", "a/Same", R"(["Same", "X", "Same"])"},
      {"X", "b/Same", ""},
  };
  for (const Case& c : cases) {
    const auto r = v.json({"path", c.from, c.to});
    if (c.path.empty()) {
      EXPECT_EQ(r.status, 1) << c.from << " -> " << c.to << "\n" << r.out;
      EXPECT_NE(r.err.find("No path found"), std::string::npos) << c.from << " -> " << c.to << "\n" << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << c.from << " -> " << c.to << "\n" << r.err;
    std::string got = r.out.substr(r.out.find("\"path\": ") + 8);
    got = got.substr(0, got.find(']') + 1);
    std::erase(got, '\n');
    while (got.find("  ") != std::string::npos) got.erase(got.find("  "), 1);
    std::erase(got, ' ');
    std::string want = c.path;
    std::erase(want, ' ');
    EXPECT_EQ(got, want) << c.from << " -> " << c.to << "\n" << r.out;
  }
}

// Every line of a table ends in the same terminal column, whatever script
// its cells are in.
TEST(VaultLinks, TablesOfNamesInAnyScriptKeepTheirBorders) {
  Vault v;
  v.write("日本/設定.md", "[[Café]] [[Cafe\u0301]]\n");
  v.write("Café.md", "x\n");
  v.write("한국어 문서.md", "[[日本/設定]]\n");
  v.write("emoji \U0001F600.md", "x\n");
  for (const auto& cmd : std::vector<std::vector<std::string>>{{"list"}, {"check", "--dead-links"}, {"stats"}}) {
    auto t = v.table(cmd);
    std::istringstream lines(t.out);
    std::size_t width = 0, rows = 0;
    bool in_table = false;
    for (std::string line; std::getline(lines, line);) {
      const bool border = !line.empty() && (line[0] == '+' || line[0] == '|');
      if (!border) {
        in_table = false;
        continue;
      }
      if (!in_table) width = text::display_width(line);
      in_table = true;
      ++rows;
      EXPECT_EQ(text::display_width(line), width) << cmd[0] << ": " << line;
    }
    EXPECT_GT(rows, 0u) << cmd[0] << t.out << t.err;
  }
}

}  // namespace
}  // namespace skav::testing
