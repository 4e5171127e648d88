// The forms a link takes in real vaults, drawn dead exactly when `check`
// calls them dead: the viewer over a loaded vault, and the first frame
// from the start table once the load behind it arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/run_skav.hpp"
#include "types/cache.hpp"
#include "view/app_fixture.hpp"
#include "view/start.hpp"
#include "view/start_table.hpp"

namespace skav::view {
namespace {

using testing::VaultDir;

struct LinkForm {
  std::string link;     // a line of the page
  std::string written;  // its page text, as `check` names a dead one
  std::string target;   // what the viewer's entry names
  bool dead = false;
  bool attachment = false;
};

const std::vector<LinkForm> kForms = {
    {"![[image-6.png]]", "image-6.png", "image-6.png", false, true},
    {"![[img/plot.png]]", "img/plot.png", "img/plot.png", false, true},
    {"[[report.pdf]]", "report.pdf", "report.pdf", false, true},
    {"[[compost]]", "compost", "Compost", false, false},
    {"[[notes/Plan]]", "notes/Plan", "Plan", false, false},
    {"[[#Intro]]", "", "Home", false, false},
    {"[[Nowhere]]", "Nowhere", "Nowhere", true, false},
    {"![[missing.png]]", "missing.png", "missing.png", true, false},
    // In a table the alias bar is written escaped; elsewhere the "\" is the name's.
    {"| Topic |\n|---|\n| [[compost\\|the heap]] |\n", "compost", "Compost", false, false},
    {"[[compost\\|the heap]]", R"(compost\\)", R"(compost\)", true, false},
};

class LinkForms : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string home = "# Home\n## Intro\n";
    for (const LinkForm& f : kForms) home += f.link + "\n";
    v.page("Home", home);
    v.page("Compost", "# Compost\n");
    v.page_file("notes/Plan.md", "# Plan\n");
    for (const char* a : {"image-6.png", "img/plot.png", "report.pdf"}) v.attachment(a);
  }

  // Whether `check` lists a dead link written `text`.
  std::string check_dead_links() const {
    const auto r = skav::testing::run_skav({"--json", "-d", v.root(), "check", "--dead-links"});
    std::string out = r.out;
    std::erase_if(out, [](char c) { return c == ' ' || c == '\n'; });
    return out;
  }

  static void expect_forms(const ViewApp& app, const std::string& dead_links, const std::string& what) {
    ASSERT_EQ(app.links.size(), kForms.size()) << what;
    for (std::size_t i = 0; i < kForms.size(); ++i) {
      const LinkForm& f = kForms[i];
      const LinkEntry& l = app.links[i];
      const bool check_dead = dead_links.find("\"target\":\"" + f.written + "\"") != std::string::npos;
      EXPECT_EQ(check_dead, f.dead) << what << ": " << f.link << "\n" << dead_links;
      EXPECT_EQ(l.dead, f.dead) << what << ": " << f.link;
      EXPECT_EQ(l.attachment, f.attachment) << what << ": " << f.link;
      EXPECT_EQ(l.target, f.target) << what << ": " << f.link;
    }
  }

  // The start's page picker, never asked: the starts name one page.
  static Result<std::optional<std::string>> no_picker(std::string_view, const Candidates&) { return std::nullopt; }

  VaultDir v;
};

TEST_F(LinkForms, EachFormIsDeadExactlyWhenCheckSaysSo) {
  const std::string dead_links = check_dead_links();
  ASSERT_NE(dead_links.find("Nowhere"), std::string::npos) << dead_links;

  vault::OpenOptions open{.dir = v.root()};
  auto loaded = vault::load(open);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const StartRequest request{.page = "Home", .no_input = true};
  auto start = prepare_start(*loaded, request, no_picker);
  ASSERT_TRUE(start && *start);
  ViewApp app = make_app(std::move(**start));
  expect_forms(app, dead_links, "loaded");

  // The first frame from the start table knows the pages by name in any
  // case and by path; once the load arrives, its frame is the loaded one.
  const auto index = fs::file_identity(types::CacheIndex::file_path(loaded->root));
  ASSERT_TRUE(index);
  ASSERT_TRUE(StartTable::write(
      loaded->root, StartTable::encode(*index, loaded->page_index,
                                       [&](std::string_view page) { return backlinks_of_page(*loaded, page); })));
  auto table = StartTable::open(loaded->root, *index);
  ASSERT_TRUE(table);
  ViewApp first = make_app(first_frame_start(loaded->root, *table, "Home", request));
  EXPECT_FALSE(first.links[3].dead);  // [[compost]]
  EXPECT_EQ(first.links[3].target, "Compost");
  EXPECT_FALSE(first.links[4].dead);  // [[notes/Plan]]
  EXPECT_EQ(first.links[4].target, "Plan");
  EXPECT_TRUE(first.links[6].dead);  // [[Nowhere]]
  auto final_start = prepare_start(*loaded, request, no_picker);
  ASSERT_TRUE(final_start && *final_start);
  AppOptions& o = **final_start;
  replace_pages(first, std::move(o.page_names), std::move(o.pages), std::move(o.backlink_source), o.attachments);
  expect_forms(first, dead_links, "first frame, then the load");
  EXPECT_EQ(first.styled_lines, app.styled_lines);
}

// The viewer over a load that built its graph resolves with the graph's
// own resolver, from the start and once a first frame takes the load.
TEST_F(LinkForms, TheViewerResolvesWithTheResolverTheGraphWasBuiltWith) {
  auto loaded = vault::load({.dir = v.root(), .no_cache = true});
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->link_resolver);
  const StartRequest request{.page = "Home", .no_input = true};
  auto start = prepare_start(*loaded, request, no_picker);
  ASSERT_TRUE(start && *start);
  ViewApp app = make_app(std::move(**start));
  EXPECT_EQ(app.resolver, loaded->link_resolver);
  expect_forms(app, check_dead_links(), "the graph's resolver");

  ViewApp first = v.app("Home");
  ASSERT_NE(first.resolver, loaded->link_resolver);
  auto again = prepare_start(*loaded, request, no_picker);
  ASSERT_TRUE(again && *again);
  AppOptions& o = **again;
  replace_pages(first, std::move(o.page_names), std::move(o.pages), std::move(o.backlink_source), o.attachments,
                o.resolver);
  EXPECT_EQ(first.resolver, loaded->link_resolver);
  EXPECT_EQ(first.links, app.links);
}

// Following a live form opens its page; an attachment is no page and
// stays; a dead one says so.
TEST_F(LinkForms, FollowingAFormOpensItsPageOrSaysWhyNot) {
  struct Follow {
    char digit;
    std::string page;
    std::string_view message;
  };
  for (const Follow& f : {Follow{'1', "Home", kAttachmentMessage}, Follow{'4', "Compost", {}}, Follow{'5', "Plan", {}},
                          Follow{'7', "Home", kDeadLinkMessage}}) {
    ViewApp app = v.app("Home");
    handle_key(app, tui::Key::character(static_cast<char32_t>(f.digit)));
    EXPECT_EQ(app.page_name, f.page) << f.digit;
    EXPECT_EQ(app.status_message.value_or(""), f.message) << f.digit;
    if (f.message.empty()) {
      EXPECT_FALSE(app.lines.empty()) << f.digit;
    }
  }
}

}  // namespace
}  // namespace skav::view
