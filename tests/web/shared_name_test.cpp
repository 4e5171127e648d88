// A name three files share (a/Note.md, b/Note.md, c/Note.md): a link whose
// path names one of them leads to that file in the built site, in the
// server and in `check`, in the page body and in the cards alike; a page
// of the shared name shows the cards of its own file's links.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"
#include "web/http_get.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

// What a page's wikilinks and cards lead to, as the folder of the page
// they open ("b/note"): the site's "../b/note/index.html" and the server's
// "/b/note/" both read "b/note".
struct Leads {
  std::vector<std::pair<std::string, std::string>> links;  // link text, folder; "dead" for a dead link
  std::vector<std::pair<std::string, std::string>> cards;  // folder, the heading the excerpt opens with
  friend bool operator==(const Leads&, const Leads&) = default;
};

std::string folder_of(std::string href) {
  // A link to a place keeps its fragment: "c/note#h".
  const std::size_t hash = href.find('#');
  const std::string place = hash == std::string::npos ? std::string() : href.substr(hash);
  href.resize(std::min(hash, href.size()));
  while (href.starts_with("../")) href.erase(0, 3);
  if (href.starts_with("/")) href.erase(0, 1);
  if (href.ends_with("index.html")) href.resize(href.size() - 10);
  if (href.ends_with("/")) href.pop_back();
  return href + place;
}

std::string between(const std::string& s, std::size_t from, std::string_view open, std::string_view close) {
  const std::size_t a = s.find(open, from);
  if (a == std::string::npos) return {};
  const std::size_t b = s.find(close, a + open.size());
  return b == std::string::npos ? std::string() : s.substr(a + open.size(), b - a - open.size());
}

Leads leads_of(const std::string& html) {
  Leads out;
  const std::size_t cards_at = html.find("<div class=\"transclusion-card\"");
  // The body's links, before the cards.
  for (std::size_t at = 0; (at = html.find("<a href=\"", at)) != std::string::npos && at < cards_at; ++at) {
    const std::size_t tag_end = html.find('>', at);
    const std::string tag = html.substr(at, tag_end - at);
    if (tag.find("wikilink") == std::string::npos) continue;
    const std::string text = html.substr(tag_end + 1, html.find("</a>", tag_end) - tag_end - 1);
    const bool dead = tag.find("wikilink-dead") != std::string::npos;
    out.links.emplace_back(text, dead ? "dead" : folder_of(between(tag, 0, "href=\"", "\"")));
  }
  for (std::size_t at = cards_at; at != std::string::npos; at = html.find("<div class=\"transclusion-card\"", at + 1))
    out.cards.emplace_back(folder_of(between(html, at, "data-target-href=\"", "\"")),
                           between(html, at, "<h3>", "</h3>"));
  return out;
}

struct SharedNameVault : ::testing::Test {
  void SetUp() override {
    write(vault + "/a/Note.md", "# A note\n\nSee [[Alpha]].\n");
    write(vault + "/b/Note.md", "# B note\n\nSee [[Beta]].\n");
    write(vault + "/c/Note.md", "# C note\n\n## H\n\nSee [[Gamma]].\n");
    for (const char* name : {"Alpha", "Beta", "Gamma"})
      write(vault + "/" + name + ".md", std::string("# ") + name + "\n");
    write(vault + "/Home.md", "# Home\n\nPath [[b/Note]], name [[Note]], heading [[c/Note#H]].\n\n![[b/Note]]\n");
  }
  TempDir tmp;
  std::string vault = tmp / "vault";
};

TEST_F(SharedNameVault, BuildServeAndCheckLeadToTheFileALinkNames) {
  const auto checked = run_skav({"--dir", vault, "check", "--json"});
  EXPECT_NE(checked.out.find("\"dead_links\": []"), std::string::npos) << checked.out;

  const std::string site = tmp / "site";
  const auto built = run_skav({"--dir", vault, "build", "--out-dir", site});
  ASSERT_EQ(built.status, 0) << built.err;
  const Leads home = leads_of(read(site + "/home/index.html"));

  using Lead = std::pair<std::string, std::string>;
  ASSERT_EQ(home.links.size(), 4u);
  EXPECT_EQ(home.links[0], Lead("b/Note", "b/note"));
  EXPECT_EQ(home.links[2], Lead("c/Note#H", "c/note#h"));
  EXPECT_EQ(home.links[3], Lead("b/Note", "b/note"));
  // The bare name leads to one of its files, not to a dead page.
  const std::string bare = home.links[1].second;
  EXPECT_TRUE(bare == "a/note" || bare == "b/note" || bare == "c/note") << bare;
  // A card per file the links lead to, each showing that file's opening.
  std::vector<Lead> cards = {{"b/note", "B note"}};
  if (bare != "b/note") cards.emplace_back(bare, bare == "a/note" ? "A note" : "C note");
  if (bare != "c/note") cards.emplace_back("c/note", "C note");
  EXPECT_EQ(home.cards, cards);

  ServeProcess serve(vault, {"--port", "0"});
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  EXPECT_EQ(leads_of(http_get(*port, "/home/").body), home);
  // Each file of the shared name: the cards of its own links, in both.
  for (const auto& [folder, own] : {Lead{"a/note", "alpha"}, {"b/note", "beta"}, {"c/note", "gamma"}}) {
    const Leads built_page = leads_of(read(site + "/" + folder + "/index.html"));
    ASSERT_EQ(built_page.cards.size(), 1u) << folder;
    EXPECT_EQ(built_page.cards[0].first, own) << folder;
    EXPECT_EQ(leads_of(http_get(*port, "/" + folder + "/").body), built_page) << folder;
  }
  // The page list names each file with its own slug.
  const std::string listed = http_get(*port, "/api/pages").body;
  for (const char* slug : {"a/note", "b/note", "c/note"})
    EXPECT_NE(listed.find(std::string("{\"name\":\"Note\",\"slug\":\"") + slug + "\"}"), std::string::npos) << listed;
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(), 0) << serve.err();
}

}  // namespace
}  // namespace skav::testing
